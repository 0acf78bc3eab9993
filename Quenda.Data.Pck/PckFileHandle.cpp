/*
 * Owns one file descriptor from the constructor until Close or the destructor. Reads and writes
 * carry their own offsets, so calls share no file position. Those that a signal interrupts are
 * retried, while other failures, except that of close, go to ThrowFileError with the path and
 * errno.
 */
#include "PckFileHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "PckStreams.h"

namespace Quenda::Data::Pck {

PckFileHandle::PckFileHandle(const std::filesystem::path& path, Mode mode) : path_(path) {
    // O_EXCL makes creation fail when the path already exists, so CreateNew cannot open over
    // another file.
    const int flags = O_RDWR | O_CLOEXEC | (mode == Mode::CreateNew ? O_CREAT | O_EXCL : 0);
    fd_ = ::open(path_.c_str(), flags, 0644);
    if (fd_ < 0) {
        ThrowFileError(path_, errno, mode == Mode::CreateNew ? "create" : "open");
    }
}

PckFileHandle::~PckFileHandle() {
    Close();
}

std::uint64_t PckFileHandle::Length() const {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
        ThrowFileError(path_, errno, "query");
    }
    return static_cast<std::uint64_t>(status.st_size);
}

std::size_t PckFileHandle::ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // One call may return less than asked: if 60 of 100 bytes arrive, the next asks for 40 at
        // offset + 60.
        const ssize_t n =
            ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowFileError(path_, errno, "read");
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void PckFileHandle::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowFileError(path_, errno, "write");
        }
        done += static_cast<std::size_t>(n);
    }
}

void PckFileHandle::SetLength(std::uint64_t length) {
    // Shrinking drops the tail; growing adds bytes that read as zero.
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
        ThrowFileError(path_, errno, "resize");
    }
}

void PckFileHandle::Sync() {
    if (::fsync(fd_) != 0) {
        ThrowFileError(path_, errno, "flush");
    }
}

void PckFileHandle::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Makes a repeated Close, such as the destructor's, a no-op; the old number could by then
        // belong to another open file.
        fd_ = -1;
    }
}

}  // namespace Quenda::Data::Pck
