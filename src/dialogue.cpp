/*
 * Asks for the settings of a run on a pair of streams, turns the answers into the dialogue's part
 * of a condition, and reports them. run_dialogue puts each question through ask, which reads one
 * line into a buffer shared by all four, so an answer has to be parsed before the next question
 * overwrites it. Parsing never fails: text that makes no sense becomes 0 or "no", and the only
 * rejection is the range check on the image size after the last question.
 */
#include "dialogue.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <istream>
#include <limits>
#include <ostream>
#include <string>

#include "console_message.h"

namespace vorlane {
namespace {

// Lines 3 and 4 end in column 51, like the date line above them.
constexpr const char* banner =
    "*** Vorlane ver 0.2.0 ***\n"
    "                                        Jan,21,2005\n"
    "                        https://vorlane.example.org\n"
    "                                Vorlane developers.\n"
    "\n"
    "- Input condition.\n";

// Spelled out rather than left to std::isspace, which depends on the locale and is undefined for
// negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char* on_off(bool flag) { return flag ? "ON\n" : "OFF\n"; }

void ask(std::istream& in, std::ostream& out, const char* prompt, std::string& buf) {
    // The flush is needed because read_answer takes characters straight from the stream buffer,
    // which does not flush a tied output stream as ordinary extraction would.
    out << prompt << std::flush;
    read_answer(in, buf);
}

}  // namespace

std::int32_t parse_number(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The magnitude stops growing one past INT32_MAX, enough to saturate
    // either way without ever overflowing.
    constexpr std::int64_t cap = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t value = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        // For "2147483649" the last step gives 2147483649, cut to the cap 2147483648; the clamp
        // below then returns 2147483647, or -2147483648 after a minus sign.
        value = std::min(value * 10 + (text[i] - '0'), cap);
    }
    if (negative) {
        value = -value;
    }
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

bool parse_yes(std::string_view text) {
    return !text.empty() && (text.front() == 'y' || text.front() == 'Y');
}

std::string make_file_name(std::int32_t image_size, std::int32_t factor) {
    // The widths in the format are minimums: size 512 and factor 4 give "czp_00512_00512_04.raw",
    // while a factor of 100 simply takes three digits.
    std::array<char, 64> name{};
    // At most 30 characters: the buffer always holds the whole name.
    (void)std::snprintf(name.data(), name.size(), "czp_%05ld_%05ld_%02ld.raw", static_cast<long>(image_size),
                        static_cast<long>(image_size), static_cast<long>(factor));
    return name.data();
}

void read_answer(std::istream& in, std::string& buf) {
    using traits = std::istream::traits_type;
    // Reading the buffer directly leaves the stream's state bits alone, so at end of input each
    // later question just gets an empty answer.
    std::streambuf& src = *in.rdbuf();
    buf.clear();
    std::size_t length = 0;
    bool ends_in_cr = false;
    for (auto c = src.sbumpc(); !traits::eq_int_type(c, traits::eof()); c = src.sbumpc()) {
        const char ch = traits::to_char_type(c);
        if (ch == '\n') {
            // A CR LF ending counts as the line ending; a CR that was cut off
            // with the rest of a long line is not in buf.
            if (ends_in_cr && length <= answer_capacity) {
                buf.pop_back();
            }
            return;
        }
        if (buf.size() < answer_capacity) {
            buf.push_back(ch);
        }
        // Counts dropped characters too: with 2047 characters and then a CR, length is 2048 and
        // the CR was never stored, so removing one would lose a real character.
        ++length;
        ends_in_cr = ch == '\r';
    }
}

bool run_dialogue(std::istream& in, std::ostream& out, condition& cond) {
    out << banner;
    std::string buf;
    buf.reserve(answer_capacity + 1);

    ask(in, out, "    Image size [Pixel]    : ", buf);
    cond.image_size = parse_number(buf);
    ask(in, out, "    Factor [see memo.txt] : ", buf);
    // An empty, non-numeric, zero or negative answer becomes 1.
    cond.factor = std::max(parse_number(buf), std::int32_t{1});
    ask(in, out, "    1/4 Mode? [y/N]       : ", buf);
    cond.quarter_mode = parse_yes(buf);
    ask(in, out, "    B/W Only? [y/N]       : ", buf);
    cond.bw_only = parse_yes(buf);

    // An empty size answer parses to 0 and ends here; cond then already holds the four answers,
    // but its file_name is not set.
    if (cond.image_size < min_image_size || cond.image_size > max_image_size) {
        print_message(out, "### Bad image size.[" + std::to_string(cond.image_size) + "]\n");
        return false;
    }

    cond.file_name = make_file_name(cond.image_size, cond.factor);
    // One line of the report a line of code.
    // clang-format off
    out << "\n= Vorlane condition.\n"
        << "    Image size    : " << cond.image_size << " [Pixel]\n"
        << "    Factor        : " << cond.factor << '\n'
        << "    1/4 Mode      : " << on_off(cond.quarter_mode)
        << "    B/W Only Mode : " << on_off(cond.bw_only)
        << "    FileName      : " << cond.file_name << '\n'
        << std::flush;
    // clang-format on
    return true;
}

}  // namespace vorlane
