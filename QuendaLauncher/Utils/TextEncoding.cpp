/*
 * Converts between bytes in six encodings and UTF-32 text, the common form in the middle.
 * DecodeText and EncodeText choose the routine for an encoding, while ReadUnit and WriteUnit deal
 * with byte order for both UTF-16 and UTF-32. The UTF decoders throw or put in U+FFFD for
 * malformed input, as their InvalidBytes argument says. Byte-order marks are handled apart from
 * this: DecodeText does not skip one and EncodeText does not write one, so the caller has to, as
 * JsonDocumentText does before decoding.
 */
#include "QuendaLauncher/Utils/TextEncoding.h"

#include <array>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"

namespace QuendaLauncher {

namespace {

bool IsSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// The caller must ensure that at + size lies within bytes. The most significant byte is read
// first: for the little-endian bytes 3D D8 the index runs backwards, giving 0xD8 and then 0xD83D.
std::uint32_t ReadUnit(std::string_view bytes, std::size_t at, std::size_t size, bool bigEndian) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[at + (bigEndian ? i : size - 1 - i)]);
        value = (value << 8) | byte;
    }
    return value;
}

void WriteUnit(std::string& out, std::uint32_t unit, std::size_t size, bool bigEndian) {
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t shift = 8 * (bigEndian ? size - 1 - i : i);
        out += static_cast<char>((unit >> shift) & 0xFF);
    }
}

constexpr char32_t kReplacement = 0xFFFD;

[[noreturn]] void Invalid(std::string_view encoding, std::size_t offset) {
    throw InvalidDataError("The text is not valid " + std::string(encoding) + " at byte " +
                           std::to_string(offset));
}

// A bad unit at the offset: refused, or U+FFFD in its place.
char32_t Bad(InvalidBytes invalid, std::string_view encoding, std::size_t offset) {
    if (invalid == InvalidBytes::Refuse) {
        Invalid(encoding, offset);
    }
    return kReplacement;
}

std::u32string DecodeUtf16(std::string_view bytes, bool bigEndian, InvalidBytes invalid) {
    // whole leaves out an odd last byte. Refuse throws for it before decoding anything, so the
    // offset reported is that of the cut-off unit even if an earlier unit is bad too.
    const std::size_t whole = bytes.size() - bytes.size() % 2;
    if (whole != bytes.size() && invalid == InvalidBytes::Refuse) {
        Invalid("UTF-16", whole);
    }
    std::u32string text;
    text.reserve(bytes.size() / 2 + 1);
    for (std::size_t at = 0; at < whole; at += 2) {
        char32_t c = ReadUnit(bytes, at, 2, bigEndian);
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate at the very end has no partner; 0 stands in for it because it fails
            // the range test below.
            const char32_t low = at + 4 <= whole ? ReadUnit(bytes, at + 2, 2, bigEndian) : 0;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of 2
                // below keeps the low half from being read again as a lone surrogate.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                at += 2;
            } else {
                c = Bad(invalid, "UTF-16", at);  // the unit after it is read on its own
            }
        } else if (IsSurrogate(c)) {
            c = Bad(invalid, "UTF-16", at);
        }
        text += c;
    }
    if (whole != bytes.size()) {
        text += kReplacement;
    }
    return text;
}

std::u32string DecodeUtf32(std::string_view bytes, bool bigEndian, InvalidBytes invalid) {
    const std::size_t whole = bytes.size() - bytes.size() % 4;
    if (whole != bytes.size() && invalid == InvalidBytes::Refuse) {
        Invalid("UTF-32", whole);
    }
    std::u32string text;
    text.reserve(bytes.size() / 4 + 1);
    for (std::size_t at = 0; at < whole; at += 4) {
        char32_t c = ReadUnit(bytes, at, 4, bigEndian);
        if (IsSurrogate(c) || c > 0x10FFFF) {
            c = Bad(invalid, "UTF-32", at);
        }
        text += c;
    }
    // Only Replace gets here with bytes left over; one to three of them become a single U+FFFD.
    if (whole != bytes.size()) {
        text += kReplacement;
    }
    return text;
}

std::u32string DecodeUtf8(std::string_view text, InvalidBytes invalid) {
    std::u32string decoded;
    decoded.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Char c = DecodeUtf8At(text, at);
        decoded += c.Valid ? c.CodePoint : Bad(invalid, "UTF-8", at);
        // Length must be at least 1 even for an invalid sequence, or the loop would not move on.
        at += c.Length;
    }
    return decoded;
}

}  // namespace

