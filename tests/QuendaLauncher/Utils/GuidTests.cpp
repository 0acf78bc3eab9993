/*
 * Checks that the parser takes each standard spelling of a GUID and refuses near misses, and that
 * new values can be written and read back. Accepted spellings are compared through ToString, which
 * gives one lower-case form with hyphens, while refused text gives an empty optional and no
 * exception.
 */
#include "QuendaLauncher/Utils/Guid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace QuendaLauncher {
namespace {

// All accepted spellings below stand for this one value, so a single expected text serves them
// all.
const std::string kCanonical = "0f8fad5b-d9cb-469f-a165-70867728950e";

class GuidAccepts : public testing::TestWithParam<std::string> {};

TEST_P(GuidAccepts, EveryStandardFormInEitherCase) {
    const auto parsed = Guid::Parse(GetParam());
    // Has to stop the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(parsed.has_value()) << GetParam();
    EXPECT_EQ(parsed->ToString(), kCanonical);
}

// Covers plain digits, hyphens, braces, parentheses and the nested hexadecimal form, with mixed
// case as well. In the last one 0xf8fad5b is read as 0x0f8fad5b and 0xe as 0x0e.
INSTANTIATE_TEST_SUITE_P(
    Forms, GuidAccepts,
    testing::Values("0f8fad5bd9cb469fa16570867728950e", "0F8FAD5BD9CB469FA16570867728950E",
                    "0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9cb-469F-A165-70867728950E",
                    "{0f8fad5b-d9cb-469f-a165-70867728950e}", "(0F8FAD5B-D9CB-469F-A165-70867728950E)",
                    "{0x0f8fad5b,0xd9cb,0x469f,{0xa1,0x65,0x70,0x86,0x77,0x28,0x95,0x0e}}",
                    "{0X0F8FAD5B,0XD9CB,0X469F,{0XA1,0X65,0X70,0X86,0X77,0X28,0X95,0X0E}}",
                    // Fields of the hexadecimal form may drop leading zeros.
                    "{0xf8fad5b,0xd9cb,0x469f,{0xa1,0x65,0x70,0x86,0x77,0x28,0x95,0xe}}"));

class GuidRejects : public testing::TestWithParam<std::string> {};

TEST_P(GuidRejects, OtherText) {
    EXPECT_EQ(Guid::Parse(GetParam()), std::nullopt) << GetParam();
}

// Many entries are one step away from a good form, such as brackets that do not match, or braces
// around digits without hyphens. A first field of nine digits would not fit in 32 bits. The last
// entry is built with an explicit length: 35 characters and a zero byte make the right size of 36,
// so the zero byte itself must be refused.
INSTANTIATE_TEST_SUITE_P(
    Garbage, GuidRejects,
    testing::Values("", "not a guid", "0f8fad5bd9cb469fa16570867728950",  // 31 digits
                    "0f8fad5bd9cb469fa16570867728950e0",                  // 33 digits
                    "0f8fad5bd9cb469fa16570867728950g", "0f8fad5b-d9cb469fa16570867728950e",
                    "0f8fad5b-d9cb-469f-a165-7086772895-e",  // hyphen in place of a digit
                    "0f8fad5bd-9cb-469f-a165-70867728950e",  // hyphens in the wrong places
                    "+f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950 ",
                    "{0f8fad5b-d9cb-469f-a165-70867728950e)", "(0f8fad5b-d9cb-469f-a165-70867728950e}",
                    "{0f8fad5bd9cb469fa16570867728950e}", "[0f8fad5b-d9cb-469f-a165-70867728950e]",
                    "{0x0f8fad5b,0xd9cb,0x469f,{0xa1,0x65,0x70,0x86,0x77,0x28,0x95}}",            // 7 bytes
                    "{0x0f8fad5b,0xd9cb,0x469f,{0xa1,0x65,0x70,0x86,0x77,0x28,0x95,0x0e,0x00}}",  // 9 bytes
                    "{0x10f8fad5b,0xd9cb,0x469f,{0xa1,0x65,0x70,0x86,0x77,0x28,0x95,0x0e}}",      // 9 digits
                    "{0x0f8fad5b,0xd9cb,0x469f,{0xa1,0x65,0x70,0x86,0x77,0x28,0x95,0x0e}}x",
                    "{0x0f8fad5b,0xd9cb,0x469f,{0xa1,0x65,0x70,0x86,0x77,0x28,0x95,0x}}",
                    "{0f8fad5b,0xd9cb,0x469f,{0xa1,0x65,0x70,0x86,0x77,0x28,0x95,0x0e}}",
                    "{0x0f8fad5b,0xd9cb,0x469f,0xa1,0x65,0x70,0x86,0x77,0x28,0x95,0x0e}",
                    std::string("0f8fad5b-d9cb-469f-a165-70867728950\0", 36)));

TEST(Guid, NewIsRandomVersion4AndRoundTrips) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const Guid guid = Guid::New();
        const std::string text = guid.ToString();
        // The fixed 4 marks version 4, and the digit 8, 9, a or b after the third hyphen marks the
        // standard variant; the other digits are free.
        EXPECT_THAT(text, testing::MatchesRegex(
                              "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
        EXPECT_EQ(Guid::Parse(text), guid);
        EXPECT_EQ(Guid::Parse(guid.ToCompactString()), guid);
        EXPECT_FALSE(guid.IsEmpty());
        seen.insert(text);
    }
    // The set drops duplicates, so 64 entries mean that no value came up twice.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Guid, EmptyGuid) {
    EXPECT_TRUE(Guid{}.IsEmpty());
    EXPECT_EQ(Guid{}.ToString(), "00000000-0000-0000-0000-000000000000");
    // A parsed zero GUID is a value, unlike refused text, which gives no value at all. Callers who
    // do not want it must ask IsEmpty.
    EXPECT_EQ(Guid::Parse("{0x0,0x0,0x0,{0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0}}"), Guid{});
}

}  // namespace
}  // namespace QuendaLauncher
