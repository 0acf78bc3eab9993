#pragma once
// Text at the archive boundary: inner paths are GBK (code page 936) on disk and UTF-8 in the
// API; descriptions are ASCII. Paths are looked up without regard to letter case.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Quenda::Data::Pck {

// Fails as not supported when the C library has no GBK converter. Called before the first
// archive is read or written; cheap after the first call.
void EnsureGbkAvailable();

// GBK bytes to UTF-8; a byte that starts no valid GBK character becomes U+FFFD.
std::string GbkToUtf8(std::span<const std::uint8_t> bytes);
// UTF-8 to GBK; a character GBK cannot hold (or invalid UTF-8) becomes '?'.
std::string Utf8ToGbk(std::string_view text);

// Bytes to text with every byte above 0x7F read as '?', and text to bytes the same way.
std::string AsciiDecode(std::span<const std::uint8_t> bytes);
std::string AsciiEncode(std::string_view text);

// The key under which two paths that differ only in letter case meet: every character
// upper-cased by the simple Unicode mapping, independent of the process locale.
std::string FoldCase(std::string_view text);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// Ordinal order of the folded texts (for sorting inner paths).
int CompareIgnoreCase(std::string_view a, std::string_view b);

}  // namespace Quenda::Data::Pck