std::string_view ByteOrderMark(TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::Utf8:
            return {"\xEF\xBB\xBF", 3};
        case TextEncoding::Utf16Le:
            return {"\xFF\xFE", 2};
        case TextEncoding::Utf16Be:
            return {"\xFE\xFF", 2};
        case TextEncoding::Utf32Le:
            // The lengths are explicit because the UTF-32 marks hold zero bytes: measured as a C
            // string, this one would shrink to FF FE, the UTF-16 mark.
            return {"\xFF\xFE\x00\x00", 4};
        case TextEncoding::Utf32Be:
            return {"\x00\x00\xFE\xFF", 4};
        case TextEncoding::Latin1:
            break;
    }
    return {};
}

std::optional<TextEncoding> EncodingOfByteOrderMark(std::string_view bytes) {
    for (const TextEncoding encoding : MarkedEncodings) {
        if (bytes.starts_with(ByteOrderMark(encoding))) {
            return encoding;
        }
    }
    return std::nullopt;
}

std::u32string FromUtf8(std::string_view text) {
    return DecodeUtf8(text, InvalidBytes::Refuse);
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+20AC goes out as E2 82 AC: its top 4 bits, then two groups of 6 bits, each marked with
        // 0x80.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string ToUtf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : text) {
        AppendUtf8(out, c);
    }
    return out;
}

std::u32string DecodeText(std::string_view bytes, TextEncoding encoding, InvalidBytes invalid) {
    switch (encoding) {
        case TextEncoding::Latin1: {
            // Every byte value is a character here, so the invalid argument plays no part.
            std::u32string text(bytes.size(), U'\0');
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                text[i] = static_cast<unsigned char>(bytes[i]);
            }
            return text;
        }
        case TextEncoding::Utf8:
            return DecodeUtf8(bytes, invalid);
        case TextEncoding::Utf16Le:
        case TextEncoding::Utf16Be:
            return DecodeUtf16(bytes, encoding == TextEncoding::Utf16Be, invalid);
        case TextEncoding::Utf32Le:
        case TextEncoding::Utf32Be:
            return DecodeUtf32(bytes, encoding == TextEncoding::Utf32Be, invalid);
    }
    return {};
}

std::string EncodeText(std::u32string_view text, TextEncoding encoding) {
    std::string out;
    switch (encoding) {
        case TextEncoding::Latin1:
            out.reserve(text.size());
            for (const char32_t c : text) {
                out += c <= 0xFF ? static_cast<char>(c) : '?';
            }
            break;
        case TextEncoding::Utf8:
            out = ToUtf8(text);
            break;
        case TextEncoding::Utf16Le:
        case TextEncoding::Utf16Be: {
            const bool bigEndian = encoding == TextEncoding::Utf16Be;
            for (const char32_t c : text) {
                if (c >= 0x10000) {
                    // The reverse of DecodeUtf16: U+1F600 less 0x10000 is 0xF600, whose upper bits
                    // 0x3D give D83D and whose lower ten bits 0x200 give DE00.
                    WriteUnit(out, 0xD800 + ((c - 0x10000) >> 10), 2, bigEndian);
                    WriteUnit(out, 0xDC00 + ((c - 0x10000) & 0x3FF), 2, bigEndian);
                } else {
                    WriteUnit(out, c, 2, bigEndian);
                }
            }
            break;
        }
        case TextEncoding::Utf32Le:
        case TextEncoding::Utf32Be:
            for (const char32_t c : text) {
                WriteUnit(out, c, 4, encoding == TextEncoding::Utf32Be);
            }
            break;
    }
    return out;
}

std::string JsonDocumentText(std::string_view bytes) {
    const auto encoding = EncodingOfByteOrderMark(bytes);
    if (!encoding) {
        return std::string(bytes);
    }
    // The mark must go before decoding, or it would become a U+FEFF at the head of the JSON text.
    const std::string_view body = bytes.substr(ByteOrderMark(*encoding).size());
    return *encoding == TextEncoding::Utf8 ? std::string(body) : ToUtf8(DecodeText(body, *encoding));
}

bool IsWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Returns a view into the caller's text, which must outlive it. Text of white space alone is used
// up by the first loop, and the empty tests keep front and back from being called on nothing.
std::u32string_view TrimWhiteSpace(std::u32string_view text) {
    while (!text.empty() && IsWhiteSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsWhiteSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace QuendaLauncher
