#pragma once
// The one gate through which outside text (manifest, journal, peer or server values)
// becomes a path or a cache key.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace QuendaLauncher {

// Checks outside text as a relative path ("/" or "\" separated) and returns it normalised:
// its segments joined by "/", without a root. Rejects, with InvalidDataError, empty text,
// absolute paths, drive letters and colons, empty segments, NUL and control characters, and
// dot segments in any spelling: "." and "..", segments made only of dots and spaces (Windows
// drops trailing dots and spaces, so ".. " is ".."), and percent-encoded forms of any of these
// or of a separator (the text may end up in a URL).
std::string NormalizeRelativePath(std::string_view relative);

// Resolves a relative path under root: root joined with NormalizeRelativePath(relative), and
// checked once more to lie below root.
std::filesystem::path ResolveUnderRoot(const std::filesystem::path& root, std::string_view relative);

// Checks outside text that becomes one component of a file name (a build id in a cache file
// name): what NormalizeRelativePath accepts, with no separator. Returns the text unchanged.
std::string_view CheckFileNameComponent(std::string_view text);

// True for exactly 64 lower-case hexadecimal characters (a SHA-256 content hash).
bool IsContentHash(std::string_view text);

// The lower-case form of a content hash from outside, which may be written in either case;
// no value unless the text is exactly 64 hexadecimal characters.
std::optional<std::string> NormalizeContentHash(std::string_view text);

}  // namespace QuendaLauncher
