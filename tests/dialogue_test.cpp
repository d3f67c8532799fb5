/*
 * Checks the console dialogue from its parts up to the whole: number and yes/no parsing, file
 * naming and line reading are tested alone, then run_dialogue is driven with the answers in a
 * string stream. The transcript cases compare the complete output, so a lost space or a moved
 * prompt fails them. The last two tests look instead at the condition that an accepted dialogue
 * fills in.
 */
#include "dialogue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

namespace vorlane {
namespace {

constexpr std::int32_t int_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t int_min = std::numeric_limits<std::int32_t>::min();

// Whitespace and one sign may lead, and the number ends at the first character that is no digit;
// with no digits directly after the sign, as in "- 5", the result is 0. Values out of range stop
// at the nearer limit instead of wrapping. The explicit length 3 keeps the 9 behind the zero byte
// in the string, so 7 rather than 79 shows that the zero byte ends the number.
TEST(ParseNumber, Table) {
    const struct {
        std::string text;
        std::int32_t expected;
    } cases[] = {
        {"512", 512},
        {"512px", 512},
        {"3.9", 3},
        {"", 0},
        {"abc", 0},
        {"+", 0},
        {"- 5", 0},
        {" +12abc", 12},
        {"-7", -7},
        {"-5", -5},
        {" \t\n\v\f\r42", 42},
        {std::string("7\0"
                     "9",
                     3),
         7},
        {"0000000000000000000000012", 12},
        {"2147483647", int_max},
        {"2147483648", int_max},
        {"99999999999", int_max},
        {"-2147483648", int_min},
        {"-2147483649", int_min},
        {"-99999999999999999999999999", int_min},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_number(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(ParseYes, OnlyTheFirstCharacterCounts) {
    for (const char* yes : {"y", "Y", "yes", "Yellow", "y\r"}) {
        EXPECT_TRUE(parse_yes(yes)) << yes;
    }
    // Unlike parse_number, no leading whitespace is skipped, so " y" means no.
    for (const char* no : {"n", "N", "", " y", "\ty", "1"}) {
        EXPECT_FALSE(parse_yes(no)) << '"' << no << '"';
    }
    // The length 2 keeps the y behind the zero byte; without it the string would be empty and
    // repeat a case above.
    EXPECT_FALSE(parse_yes(std::string("\0y", 2)));
}

TEST(FileName, SizeTwiceThenFactor) {
    EXPECT_EQ(make_file_name(512, 1), "czp_00512_00512_01.raw");
    EXPECT_EQ(make_file_name(10, 9), "czp_00010_00010_09.raw");
    // The padding is a least width, not a limit: 9 becomes 09, but 100 keeps its three digits.
    EXPECT_EQ(make_file_name(512, 100), "czp_00512_00512_100.raw");
    EXPECT_EQ(make_file_name(32000, 12), "czp_32000_32000_12.raw");
    EXPECT_EQ(make_file_name(300, int_max), "czp_00300_00300_2147483647.raw");
}

TEST(ReadAnswer, LineEndingsEndOfInputAndLongLines) {
    const std::string long_line(3000, 'x');
    std::istringstream in(
        "abc\r\n"
        "a\rb\n"
        "\n" +
        long_line + "\r\n" + std::string(2047, 'z') +
        "\r\n"
        "last\r");
    // An answer keeps at most 2047 characters and the rest of its line is dropped: of the 3000
    // x's, 953 vanish, and the next read gives the z's. A CR goes only when a line feed follows
    // it, so "a\rb" and the unended "last\r" keep theirs. The two final empty answers are reads
    // past the end of input.
    const std::string expected[] = {"abc",    "a\rb", "", std::string(2047, 'x'), std::string(2047, 'z'),
                                    "last\r", "",     ""};
    // One buffer serves all the reads, so a read that finds no input must still clear it, or
    // "last\r" would show up again.
    std::string buf = "stale";
    for (const auto& answer : expected) {
        read_answer(in, buf);
        EXPECT_EQ(buf, answer);
    }
}

// The banner and the four prompts, as every run prints them before its
// answers are checked.
const std::string banner_and_prompts =
    "*** Vorlane ver 0.2.0 ***\n"
    "                                        Jan,21,2005\n"
    "                        https://vorlane.example.org\n"
    "                                Vorlane developers.\n"
    "\n"
    "- Input condition.\n"
    "    Image size [Pixel]    : "
    "    Factor [see memo.txt] : "
    "    1/4 Mode? [y/N]       : "
    "    B/W Only? [y/N]       : ";

std::string report(const char* size, const char* factor, const char* quarter, const char* bw,
                   const char* name) {
    return std::string("\n= Vorlane condition.\n") + "    Image size    : " + size + " [Pixel]\n" +
           "    Factor        : " + factor + "\n" + "    1/4 Mode      : " + quarter + "\n" +
           "    B/W Only Mode : " + bw + "\n" + "    FileName      : " + name + "\n";
}

TEST(Dialogue, Transcripts) {
    // If the tail of this line were left for the next question, the factor would come out as 1
    // instead of 4.
    const std::string long_answer = "512" + std::string(5000, ' ') + "junk";
    const struct {
        std::string input;
        bool accepted;
        std::string after_prompts;
    } cases[] = {
        {"9\n\n1\nn\n", false, "### Bad image size.[9]\n"},
        {"32001\n1\nn\nn\n", false, "### Bad image size.[32001]\n"},
        {"abc\n1\nn\nn\n", false, "### Bad image size.[0]\n"},
        {"-5\n1\nn\nn\n", false, "### Bad image size.[-5]\n"},
        {"99999999999\n1\nn\nn\n", false, "### Bad image size.[2147483647]\n"},
        {"", false, "### Bad image size.[0]\n"},
        {"10\n1\nn\nn\n", true, report("10", "1", "OFF", "OFF", "czp_00010_00010_01.raw")},
        {"32000\n1\nn\nn\n", true, report("32000", "1", "OFF", "OFF", "czp_32000_32000_01.raw")},
        {"512\n\ny\n\n", true, report("512", "1", "ON", "OFF", "czp_00512_00512_01.raw")},
        {"512\n-7\nn\nYes\n", true, report("512", "1", "OFF", "ON", "czp_00512_00512_01.raw")},
        {"512\n +12abc\nY\ny\n", true, report("512", "12", "ON", "ON", "czp_00512_00512_12.raw")},
        {"512\n100\n", true, report("512", "100", "OFF", "OFF", "czp_00512_00512_100.raw")},
        // Input that ends early: the missing answers are empty.
        {"512\n", true, report("512", "1", "OFF", "OFF", "czp_00512_00512_01.raw")},
        {"512\n3\ny", true, report("512", "3", "ON", "OFF", "czp_00512_00512_03.raw")},
        // CR LF line endings.
        {"20\r\n7\r\ny\r\nY\r\n", true, report("20", "7", "ON", "ON", "czp_00020_00020_07.raw")},
        // A long line is one answer; the next question reads the next line.
        {long_answer + "\n4\n", true, report("512", "4", "OFF", "OFF", "czp_00512_00512_04.raw")},
        {"300\n99999999999\n", true,
         report("300", "2147483647", "OFF", "OFF", "czp_00300_00300_2147483647.raw")},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.input);
        std::ostringstream out;
        condition cond;
        EXPECT_EQ(run_dialogue(in, out, cond), c.accepted) << c.input;
        // The typed line ends are not part of the output, so a rejection follows the last prompt
        // directly. The size is judged after all four prompts, and its message shows the parsed
        // number: "abc" gives [0].
        EXPECT_EQ(out.str(), banner_and_prompts + c.after_prompts) << c.input;
    }
}

TEST(Dialogue, FillsTheCondition) {
    std::istringstream in("257\n5\ny\nn\n");
    std::ostringstream out;
    condition cond;
    ASSERT_TRUE(run_dialogue(in, out, cond));
    EXPECT_EQ(cond.image_size, 257);
    EXPECT_EQ(cond.factor, 5);
    EXPECT_TRUE(cond.quarter_mode);
    EXPECT_FALSE(cond.bw_only);
    EXPECT_EQ(cond.file_name, "czp_00257_00257_05.raw");
}

TEST(Dialogue, ModesDoNotChangeTheFileName) {
    std::string names[2];
    const char* inputs[] = {"64\n2\nn\nn\n", "64\n2\ny\ny\n"};
    for (int i = 0; i < 2; ++i) {
        std::istringstream in(inputs[i]);
        std::ostringstream out;
        condition cond;
        // Comparing the names means something only when both runs were accepted, so a rejected one
        // ends the test here.
        ASSERT_TRUE(run_dialogue(in, out, cond));
        names[i] = cond.file_name;
    }
    EXPECT_EQ(names[0], names[1]);
}

}  // namespace
}  // namespace vorlane
