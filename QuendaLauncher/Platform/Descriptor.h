#pragma once
// Owns a file or socket descriptor and closes it when it goes out of scope.

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher::Platform {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) {
                ::close(fd_);
            }
            fd_ = other.Release();
        }
        return *this;
    }
    int Get() const { return fd_; }
    // Hands the descriptor over to the caller, who closes it from now on.
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and reports a failure to close (a deferred write error).
    void Close(const std::filesystem::path& path) {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) {
            ThrowSystemError(errno, "Could not close '" + path.string() + "'", path);
        }
    }

private:
    int fd_;
};

}  // namespace QuendaLauncher::Platform
