#include "output_file_name.h"

#include <algorithm>
#include <random>
#include <string>

namespace vorlane::os {
namespace {

constexpr int attempts = 100;

// Six random letters and digits; lower case only, so that the names cannot
// clash on a filesystem that ignores case either.
std::string random_suffix() {
    static constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof digits - 2);
    std::string suffix(6, '0');
    std::generate(suffix.begin(), suffix.end(), [&] { return digits[pick(source)]; });
    return suffix;
}

}  // namespace

name_attempt on_fresh_name(const std::filesystem::path& target,
                           const std::function<name_attempt(const std::filesystem::path&)>& attempt) {
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "." + a
    // temporary string.
    std::string prefix = ".";
    prefix += target.filename().string();
    prefix += ".vorlane-";
    name_attempt outcome = name_attempt::taken;
    for (int i = 0; i < attempts && outcome == name_attempt::taken; ++i) {
        outcome = attempt(dir / (prefix + random_suffix()));
    }
    return outcome;
}

}  // namespace vorlane::os
