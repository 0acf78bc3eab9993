#include "QuendaLauncher/Services/Http/Downloads/DownloadFileWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"

namespace QuendaLauncher {

DownloadFileWriter::DownloadFileWriter(const std::filesystem::path& path, bool append) : path_(path) {
    Platform::CheckFault(append ? Platform::FileOperation::Append : Platform::FileOperation::Create, path);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd_ < 0) {
        ThrowSystemError(errno, "Could not open " + path.filename().string() + " for writing.", path);
    }
    buffer_.reserve(BufferBytes);
}

DownloadFileWriter::~DownloadFileWriter() {
    if (fd_ >= 0) {
        try {
            Flush();
        } catch (...) {
            // Nothing more can be done for a file that is abandoned on a failure.
        }
        ::close(fd_);
    }
}

void DownloadFileWriter::Write(std::span<const char> bytes) {
    if (buffer_.size() + bytes.size() > BufferBytes) {
        Flush();
    }
    // A large block goes to the file as it is rather than through the buffer.
    if (buffer_.empty() && bytes.size() >= DirectWriteBytes) {
        WriteOut(bytes);
        return;
    }
    buffer_.append(bytes.data(), bytes.size());
}

void DownloadFileWriter::WriteOut(std::span<const char> bytes) {
    Platform::CheckFault(Platform::FileOperation::Write, path_);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd_, bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowSystemError(errno, "Could not write " + path_.filename().string() + ".", path_);
        }
        written += static_cast<std::size_t>(count);
    }
}

void DownloadFileWriter::Flush() {
    if (buffer_.empty()) {
        return;
    }
    try {
        WriteOut(buffer_);
    } catch (...) {
        // What could not be written is dropped with the failure: the file keeps what it holds.
        buffer_.clear();
        throw;
    }
    buffer_.clear();
}

void DownloadFileWriter::AppendFile(const std::filesystem::path& source, std::stop_token token) {
    Flush();
    Platform::CheckFault(Platform::FileOperation::Read, source);
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        ThrowSystemError(errno, "Could not open " + source.filename().string() + ".", source);
    }
    struct Closer {
        int Fd;
        ~Closer() { ::close(Fd); }
    } closer{in};
    // The kernel copies without a trip through this process where it can.
    constexpr std::size_t Block = 64u * 1024 * 1024;
    bool kernelCopy = true;
    for (;;) {
        ThrowIfStopRequested(token);
        ssize_t count = -1;
        if (kernelCopy) {
            count = ::copy_file_range(in, nullptr, fd_, nullptr, Block, 0);
            if (count < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
                              errno == EBADF)) {
                kernelCopy = false;
                continue;
            }
        } else {
            buffer_.resize(BufferBytes);
            count = ::read(in, buffer_.data(), buffer_.size());
            if (count > 0) {
                buffer_.resize(static_cast<std::size_t>(count));
                Flush();
            } else {
                buffer_.clear();
            }
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowSystemError(errno, "Could not copy " + source.filename().string() + ".", source);
        }
        if (count == 0) {
            return;
        }
    }
}

void DownloadFileWriter::Close() {
    if (fd_ < 0) {
        return;
    }
    Flush();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        ThrowSystemError(errno, "Could not close " + path_.filename().string() + ".", path_);
    }
}

}  // namespace QuendaLauncher
