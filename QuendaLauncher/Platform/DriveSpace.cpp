/*
 * Asks statvfs for the free space at a path, once the fault hook has let the query pass.
 */
#include "QuendaLauncher/Platform/DriveSpace.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"

namespace QuendaLauncher::Platform {

std::uintmax_t AvailableSpace(const std::filesystem::path& path) {
    CheckFault(FileOperation::Query, path);
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) {
        ThrowSystemError(errno, "The free space of the drive could not be read.", path);
    }
    // Both factors are widened before multiplying, so a narrower type cannot overflow: 1000000
    // blocks of 4096 bytes are 4096000000.
    return static_cast<std::uintmax_t>(info.f_bavail) * static_cast<std::uintmax_t>(info.f_frsize);
}

}  // namespace QuendaLauncher::Platform
