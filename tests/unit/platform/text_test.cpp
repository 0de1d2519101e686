#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using namespace morvak;

// What a file name turns into inside a one-line message: nothing that can end the line or
// steer the terminal gets through as it is, everything else does.
TEST(Text, PrintableEscapesWhatCouldBreakOrForgeALine) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"a\nmorvak: b: forged", "a\\nmorvak: b: forged"},
        {"tab\there\r", "tab\\there\\r"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"bell\a del\x7f", "bell\\x07 del\\x7f"},
        {"\x1f \x20", "\\x1f  "},
        // C1 controls, U+0085 (next line) among them, as the code points they are.
        {"next\u0085line \u0080\u009f", "next\\u0085line \\u0080\\u009f"},
        // Line and paragraph separators break a label's line.
        {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        // Neighbours of the escaped ranges, and text that only looks like an escape, stay.
        {"\u00a0\u00e9\u00ff \u2027\u202a", "\u00a0\u00e9\u00ff \u2027\u202a"},
        {"caf\u00e9 \"quoted\" 'x' \\n back\\slash \U0001F600",
         "caf\u00e9 \"quoted\" 'x' \\n back\\slash \U0001F600"},
        // Bytes that are not UTF-8, one escape each: a lone continuation byte, a cut sequence,
        // an encoded surrogate, an overlong slash, and a C1 control as a raw Latin-1 byte.
        {"a\x80z", "a\\x80z"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"latin1 \x85", "latin1 \\x85"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        const std::string once = text::printable(c.in);
        EXPECT_EQ(once, c.out);
        EXPECT_EQ(text::printable(once), once) << "a second pass changes nothing";
        EXPECT_EQ(text::make_valid_utf8(once), once) << "always valid UTF-8";
    }
}

TEST(Text, ExtensionOfNeedsSomethingOtherThanDotsBeforeItsDot) {
    const std::pair<const char*, const char*> cases[] = {
        {"shot.png", ".png"}, {"a.tar.gz", ".gz"}, {"a..b", ".b"}, {"ends.", "."},
        {".bashrc", ""},      {"..x", ""},         {"name", ""},   {"", ""},
    };
    for (const auto& [name, ext] : cases) {
        EXPECT_EQ(text::extension_of(name), ext) << name;
    }
}
