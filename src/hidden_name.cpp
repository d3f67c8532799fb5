#include "hidden_name.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <random>
#include <string>

#include "output_file_paths.h"

namespace vorlane::os {
namespace {

constexpr int attempts = 100;
constexpr std::size_t random_length = 6;
constexpr std::size_t check_length = 2;

// Lower case only, so that the names cannot clash on a filesystem that
// ignores case either.
constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::uint32_t base = sizeof digits - 1;

bool is_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Six random letters and digits, from the system's source of random
// numbers; where it cannot be had (libc++ opens /dev/urandom for it, which
// a process out of descriptors cannot), from a generator seeded by the
// clock and a count: a name need only be unlikely to be another's, as a
// taken one is passed over.
std::string random_part() {
    std::uniform_int_distribution<std::size_t> pick(0, base - 1);
    std::string part(random_length, '0');
    const auto fill = [&](auto& source) {
        std::generate(part.begin(), part.end(), [&] { return digits[pick(source)]; });
    };
    try {
        std::random_device source;
        fill(source);
    } catch (const std::exception&) {
        static std::atomic<std::uint32_t> count{0};
        const auto ticks =
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        std::seed_seq seed{static_cast<std::uint32_t>(ticks), static_cast<std::uint32_t>(ticks >> 32),
                           count++};
        std::mt19937 source(seed);
        fill(source);
    }
    return part;
}

// The two letters or digits that end a hidden name whose earlier characters
// are head: a hash (FNV-1a) of head and the kind, the same on every system.
std::string check_of(const std::string& head, hidden_kind kind) {
    std::uint32_t hash = 2166136261U;
    const auto mix = [&hash](unsigned char c) {
        hash ^= c;
        hash *= 16777619U;
    };
    std::for_each(head.begin(), head.end(), mix);
    mix(kind == hidden_kind::locked ? 'l' : 'u');
    return {digits[hash % base], digits[(hash / base) % base]};
}

// ".BASE.vorlane-": what every hidden name beside target begins with.
std::string hidden_prefix(const std::filesystem::path& target) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "." + a
    // temporary string.
    std::string prefix = ".";
    prefix += target.filename().string();
    prefix += ".vorlane-";
    return prefix;
}

}  // namespace

std::size_t hidden_name_length(const std::filesystem::path& target) {
    return hidden_prefix(target).size() + random_length + check_length;
}

name_attempt on_fresh_name(const std::filesystem::path& target, hidden_kind kind,
                           const std::function<name_attempt(const std::filesystem::path&)>& attempt) {
    const std::filesystem::path dir = directory_of(target);
    const std::string prefix = hidden_prefix(target);
    name_attempt outcome = name_attempt::taken;
    for (int i = 0; i < attempts && outcome == name_attempt::taken; ++i) {
        std::string name = prefix + random_part();
        name += check_of(name, kind);
        outcome = attempt(dir / name);
    }
    return outcome;
}

bool is_hidden_name(const std::filesystem::path& target, hidden_kind kind, const std::string& name) {
    const std::string prefix = hidden_prefix(target);
    if (name.size() != hidden_name_length(target) || !name.starts_with(prefix) ||
        !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), is_digit)) {
        return false;
    }
    const std::size_t head = name.size() - check_length;
    return name.compare(head, check_length, check_of(name.substr(0, head), kind)) == 0;
}

}  // namespace vorlane::os
