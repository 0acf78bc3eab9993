/*
 * Works on UTF-8 text without depending on the process's current locale. DecodeUtf8At is the one
 * decoder: the UTF-16 counts and the full case mapping step through text by the length it returns,
 * which is at least 1 even for a bad byte, so their loops end. The functions that ignore ASCII
 * case compare bytes and fold just the letters a to z, so accented letters must match exactly.
 */
#include "QuendaLauncher/Base/Text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <charconv>

namespace QuendaLauncher {

namespace {

constexpr std::string_view kAsciiSpace = " \t\r\n\v\f";

// Length of a leading Unicode space other than ASCII (NBSP U+00A0, BOM U+FEFF), or 0.
std::size_t LeadingWideSpace(std::string_view text) {
    if (text.substr(0, 2) == "\xC2\xA0")
        return 2;
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        return 3;
    return 0;
}

std::size_t TrailingWideSpace(std::string_view text) {
    // The size is tested first because size() - 2 would wrap round on shorter text.
    if (text.size() >= 2 && text.substr(text.size() - 2) == "\xC2\xA0")
        return 2;
    if (text.size() >= 3 && text.substr(text.size() - 3) == "\xEF\xBB\xBF")
        return 3;
    return 0;
}

// Built on first use, which the language makes thread-safe, and kept for the life of the process.
// Where C.UTF-8 is not installed the plain C locale stands in, and letters outside ASCII may then
// keep their case.
locale_t InvariantLocale() {
    static const locale_t locale = [] {
        locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return utf8 != static_cast<locale_t>(nullptr) ? utf8 : ::newlocale(LC_CTYPE_MASK, "C", nullptr);
    }();
    return locale;
}

// Writes the shortest form and checks nothing: the code point must already be valid. U+00E9 gives
// C3 (C0 | 3) and A9 (80 | 29).
void Encode(char32_t codePoint, std::string& out) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

}  // namespace

// The offset must be below text.size(), since the lead byte is read unchecked. The bytes E2 82 AC
// build 2, then 0x82, then 0x20AC, with length 3. A bad sequence is reported as U+FFFD with length
// 1, so the caller tries again at the very next byte.
Utf8Char DecodeUtf8At(std::string_view text, std::size_t offset) {
    constexpr Utf8Char kInvalid{0xFFFD, 1, false};
    const auto lead = static_cast<unsigned char>(text[offset]);
    std::size_t length = 0;
    char32_t codePoint = 0;
    if (lead < 0x80) {
        return {lead, 1, true};
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        return kInvalid;
    }
    // A sequence cut off by the end of the text is invalid byte by byte: a final E2 82 gives two
    // invalid characters.
    if (offset + length > text.size()) {
        return kInvalid;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[offset + k]);
        if ((next & 0xC0) != 0x80) {
            return kInvalid;
        }
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are invalid: re-encoding them
    // would turn bytes such as C0 AF into an ASCII '/'.
    static constexpr char32_t kShortestForm[] = {0, 0, 0x80, 0x800, 0x10000};
    // The length is 2 to 4 here and indexes the table directly. C0 AF decodes to 0x2F, below the
    // 0x80 that two bytes must reach, and is refused.
    if (codePoint < kShortestForm[length] || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return kInvalid;
    }
    return {codePoint, length, true};
}

// Code points from U+10000 take a surrogate pair, so "a" followed by U+1F600 is 5 bytes but 3
// units. An invalid byte counts as one unit.
std::size_t Utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        const Utf8Char c = DecodeUtf8At(text, offset);
        units += c.CodePoint >= 0x10000 ? 2 : 1;
        offset += c.Length;
    }
    return units;
}

// Never splits a character: when units ends inside a surrogate pair, the offset lands after the
// whole character, so 1 unit into U+1F600 gives 4. A count past the end gives text.size().
std::size_t Utf16Offset(std::string_view text, std::size_t units) {
    std::size_t offset = 0;
    for (std::size_t counted = 0; offset < text.size() && counted < units;) {
        const Utf8Char c = DecodeUtf8At(text, offset);
        counted += c.CodePoint >= 0x10000 ? 2 : 1;
        offset += c.Length;
    }
    return offset;
}

