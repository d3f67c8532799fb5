#include "hidden_name.h"

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>

#include "output_file_paths.h"

namespace vorlane::os {
namespace {

constexpr int attempts = 100;
constexpr std::size_t suffix_length = 6;

// Six random letters and digits; lower case only, so that the names cannot
// clash on a filesystem that ignores case either.
std::string random_suffix() {
    static constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof digits - 2);
    std::string suffix(suffix_length, '0');
    std::generate(suffix.begin(), suffix.end(), [&] { return digits[pick(source)]; });
    return suffix;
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
    return hidden_prefix(target).size() + suffix_length;
}

name_attempt on_fresh_name(const std::filesystem::path& target,
                           const std::function<name_attempt(const std::filesystem::path&)>& attempt) {
    const std::filesystem::path dir = directory_of(target);
    const std::string prefix = hidden_prefix(target);
    name_attempt outcome = name_attempt::taken;
    for (int i = 0; i < attempts && outcome == name_attempt::taken; ++i) {
        outcome = attempt(dir / (prefix + random_suffix()));
    }
    return outcome;
}

bool is_hidden_name(const std::filesystem::path& target, const std::string& name) {
    const std::string prefix = hidden_prefix(target);
    return name.size() == hidden_name_length(target) && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

}  // namespace vorlane::os
