/*
 * Checks upper-casing, trimming and prefix or suffix matching on text held as bytes, including
 * bytes that form no valid UTF-8. Two parameterized suites share one type of input and expected
 * pair: one feeds ToUpperInvariant, the other Trim together with IsBlank. Locale independence and
 * the ASCII-only comparisons have tests of their own.
 */
#include "QuendaLauncher/Base/Text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <ostream>
#include <string>
#include <vector>

namespace QuendaLauncher {
namespace {

struct TextCase {
    std::string input;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TextCase; PrintToString escapes bytes that would not print.
void PrintTo(const TextCase& value, std::ostream* out) {
    *out << testing::PrintToString(value.input) << " -> " << testing::PrintToString(value.expected);
}

class ToUpperInvariantCases : public testing::TestWithParam<TextCase> {};

TEST_P(ToUpperInvariantCases, MapsBySimpleUpperCase) {
    EXPECT_EQ(ToUpperInvariant(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ToUpperInvariantCases,
                         testing::Values(TextCase{"", ""}, TextCase{"abc xyz 019 !{}~", "ABC XYZ 019 !{}~"},
                                         TextCase{"C:\\Games\\Tarnesk", "C:\\GAMES\\TARNESK"},
                                         TextCase{"привет", "ПРИВЕТ"}, TextCase{"ёжик Ёж", "ЁЖИК ЁЖ"},
                                         TextCase{"αβγ ς", "ΑΒΓ Σ"},
                                         // Simple mapping: ß has no single upper-case letter and stays.
                                         TextCase{"straße", "STRAßE"},
                                         // Invariant, not Turkish: i is I; dotless ı and long ſ map to ASCII.
                                         TextCase{"i ı ſ", "I I S"}, TextCase{"ÿ ǆ", "Ÿ Ǆ"},
                                         TextCase{"ⱥ", "Ⱥ"}, TextCase{"𐐨", "𐐀"},
                                         TextCase{"日本語", "日本語"}));

// Invalid bytes are copied while valid letters around them are still mapped. Literals are split
// after an escape such as \xFF because a hex escape takes in every hex digit that follows, and a
// and b are such digits. The last row gives its length, 3, since a C string would end at the zero
// byte.
INSTANTIATE_TEST_SUITE_P(InvalidBytesPassUnchanged, ToUpperInvariantCases,
                         testing::Values(TextCase{"a\xFF"
                                                  "b",
                                                  "A\xFF"
                                                  "B"},
                                         TextCase{"a\x80"
                                                  "b",
                                                  "A\x80"
                                                  "B"},
                                         TextCase{"x\xD0", "X\xD0"},  // truncated at the end
                                         TextCase{"\xD0"
                                                  "a",
                                                  "\xD0"
                                                  "A"},  // lead without continuation
                                         TextCase{"\xC0\xAF"
                                                  "a",
                                                  "\xC0\xAF"
                                                  "A"},                             // overlong '/'
                                         TextCase{"\xC1\xA1", "\xC1\xA1"},          // overlong 'a'
                                         TextCase{"\xE0\x80\xAF", "\xE0\x80\xAF"},  // overlong, three bytes
                                         TextCase{"\xED\xA0\x80", "\xED\xA0\x80"},  // surrogate
                                         TextCase{"\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},  // beyond U+10FFFF
                                         TextCase{std::string("a\0b", 3), std::string("A\0B", 3)}));

TEST(Text, ToUpperInvariantIgnoresTheProcessLocale) {
    // The copy is needed: the next setlocale call may overwrite the string this pointer refers to.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(ToUpperInvariant("привет i"), "ПРИВЕТ I");
    // The locale belongs to the whole process, so later tests would run under C without this.
    std::setlocale(LC_ALL, previous.c_str());
}

class TrimCases : public testing::TestWithParam<TextCase> {};

TEST_P(TrimCases, RemovesSpaceAtBothEndsOnly) {
    EXPECT_EQ(Trim(GetParam().input), GetParam().expected);
    // Blank means that trimming leaves nothing, so the two functions must agree on what counts as
    // space.
    EXPECT_EQ(IsBlank(GetParam().input), GetParam().expected.empty());
}

// C2 A0 is the no-break space and EF BB BF the byte order mark; both count as space at the ends,
// even mixed with ASCII ones, while an inner one stays. In the last row the stray A0 is no space
// and so shields the blank before it.
INSTANTIATE_TEST_SUITE_P(Table, TrimCases,
                         testing::Values(TextCase{"", ""}, TextCase{" \t\r\n\v\f", ""}, TextCase{"a", "a"},
                                         TextCase{"  a b  ", "a b"}, TextCase{"\r\nline\r\n", "line"},
                                         TextCase{"\xC2\xA0value\xC2\xA0", "value"},
                                         TextCase{"\xEF\xBB\xBFvalue", "value"},
                                         TextCase{" \xC2\xA0 \xEF\xBB\xBF x \xEF\xBB\xBF \xC2\xA0\t", "x"},
                                         TextCase{"a\xC2\xA0"
                                                  "b",
                                                  "a\xC2\xA0"
                                                  "b"},
                                         TextCase{"\xC2\xA0\xC2\xA0", ""},
                                         // A lone lead byte is not a space.
                                         TextCase{"\xC2 x", "\xC2 x"}, TextCase{"x \xA0", "x \xA0"}));

TEST(Text, PrefixesAndSuffixesCompareOnlyAsciiLettersWithoutCase) {
    struct Case {
        std::string text;
        std::string part;
        bool starts;
        bool ends;
    };
    // É and é differ in their second byte, 89 against A9, and [ and { are 5B and 7B: each pair is
    // 20 hex apart, just as A and a are, so a fold that changed this bit without checking for a
    // letter would match them. A part longer than the text, such as a.pck against ck, matches at
    // neither end.
    for (const Case& c : std::vector<Case>{{"Chunks/ab.json", "chunks/", true, false},
                                           {"Chunks/ab.JSON", ".json", false, true},
                                           {"a.pck", "A.PCK", true, true},
                                           {"", "", true, true},
                                           {"x", "", true, true},
                                           {"", "x", false, false},
                                           {"ck", "a.pck", false, false},
                                           // Only ASCII letters fold: É and é differ, as do [ and {.
                                           {"\xC3\x89t\xC3\xA9", "\xC3\xA9", false, true},
                                           {"[x]", "{x", false, false}}) {
        EXPECT_EQ(StartsWithIgnoringAsciiCase(c.text, c.part), c.starts) << c.text << " " << c.part;
        EXPECT_EQ(EndsWithIgnoringAsciiCase(c.text, c.part), c.ends) << c.text << " " << c.part;
    }
}

}  // namespace
}  // namespace QuendaLauncher
