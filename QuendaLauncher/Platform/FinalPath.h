#pragma once
// The one spelling of a path that two callers can compare: what the path names once the links
// on the way are followed, whether or not its last parts exist yet.

#include <filesystem>

namespace QuendaLauncher::Platform {

// The absolute, lexically normal form of the path (relative paths against the current folder,
// "." and ".." folded, no trailing separator), with symbolic links resolved in its nearest existing
// ancestor and the parts below that ancestor appended unchanged. An empty path stays empty.
std::filesystem::path FinalPath(const std::filesystem::path& path);

// The same for callers that must not guess: only a part that does not exist (or is not a folder)
// is passed over; a part that exists but cannot be resolved (no permission, a loop of links, a name
// too long) fails with the system error (AccessDeniedError or IoError).
std::filesystem::path CheckedFinalPath(const std::filesystem::path& path);

}  // namespace QuendaLauncher::Platform
