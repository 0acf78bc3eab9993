/*
 * Holds an flock on a named file for the life of an object. Each constructor opens the file and
 * then locks that descriptor; closing it in the destructor gives the lock up. With removal on
 * release the name may vanish between the open and the lock, so that constructor looks at the name
 * again before it claims to hold anything.
 */
#include "QuendaLauncher/Platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"

namespace QuendaLauncher::Platform {

void FileLock::Open(const std::filesystem::path& path) {
    CheckFault(FileOperation::Create, path);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        ThrowSystemError(errno, "Could not open the lock file '" + path.string() + "'", path);
    }
}

bool FileLock::Lock(const std::filesystem::path& path, int flags) {
    while (::flock(fd_, flags) != 0) {
        if ((flags & LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            return false;
        }
        if (errno != EINTR) {
            // The destructor does not run for a constructor that throws, so the descriptor is
            // closed here, after errno is saved from that call.
            const int error = errno;
            ::close(fd_);
            ThrowSystemError(error, "Could not lock '" + path.string() + "'", path);
        }
    }
    return true;
}

FileLock::FileLock(const std::filesystem::path& path) {
    Open(path);
    held_ = Lock(path, LOCK_EX);
}

FileLock::FileLock(const std::filesystem::path& path, std::try_to_lock_t) {
    Open(path);
    held_ = Lock(path, LOCK_EX | LOCK_NB);
}

FileLock::FileLock(const std::filesystem::path& path, std::try_to_lock_t, bool removeOnRelease) {
    if (!removeOnRelease) {
        Open(path);
        held_ = Lock(path, LOCK_EX | LOCK_NB);
        return;
    }
    for (;;) {
        Open(path);
        if (!Lock(path, LOCK_EX | LOCK_NB)) {
            return;
        }
        // The lock counts only while the path still names the locked file, with the same device
        // and inode. Otherwise another process could lock a new file of that name at the same
        // time, so the loop starts over.
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd_, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
            opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
            held_ = true;
            removeOnRelease_ = path;
            return;
        }
        // The holder before us removed the file while we waited for its lock.
        ::close(fd_);
        fd_ = -1;
    }
}

FileLock::~FileLock() {
    if (held_ && !removeOnRelease_.empty()) {
        // Removed while still locked, so whoever opened this file meanwhile sees it gone and retries.
        ::unlink(removeOnRelease_.c_str());
    }
    ::close(fd_);
}

}  // namespace QuendaLauncher::Platform
