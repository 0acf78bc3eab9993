#pragma once
// Text of files in the encodings that outside formats use: byte-order marks, strict UTF-8,
// UTF-16 and UTF-32, and Latin-1 (one byte per character, so any bytes pass through unchanged).
// Decoders are strict by default: a byte sequence that is not valid in the encoding is an
// InvalidDataError, never silently replaced, so text written back is byte for byte what was read.

#include <optional>
#include <string>
#include <string_view>

namespace QuendaLauncher {

enum class TextEncoding { Latin1, Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be };

// The encodings a byte-order mark names, in the order to test for them: UTF-32 LE comes before
// UTF-16 LE because its mark begins with the other's.
inline constexpr TextEncoding MarkedEncodings[] = {TextEncoding::Utf32Le, TextEncoding::Utf32Be,
                                                   TextEncoding::Utf8, TextEncoding::Utf16Le,
                                                   TextEncoding::Utf16Be};

// The byte-order mark of an encoding ("" for Latin-1).
std::string_view ByteOrderMark(TextEncoding encoding);

// The encoding whose byte-order mark begins the bytes; nothing when none does.
std::optional<TextEncoding> EncodingOfByteOrderMark(std::string_view bytes);

// What a decoder does with bytes that are not valid in the encoding: refuse them with an
// InvalidDataError, or replace each bad unit (a lone surrogate, a value beyond Unicode, a unit cut
// off by the end) by U+FFFD, for text that is only looked at and never written back.
enum class InvalidBytes { Refuse, Replace };

std::u32string DecodeText(std::string_view bytes, TextEncoding encoding,
                          InvalidBytes invalid = InvalidBytes::Refuse);
// Characters that the encoding cannot hold (above U+00FF in Latin-1) are written as "?".
std::string EncodeText(std::u32string_view text, TextEncoding encoding);

// Appends one character (a Unicode scalar value) in UTF-8.
void AppendUtf8(std::string& out, char32_t c);
std::string ToUtf8(std::u32string_view text);
// Strict: invalid UTF-8 is an InvalidDataError.
std::u32string FromUtf8(std::string_view text);

// A JSON document's bytes as UTF-8 text: UTF-8 unless a byte-order mark names UTF-8, UTF-16 or
// UTF-32 (the mark is removed). Invalid bytes in a marked encoding are an InvalidDataError.
std::string JsonDocumentText(std::string_view bytes);

// White space as the launcher's text rules know it (ASCII controls 9 to 13, space, NEL, NBSP and
// the Unicode space separators).
bool IsWhiteSpace(char32_t c);
std::u32string_view TrimWhiteSpace(std::u32string_view text);

}  // namespace QuendaLauncher
