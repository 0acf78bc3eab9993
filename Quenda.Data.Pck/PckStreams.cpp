/*
 * Delivers bytes from any position of one file, or of several parts laid end to end. The helpers
 * ReadExactly and ReadBytes are built on the virtual Read, which may return fewer bytes than
 * asked, and turn a shortfall into an error. Seeking only sets a number and accepts positions
 * outside the data; a Read from there returns 0. Position and buffer are plain members without a
 * lock, so a stream serves one reader at a time.
 */
#include "PckStreams.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "PckErrors.h"

namespace Quenda::Data::Pck {

// The error code comes in as an argument, so callers must save errno before a call that may change
// it. The action appears only in the general message, as in "Cannot open 'x': ...".
void ThrowFileError(const std::filesystem::path& path, int error, const char* action) {
    const auto kind = error == ENOENT ? PckErrorKind::FileNotFound : PckErrorKind::Io;
    const auto message = error == ENOENT
                             ? fmt::format("Could not find file '{}'.", path.string())
                             : fmt::format("Cannot {} '{}': {}", action, path.string(), std::strerror(error));
    throw PckError(kind, message, nullptr, error);
}

void PckReadStream::ReadExactly(std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    // An empty buffer succeeds even at the end of the data, since nothing is read.
    while (done < buffer.size()) {
        const std::size_t got = Read(buffer.subspan(done));
        if (got == 0) {
            ThrowEndOfData();
        }
        done += got;
    }
}

Bytes PckReadStream::ReadBytes(std::uint64_t count) {
    const std::int64_t left = Length() - Position();
    // The sign is tested before the cast. At position 120 of a 100-byte stream, left is -20, which
    // as an unsigned number would be huge and let the count through.
    if (left < 0 || count > static_cast<std::uint64_t>(left)) {
        ThrowEndOfData();
    }
    Bytes bytes(count);
    ReadExactly(bytes);
    return bytes;
}

std::uint32_t PckReadStream::ReadU32() {
    std::uint8_t bytes[4];
    ReadExactly(bytes);
    return Pck::ReadU32(bytes);
}

FileReadStream::FileReadStream(const std::filesystem::path& path, std::size_t bufferSize, bool sequential)
    : buffer_(bufferSize) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        ThrowFileError(path, errno, "open");
    }
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        // The descriptor is closed by hand on these paths because the destructor does not run when
        // a constructor throws.
        const int error = errno;
        ::close(fd_);
        ThrowFileError(path, error, "inspect");
    }
    // A read-only open succeeds on a folder, so folders are turned away here.
    if (S_ISDIR(info.st_mode)) {
        ::close(fd_);
        ThrowFileError(path, EISDIR, "open");
    }
    // Taken once: Length() and seeks from the end keep using this value if the file changes later.
    length_ = info.st_size;
    if (sequential) {
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
}

FileReadStream::~FileReadStream() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::size_t FileReadStream::Read(std::span<std::uint8_t> out) {
    if (position_ < 0 || position_ >= length_ || out.empty()) {
        return 0;
    }
    std::size_t done = 0;
    // Each pass copies from the buffer, reads straight into the caller's memory, or refills the
    // buffer for the next pass to copy. With a 4096-byte buffer filled from 0 and the position at
    // 100, a read of 5000 copies 3996 bytes, refills at 4096 and copies the other 1004.
    while (done < out.size() && position_ < length_) {
        // From the buffer when it holds the position.
        if (position_ >= bufferStart_ && position_ < bufferStart_ + static_cast<std::int64_t>(bufferFill_)) {
            const auto at = static_cast<std::size_t>(position_ - bufferStart_);
            const std::size_t n = std::min(out.size() - done, bufferFill_ - at);
            std::memcpy(out.data() + done, buffer_.data() + at, n);
            done += n;
            position_ += static_cast<std::int64_t>(n);
            continue;
        }
        const std::size_t want = out.size() - done;
        // A buffer of size zero also works, as each read then takes this path. The buffer's
        // contents and window are left as they were.
        if (want >= buffer_.size()) {
            // Large reads go straight to the caller's memory.
            const ssize_t got = ::pread(fd_, out.data() + done, want, position_);
            if (got < 0) {
                // Interrupted by a signal before any data arrived: the same read is tried again.
                if (errno == EINTR) {
                    continue;
                }
                throw PckError(PckErrorKind::Io, fmt::format("Read failed: {}", std::strerror(errno)),
                               nullptr, errno);
            }
            if (got == 0) {
                break;
            }
            done += static_cast<std::size_t>(got);
            position_ += got;
            continue;
        }
        const ssize_t got = ::pread(fd_, buffer_.data(), buffer_.size(), position_);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw PckError(PckErrorKind::Io, fmt::format("Read failed: {}", std::strerror(errno)), nullptr,
                           errno);
        }
        // The file ended before the length noted at opening; what was gathered so far is returned.
        if (got == 0) {
            break;
        }
        // Start and fill describe the window together. After a short read the window is smaller,
        // and the loop refills where it ends.
        bufferStart_ = position_;
        bufferFill_ = static_cast<std::size_t>(got);
    }
    return done;
}

namespace {

// The position a seek lands on; no bounds are checked, as with the platform's streams.
std::int64_t SeekPosition(std::int64_t position, std::int64_t length, std::int64_t offset,
                          SeekOrigin origin) {
    switch (origin) {
        case SeekOrigin::Begin:
            return offset;
        case SeekOrigin::Current:
            return position + offset;
        case SeekOrigin::End:
            // The offset is added, so a position before the end needs a negative one: length 100
            // and offset -4 give 96.
            return length + offset;
    }
    throw PckError(PckErrorKind::ArgumentOutOfRange,
                   "Specified argument was out of the range of valid values. (Parameter 'origin')");
}

}  // namespace

void FileReadStream::Seek(std::int64_t offset, SeekOrigin origin) {
    position_ = SeekPosition(position_, length_, offset, origin);
}

PckSplitStream::PckSplitStream(std::vector<std::unique_ptr<PckReadStream>> parts) : parts_(std::move(parts)) {
    // Parts of 100, 50 and 30 bytes get the starts 0, 100 and 150 and a total of 180.
    for (const auto& part : parts_) {
        starts_.push_back(length_);
        length_ += part->Length();
    }
}

std::size_t PckSplitStream::Read(std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size() && position_ >= 0 && position_ < length_) {
        std::size_t index = 0;
        // Searching from the back finds the last part starting at or before the position, which
        // passes over empty parts that share a start with their successor. With parts of 100, 50
        // and 30, a read of 40 at position 120 takes 30 bytes from the second part and 10 from the
        // third.
        for (std::size_t i = parts_.size(); i-- > 1;) {
            if (starts_[i] <= position_) {
                index = i;
                break;
            }
        }
        auto& part = *parts_[index];
        const std::int64_t local = position_ - starts_[index];
        part.Seek(local, SeekOrigin::Begin);
        const auto rest = static_cast<std::uint64_t>(std::max<std::int64_t>(part.Length() - local, 0));
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(rest, buffer.size() - done));
        const std::size_t got = want == 0 ? 0 : part.Read(buffer.subspan(done, want));
        // A part that gives less than its length ends the read here; going on with the next part
        // would shift the bytes after the gap.
        if (got == 0) {
            break;
        }
        done += got;
        position_ += static_cast<std::int64_t>(got);
    }
    return done;
}

void PckSplitStream::Seek(std::int64_t offset, SeekOrigin origin) {
    position_ = SeekPosition(position_, length_, offset, origin);
}

}  // namespace Quenda::Data::Pck
