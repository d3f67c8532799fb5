// Feeds arbitrary bytes to the dialogue as its standard input and checks what
// must hold whatever the input: the size is either rejected with its message,
// or accepted in range with a factor of at least 1, a well-formed file name
// and a report that ends with that name. Writes no files.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "dialogue.h"

namespace {

void require(bool holds, const char* what) {
    if (!holds) {
        (void)std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

bool all_digits(const std::string& text, std::size_t from, std::size_t count) {
    if (from + count > text.size()) {
        return false;
    }
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

// czp_DDDDD_DDDDD_DD+.raw, the same five digits twice, then the factor.
bool is_file_name(const std::string& name, std::int32_t size, std::int32_t factor) {
    if (name.size() < 22 || name.rfind("czp_", 0) != 0 || name[9] != '_' || name[15] != '_' ||
        !name.ends_with(".raw") || !all_digits(name, 4, 5) || name.compare(4, 5, name, 10, 5) != 0 ||
        !all_digits(name, 16, name.size() - 20)) {
        return false;
    }
    char expected[64];
    (void)std::snprintf(expected, sizeof expected, "czp_%05d_%05d_%02d.raw", size, size, factor);
    return name == expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::ostringstream out;
    vorlane::condition cond;
    const bool accepted = vorlane::run_dialogue(in, out, cond);
    const std::string text = out.str();

    if (!accepted) {
        require(cond.image_size < vorlane::min_image_size || cond.image_size > vorlane::max_image_size,
                "a size in range was rejected");
        require(text.ends_with("### Bad image size.[" + std::to_string(cond.image_size) + "]\n"),
                "the rejection message shows the size");
        return 0;
    }
    require(cond.image_size >= vorlane::min_image_size && cond.image_size <= vorlane::max_image_size,
            "the size is in range");
    require(cond.factor >= 1, "the factor is at least 1");
    require(is_file_name(cond.file_name, cond.image_size, cond.factor), "the file name is well formed");
    require(text.ends_with("    FileName      : " + cond.file_name + "\n"), "the report ends with the name");
    return 0;
}
