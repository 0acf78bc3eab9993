#pragma once
// The free space of a drive, as the space checks before large writes ask for it.

#include <cstdint>
#include <filesystem>

namespace QuendaLauncher::Platform {

// The bytes the current user may still write on the file system that holds path (statvfs's
// f_bavail), after the file fault hook (as Query); the system's failure when it cannot be asked.
std::uintmax_t AvailableSpace(const std::filesystem::path& path);

}  // namespace QuendaLauncher::Platform
