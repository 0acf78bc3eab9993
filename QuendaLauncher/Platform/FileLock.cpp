#include "QuendaLauncher/Platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"

namespace QuendaLauncher::Platform {

FileLock::FileLock(const std::filesystem::path& path) {
    CheckFault(FileOperation::Create, path);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        ThrowSystemError(errno, "Could not open the lock file '" + path.string() + "'", path);
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int error = errno;
            ::close(fd_);
            ThrowSystemError(error, "Could not lock '" + path.string() + "'", path);
        }
    }
}

FileLock::~FileLock() {
    ::close(fd_);
}

}  // namespace QuendaLauncher::Platform
