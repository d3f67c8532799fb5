// The console dialogue: banner, four questions, the condition report and the
// output file name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "condition.h"

namespace vorlane {

// Longest answer kept; the rest of a longer line is read and dropped.
inline constexpr std::size_t answer_capacity = 2047;

// Decimal integer at the start of text: leading white space, an optional
// sign, then digits up to the first non-digit. No digits gives 0. Values past
// the 32-bit range saturate at the nearest limit.
std::int32_t parse_number(std::string_view text);

// True exactly when the answer starts with 'y' or 'Y'.
bool parse_yes(std::string_view text);

// "czp_SSSSS_SSSSS_FF.raw": the size twice (width, height), then the factor.
std::string make_file_name(std::int32_t image_size, std::int32_t factor);

// Reads one answer line from in into buf: the line without its ending (LF, or
// CR LF), cut to answer_capacity characters. When input has ended the answer
// is what was read before the end, possibly nothing.
void read_answer(std::istream& in, std::string& buf);

// Runs the whole dialogue on in and out and fills the dialogue's fields of
// cond. Returns false when the size was rejected (the message is printed);
// true when the report, ending with the file name, is printed and the plate
// is to be generated.
bool run_dialogue(std::istream& in, std::ostream& out, condition& cond);

}  // namespace vorlane
