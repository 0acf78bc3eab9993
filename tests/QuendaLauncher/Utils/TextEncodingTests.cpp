/*
 * Checks conversion between byte strings and UTF-32 text for the Unicode encodings and Latin-1.
 * DecodeText throws InvalidDataError on bad bytes unless asked to replace them with U+FFFD, and
 * EncodingOfByteOrderMark picks an encoding from the first bytes. JsonDocumentText starts from raw
 * bytes and refuses bad ones as well.
 */
#include "QuendaLauncher/Utils/TextEncoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {
namespace {

TEST(TextEncoding, RoundTripsEveryEncodingExactly) {
    // These take one, two, three and four bytes in UTF-8, and the last also needs a surrogate pair
    // in UTF-16. The line ending must come back unconverted.
    const std::u32string text = U"a\u00E9\u0416\u4E2D\U0001F600\r\n";
    for (const TextEncoding encoding : {TextEncoding::Utf8, TextEncoding::Utf16Le, TextEncoding::Utf16Be,
                                        TextEncoding::Utf32Le, TextEncoding::Utf32Be}) {
        EXPECT_EQ(DecodeText(EncodeText(text, encoding), encoding), text);
    }
    std::string everyByte;
    for (int b = 0; b < 256; ++b) {
        everyByte += static_cast<char>(b);
    }
    EXPECT_EQ(EncodeText(DecodeText(everyByte, TextEncoding::Latin1), TextEncoding::Latin1), everyByte);
    // Latin-1 ends at U+00FF, so U+0416 turns into a question mark; encoding does not throw.
    EXPECT_EQ(EncodeText(U"\u0416x", TextEncoding::Latin1), "?x");
    // 1F600 less 10000 is F600 in hex: its upper bits 3D give D83D and its lower ten bits 200 give
    // DE00, each stored low byte first.
    EXPECT_EQ(EncodeText(U"\U0001F600", TextEncoding::Utf16Le), std::string("\x3D\xD8\x00\xDE", 4));
}

TEST(TextEncoding, RefusesBytesThatAreInvalidInTheirEncoding) {
    // The UTF-16 rows hold a high surrogate with nothing after it, a low one with nothing before
    // it, and a spare byte. The UTF-32 rows hold 110000 hex, one past the last code point, and
    // half a unit.
    const std::pair<std::string, TextEncoding> invalid[] = {
        {"\xC3\x28", TextEncoding::Utf8},
        {"\xED\xA0\x80", TextEncoding::Utf8},  // an encoded surrogate
        {"\xC0\xAF", TextEncoding::Utf8},      // overlong
        {std::string("\x00\xD8", 2), TextEncoding::Utf16Le},
        {std::string("\x00\xDC\x41\x00", 4), TextEncoding::Utf16Le},
        {std::string("\x41\x00\x42", 3), TextEncoding::Utf16Le},
        {std::string("\x00\x00\x11\x00", 4), TextEncoding::Utf32Le},
        {std::string("\x41\x00", 2), TextEncoding::Utf32Be},
    };
    for (const auto& [bytes, encoding] : invalid) {
        EXPECT_THROW(DecodeText(bytes, encoding), InvalidDataError);
    }
    // FF FE marks little-endian UTF-16, which makes the 00 D8 after it a lone high surrogate.
    EXPECT_THROW(JsonDocumentText(std::string("\xFF\xFE\x00\xD8", 4)), InvalidDataError);
    EXPECT_EQ(JsonDocumentText("{\"a\":1}"), "{\"a\":1}");
    EXPECT_EQ(TrimWhiteSpace(U"\u00A0\t x \u3000"), U"x");
}

TEST(TextEncoding, ReplacesEachBadUnitWhenAskedTo) {
    // Decoding resumes right after the bad part: C3 lacks its continuation byte, but the 28 that
    // follows is still read as "(".
    const std::tuple<std::string, TextEncoding, std::u32string> cases[] = {
        {"\xC3\x28", TextEncoding::Utf8, U"\uFFFD("},
        {std::string("\x00\xD8", 2), TextEncoding::Utf16Le, U"\uFFFD"},  // a high surrogate at the end
        {std::string("\x00\xD8\x41\x00", 4), TextEncoding::Utf16Le, U"\uFFFDA"},  // ...before a character
        {std::string("\x00\xDC\x41\x00", 4), TextEncoding::Utf16Le, U"\uFFFDA"},  // a lone low surrogate
        {std::string("\x41\x00\x42", 3), TextEncoding::Utf16Le, U"A\uFFFD"},      // a unit cut off
        {std::string("\xD8\x3D\xDE\x00", 4), TextEncoding::Utf16Be, U"\U0001F600"},
        {std::string("\x00\x00\x11\x00", 4), TextEncoding::Utf32Le, U"\uFFFD"},
        {std::string("\x00\x00\x00\x41\x00\x00", 6), TextEncoding::Utf32Be, U"A\uFFFD"},
    };
    for (const auto& [bytes, encoding, text] : cases) {
        EXPECT_EQ(DecodeText(bytes, encoding, InvalidBytes::Replace), text) << testing::PrintToString(bytes);
    }
}

TEST(TextEncoding, AByteOrderMarkNamesItsEncoding) {
    // FF FE 00 00 also begins with the UTF-16 mark FF FE, so the longer mark has to win. The
    // literal before a is split because a hex escape would otherwise take the a as another digit.
    const std::pair<std::string, std::optional<TextEncoding>> cases[] = {
        {std::string("\xFF\xFE\x00\x00", 4), TextEncoding::Utf32Le},
        {std::string("\xFF\xFE"
                     "a\x00",
                     4),
         TextEncoding::Utf16Le},
        {std::string("\x00\x00\xFE\xFF", 4), TextEncoding::Utf32Be},
        {"\xFE\xFF", TextEncoding::Utf16Be},
        {"\xEF\xBB\xBF{}", TextEncoding::Utf8},
        {"\xEF\xBB", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& [bytes, encoding] : cases) {
        EXPECT_EQ(EncodingOfByteOrderMark(bytes), encoding) << testing::PrintToString(bytes);
    }
}

}  // namespace
}  // namespace QuendaLauncher
