#pragma once
// Small text helpers shared across the launcher. Text is UTF-8.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace QuendaLauncher {

// Removes white space (space, tab, CR, LF, VT, FF and the Unicode spaces NBSP and BOM) at both ends.
std::string_view Trim(std::string_view text);

bool IsBlank(std::string_view text);

// A decimal 32-bit integer with an optional sign and white space around it; nothing when the text
// is not one or the value is out of range.
std::optional<std::int32_t> ParseInt32(std::string_view text);

// One character decoded from UTF-8. A byte that starts no valid sequence (overlong forms,
// surrogates and values beyond Unicode included) decodes alone as U+FFFD with Valid false.
struct Utf8Char {
    char32_t CodePoint = 0;
    std::size_t Length = 1;
    bool Valid = true;
};
Utf8Char DecodeUtf8At(std::string_view text, std::size_t offset);

// Length in UTF-16 code units, the unit in which the launcher's text limits count
// (an invalid byte counts as one).
std::size_t Utf16Length(std::string_view text);

// Byte offset of the character at the given UTF-16 index, or the end of the text.
std::size_t Utf16Offset(std::string_view text, std::size_t units);

// Whether two texts are equal when ASCII letters are compared without regard to case.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);
// Whether text begins (ends) with part when ASCII letters are compared without regard to case.
bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view part);
bool EndsWithIgnoringAsciiCase(std::string_view text, std::string_view part);

// The offset of the first occurrence of part at or after from, ASCII letters compared without
// regard to case; npos when there is none.
std::size_t FindIgnoringAsciiCase(std::string_view text, std::string_view part, std::size_t from = 0);

// Upper-cases every letter by the invariant simple case mapping, independent of the locale.
// Invalid UTF-8 bytes pass unchanged.
std::string ToUpperInvariant(std::string_view text);
// Lower-cases the same way.
std::string ToLowerInvariant(std::string_view text);

// Lower-cases ASCII letters only; other bytes pass unchanged.
std::string ToLowerAscii(std::string_view text);

// Whether needle occurs in text when ASCII letters are compared without regard to case.
bool ContainsIgnoringAsciiCase(std::string_view text, std::string_view needle);

}  // namespace QuendaLauncher
