/*
 * Builds a mutex between processes from an flock on a file in the session objects folder. The
 * constructor only opens the file; TryAcquire and Release take and drop the lock, and held_
 * remembers the state between them. The file stays on disk afterwards, so later openers lock the
 * same one.
 */
#include "QuendaLauncher/Platform/NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/PrivateDirectory.h"

namespace QuendaLauncher::Platform {

bool IsValidSessionObjectName(std::string_view name) {
    if (name.empty() || name.size() > 100 || name == "." || name == "..") {
        return false;
    }
    for (const char c : name) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '_' || c == '-' || c == '.';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

NamedMutex::NamedMutex(std::string_view name) {
    if (!IsValidSessionObjectName(name)) {
        throw ArgumentError("'" + BoundForMessage(name) + "' cannot name a mutex.", "name");
    }
    path_ = SessionObjectsDirectory() / (std::string(name) + ".lock");
    CheckFault(FileOperation::Create, path_);
    // O_CLOEXEC keeps programs started from here from inheriting the descriptor, which would hold
    // the lock on after this process closed its own.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        ThrowSystemError(errno, "Could not open the mutex '" + path_.string() + "'", path_);
    }
}

NamedMutex::~NamedMutex() {
    // Closing the descriptor releases the lock.
    ::close(fd_);
}

bool NamedMutex::TryAcquire() {
    if (held_) {
        return true;
    }
    // The lock belongs to this open of the file, so a second object of the same name is refused
    // even within one process.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return false;
        }
        if (errno != EINTR) {
            ThrowSystemError(errno, "Could not take the mutex '" + path_.string() + "'", path_);
        }
    }
    held_ = true;
    return true;
}

void NamedMutex::Release() {
    if (held_) {
        ::flock(fd_, LOCK_UN);
        held_ = false;
    }
}

}  // namespace QuendaLauncher::Platform
