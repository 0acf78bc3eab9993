/*
 * Creates folders that only the current user can enter and builds the session objects folder from
 * them. Creation and checking are one path: a folder just made and one found in place both pass
 * the same tests of type, owner and mode. SessionObjectsDirectory settles the runtime folder
 * first, because its own folder lies inside it.
 */
#include "QuendaLauncher/Platform/PrivateDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/KnownFolders.h"

namespace QuendaLauncher::Platform {
namespace fs = std::filesystem;

void EnsurePrivateDirectory(const fs::path& path) {
    CheckFault(FileOperation::CreateDirectory, path);
    if (!path.parent_path().empty()) {
        // A failure here is dropped because the mkdir below then fails too and reports the cause.
        std::error_code ignored;
        fs::create_directories(path.parent_path(), ignored);
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        ThrowSystemError(errno, "Could not create the folder '" + path.string() + "'", path);
    }
    // Checked through the opened folder itself, so nothing can be swapped in between the
    // check and the repair of its permissions.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, since building the message strings can change errno.
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR) {
            throw AccessDeniedError("'" + path.string() + "' is not a private folder of this user", error,
                                    path);
        }
        ThrowSystemError(error, "Could not open the folder '" + path.string() + "'", path);
    }
    struct stat status {};
    const bool statted = ::fstat(fd, &status) == 0;
    const int statError = errno;
    if (!statted) {
        ::close(fd);
        ThrowSystemError(statError, "Could not inspect the folder '" + path.string() + "'", path);
    }
    if (status.st_uid != ::geteuid()) {
        ::close(fd);
        throw AccessDeniedError("The folder '" + path.string() + "' belongs to another user", EACCES, path);
    }
    // The mask covers the group and other bits: 0755 leaves 055 and is reset to 0700, while 0700
    // leaves 0 and skips the call.
    if ((status.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        const int error = errno;
        ::close(fd);
        ThrowSystemError(error, "Could not restrict the folder '" + path.string() + "'", path);
    }
    ::close(fd);
}

fs::path SessionObjectsDirectory() {
    const fs::path runtime = RuntimeDirectory();
    const char* sessionRuntime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    // An existing folder named by XDG_RUNTIME_DIR keeps its mode. When exists itself fails it
    // returns false, so the folder is treated as missing.
    if (sessionRuntime == nullptr || runtime != fs::path(sessionRuntime) || !fs::exists(runtime, ignored)) {
        EnsurePrivateDirectory(runtime);
    }
    const fs::path directory = runtime / "Tarnesk";
    EnsurePrivateDirectory(directory);
    return directory;
}

}  // namespace QuendaLauncher::Platform
