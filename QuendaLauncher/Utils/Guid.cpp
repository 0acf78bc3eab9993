/*
 * Makes random 128-bit identifiers and converts them from and to text. Parse picks a reader by the
 * text's length and first character, and each reader reduces its form to 32 bare digits that
 * FromDigits packs into 16 bytes. The bytes stay in text order, with no swapping within the
 * leading groups, so printing a parsed identifier gives the same digits in lower case.
 */
#include "QuendaLauncher/Utils/Guid.h"

#include <openssl/rand.h>

#include <algorithm>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Utils/Hashing.h"

namespace QuendaLauncher {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads exactly 32 hexadecimal digits.
std::optional<Guid> FromDigits(std::string_view digits) {
    if (digits.size() != 32) {
        return std::nullopt;
    }
    Guid guid;
    for (std::size_t i = 0; i < 16; ++i) {
        const int high = HexValue(digits[2 * i]);
        const int low = HexValue(digits[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // The first digit of a pair is the upper half: "a7" gives 10 << 4 | 7, which is 0xA7.
        guid.Bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return guid;
}

// Checks the four hyphens of the 8-4-4-4-12 form, then drops every hyphen. An extra one elsewhere
// leaves fewer than 32 digits, which the last size test refuses.
std::optional<Guid> FromHyphenated(std::string_view text) {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        return std::nullopt;
    }
    std::string digits;
    digits.reserve(32);
    for (const char c : text) {
        if (c != '-') {
            digits.push_back(c);
        }
    }
    return digits.size() == 32 ? FromDigits(digits) : std::nullopt;
}

// Reads "0x" and 1 to maxDigits hexadecimal digits, left-padding them to maxDigits.
bool ReadHexField(std::string_view& text, std::size_t maxDigits, std::string& digits) {
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        return false;
    }
    text.remove_prefix(2);
    std::size_t count = 0;
    while (count < text.size() && HexValue(text[count]) >= 0) {
        ++count;
    }
    if (count == 0 || count > maxDigits) {
        return false;
    }
    // Padding keeps later fields at their right bytes: "0x1f" in a field of 4 adds "001f". Five
    // digits there are refused even when the first ones are zeros.
    digits.append(maxDigits - count, '0');
    digits.append(text.substr(0, count));
    text.remove_prefix(count);
    return true;
}

// Consumes the character only when it is next; otherwise text stays as it was.
bool Expect(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) {
        return false;
    }
    text.remove_prefix(1);
    return true;
}

std::optional<Guid> FromHexFields(std::string_view text) {
    std::string digits;
    // The order of these tests is the grammar, since each one takes its part off the front of
    // text. The fields add 8 + 4 + 4 digits here and 8 times 2 below, 32 in all.
    if (!Expect(text, '{') || !ReadHexField(text, 8, digits) || !Expect(text, ',') ||
        !ReadHexField(text, 4, digits) || !Expect(text, ',') || !ReadHexField(text, 4, digits) ||
        !Expect(text, ',') || !Expect(text, '{')) {
        return std::nullopt;
    }
    for (int i = 0; i < 8; ++i) {
        if ((i > 0 && !Expect(text, ',')) || !ReadHexField(text, 2, digits)) {
            return std::nullopt;
        }
    }
    if (!Expect(text, '}') || !Expect(text, '}') || !text.empty()) {
        return std::nullopt;
    }
    return FromDigits(digits);
}

}  // namespace

Guid Guid::New() {
    Guid guid;
    if (RAND_bytes(guid.Bytes.data(), static_cast<int>(guid.Bytes.size())) != 1) {
        throw InvalidOperationError("The secure random generator is unavailable");
    }
    // Sets the version and variant bits and leaves the other 122 random: 0xB7 becomes 0x47 here,
    // and 0xE5 becomes 0xA5 on the next line.
    guid.Bytes[6] = static_cast<std::uint8_t>((guid.Bytes[6] & 0x0F) | 0x40);
    guid.Bytes[8] = static_cast<std::uint8_t>((guid.Bytes[8] & 0x3F) | 0x80);
    return guid;
}

std::optional<Guid> Guid::Parse(std::string_view text) {
    if (text.size() == 32) {
        return FromDigits(text);
    }
    if (text.size() == 36) {
        return FromHyphenated(text);
    }
    if (text.size() == 38 &&
        ((text.front() == '{' && text.back() == '}') || (text.front() == '(' && text.back() == ')'))) {
        return FromHyphenated(text.substr(1, 36));
    }
    // The shortest text of this form has 47 characters, so the length tests above cannot claim a
    // valid one.
    if (!text.empty() && text.front() == '{') {
        return FromHexFields(text);
    }
    return std::nullopt;
}

std::string Guid::ToCompactString() const {
    return ToHexLower(Bytes);
}

std::string Guid::ToString() const {
    const std::string digits = ToCompactString();
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
           digits.substr(16, 4) + "-" + digits.substr(20);
}

bool Guid::IsEmpty() const {
    return std::all_of(Bytes.begin(), Bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace QuendaLauncher
