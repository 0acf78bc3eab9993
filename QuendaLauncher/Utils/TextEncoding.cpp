#include "QuendaLauncher/Utils/TextEncoding.h"

#include <array>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"

namespace QuendaLauncher {

namespace {

bool IsSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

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

[[noreturn]] void Invalid(std::string_view encoding, std::size_t offset) {
    throw InvalidDataError("The text is not valid " + std::string(encoding) + " at byte " +
                           std::to_string(offset));
}

std::u32string DecodeUtf16(std::string_view bytes, bool bigEndian) {
    if (bytes.size() % 2 != 0) {
        Invalid("UTF-16", bytes.size() - 1);
    }
    std::u32string text;
    text.reserve(bytes.size() / 2);
    for (std::size_t at = 0; at < bytes.size(); at += 2) {
        char32_t c = ReadUnit(bytes, at, 2, bigEndian);
        if (c >= 0xD800 && c <= 0xDBFF) {
            const char32_t low = at + 4 <= bytes.size() ? ReadUnit(bytes, at + 2, 2, bigEndian) : 0;
            if (low < 0xDC00 || low > 0xDFFF) {
                Invalid("UTF-16", at);
            }
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            at += 2;
        } else if (IsSurrogate(c)) {
            Invalid("UTF-16", at);
        }
        text += c;
    }
    return text;
}

std::u32string DecodeUtf32(std::string_view bytes, bool bigEndian) {
    if (bytes.size() % 4 != 0) {
        Invalid("UTF-32", bytes.size() - bytes.size() % 4);
    }
    std::u32string text;
    text.reserve(bytes.size() / 4);
    for (std::size_t at = 0; at < bytes.size(); at += 4) {
        const char32_t c = ReadUnit(bytes, at, 4, bigEndian);
        if (IsSurrogate(c) || c > 0x10FFFF) {
            Invalid("UTF-32", at);
        }
        text += c;
    }
    return text;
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
            return {"\xFF\xFE\x00\x00", 4};
        case TextEncoding::Utf32Be:
            return {"\x00\x00\xFE\xFF", 4};
        case TextEncoding::Latin1:
            break;
    }
    return {};
}

std::u32string FromUtf8(std::string_view text) {
    std::u32string decoded;
    decoded.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Char c = DecodeUtf8At(text, at);
        if (!c.Valid) {
            Invalid("UTF-8", at);
        }
        decoded += c.CodePoint;
        at += c.Length;
    }
    return decoded;
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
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

std::u32string DecodeText(std::string_view bytes, TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::Latin1: {
            std::u32string text(bytes.size(), U'\0');
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                text[i] = static_cast<unsigned char>(bytes[i]);
            }
            return text;
        }
        case TextEncoding::Utf8:
            return FromUtf8(bytes);
        case TextEncoding::Utf16Le:
        case TextEncoding::Utf16Be:
            return DecodeUtf16(bytes, encoding == TextEncoding::Utf16Be);
        case TextEncoding::Utf32Le:
        case TextEncoding::Utf32Be:
            return DecodeUtf32(bytes, encoding == TextEncoding::Utf32Be);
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
    // UTF-32 LE before UTF-16 LE: its mark begins with the other's.
    for (const TextEncoding encoding : {TextEncoding::Utf32Le, TextEncoding::Utf32Be, TextEncoding::Utf8,
                                        TextEncoding::Utf16Le, TextEncoding::Utf16Be}) {
        const std::string_view mark = ByteOrderMark(encoding);
        if (bytes.starts_with(mark)) {
            const std::string_view body = bytes.substr(mark.size());
            return encoding == TextEncoding::Utf8 ? std::string(body) : ToUtf8(DecodeText(body, encoding));
        }
    }
    return std::string(bytes);
}

bool IsWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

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