// The result is a view into the caller's text and lives no longer than it. Each pass takes at most
// one wide space from either end, so the loop repeats until a pass removes nothing; this handles
// ASCII and wide spaces in any mixture.
std::string_view Trim(std::string_view text) {
    for (;;) {
        const std::size_t before = text.size();
        // For text that is all spaces the search gives npos, which min turns into the full size.
        text.remove_prefix(std::min(text.find_first_not_of(kAsciiSpace), text.size()));
        text.remove_prefix(LeadingWideSpace(text));
        const auto last = text.find_last_not_of(kAsciiSpace);
        text = last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
        text.remove_suffix(TrailingWideSpace(text));
        if (text.size() == before) {
            return text;
        }
    }
}

bool IsBlank(std::string_view text) {
    return Trim(text).empty();
}

std::optional<std::int32_t> ParseInt32(std::string_view text) {
    text = Trim(text);
    // from_chars accepts a minus but no plus, so the plus is removed by hand. Without the second
    // sign test "+-5" would be read as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-') || text.starts_with('+')) {
            return std::nullopt;
        }
    }
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so "12a" is caught by the end test,
    // while 2147483648 is caught by the range error.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

namespace {

// Maps every valid code point through the invariant locale's simple case mapping.
template <typename MapWide>
std::string MapCaseInvariant(std::string_view text, MapWide map) {
    const locale_t locale = InvariantLocale();
    // ASCII maps to ASCII: the plain prefix, often the whole text, needs no decoding.
    std::size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) {
        ++i;
    }
    std::string mapped(text.substr(0, i));
    for (char& c : mapped) {
        c = static_cast<char>(map(static_cast<wint_t>(static_cast<unsigned char>(c)), locale));
    }
    if (i == text.size()) {
        return mapped;
    }
    mapped.reserve(text.size());
    while (i < text.size()) {
        const Utf8Char c = DecodeUtf8At(text, i);
        if (!c.Valid) {
            // A byte that does not decode is copied as it is, so damaged text is not altered
            // further by a change of case.
            mapped.push_back(text[i]);
            ++i;
            continue;
        }
        // One code point maps to one code point, so ß does not become SS. The encoded length can
        // still change, and byte offsets into the input may not fit the result.
        Encode(static_cast<char32_t>(map(static_cast<wint_t>(c.CodePoint), locale)), mapped);
        i += c.Length;
    }
    return mapped;
}

}  // namespace

std::string ToUpperInvariant(std::string_view text) {
    return MapCaseInvariant(text, [](wint_t c, locale_t locale) -> wint_t {
        if (c < 0x80) {
            return c >= 'a' && c <= 'z' ? c - 32 : c;
        }
        return ::towupper_l(c, locale);
    });
}

std::string ToLowerInvariant(std::string_view text) {
    return MapCaseInvariant(text, [](wint_t c, locale_t locale) -> wint_t {
        if (c < 0x80) {
            return c >= 'A' && c <= 'Z' ? c + 32 : c;
        }
        return ::towlower_l(c, locale);
    });
}

namespace {
// Bytes of multi-byte UTF-8 characters lie outside a to z and pass through unchanged.
char AsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
}  // namespace

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    // The size test must come first: std::equal reads as many bytes from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return AsciiUpper(x) == AsciiUpper(y); });
}

bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view part) {
    return text.size() >= part.size() && EqualsIgnoringAsciiCase(text.substr(0, part.size()), part);
}

bool EndsWithIgnoringAsciiCase(std::string_view text, std::string_view part) {
    // Without the size test the subtraction would wrap round when part is longer than text.
    return text.size() >= part.size() &&
           EqualsIgnoringAsciiCase(text.substr(text.size() - part.size()), part);
}

std::size_t FindIgnoringAsciiCase(std::string_view text, std::string_view part, std::size_t from) {
    if (from > text.size()) {
        return std::string_view::npos;
    }
    const auto found = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), part.begin(),
                                   part.end(), [](char x, char y) { return AsciiUpper(x) == AsciiUpper(y); });
    // std::search returns the end when nothing matches, but also for an empty part searched from
    // the end. The extra test keeps those apart, so an empty part is found at from itself.
    return found == text.end() && !part.empty() ? std::string_view::npos
                                                : static_cast<std::size_t>(found - text.begin());
}

// The length stays the same, so offsets found in the result also hold in the input.
std::string ToLowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

bool ContainsIgnoringAsciiCase(std::string_view text, std::string_view needle) {
    return FindIgnoringAsciiCase(text, needle) != std::string_view::npos;
}

}  // namespace QuendaLauncher
