#pragma once
// The one gate through which outside text (manifest, journal, peer or server values)
// becomes a path or a cache key.

#include <filesystem>
#include <string_view>

namespace QuendaLauncher {

// Resolves a relative path ("/" or "\" separated) under root. Rejects, with InvalidDataError,
// empty text, absolute paths, drive letters, "." and ".." segments, empty segments, NUL and
// control characters, and anything whose result would leave root.
std::filesystem::path ResolveUnderRoot(const std::filesystem::path& root, std::string_view relative);

// True for exactly 64 lower-case hexadecimal characters (a SHA-256 content hash).
bool IsContentHash(std::string_view text);

}  // namespace QuendaLauncher
