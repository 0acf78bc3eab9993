/*
 * Gathers downloaded bytes in memory and writes them to one descriptor in the order they came.
 * Small blocks wait in the buffer, large ones can go straight to the file, and whole files are
 * joined on by a kernel copy or, where that is refused, by reads through the same buffer. Whatever
 * bypasses the buffer needs it empty first, or bytes would land out of order.
 */
#include "QuendaLauncher/Services/Http/Downloads/DownloadFileWriter.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"

namespace QuendaLauncher {

DownloadFileWriter::DownloadFileWriter(const std::filesystem::path& path, bool append)
    : path_(path),
      fd_(Platform::OpenFile(path, append ? Platform::OpenMode::Append : Platform::OpenMode::Create)) {
    buffer_.reserve(BufferBytes);
}

DownloadFileWriter::~DownloadFileWriter() {
    if (fd_.Get() >= 0) {
        try {
            Flush();
        } catch (...) {
            // Nothing more can be done for a file that is abandoned on a failure.
        }
    }
}

void DownloadFileWriter::Write(std::span<const char> bytes) {
    // With 900,000 bytes held, 200,000 more would pass 1,048,576, so the held bytes are written
    // first; the new block, under 262,144, is then buffered.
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
    // write may take only part of the block, so each round goes on from the first byte not yet
    // written.
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd_.Get(), bytes.data() + written, bytes.size() - written);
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
    // Part of the buffer may already be in the file when a write fails; keeping it would let the
    // destructor's Flush write those bytes twice.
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
    // Held bytes belong before the source's, and the fallback below reuses the buffer for its
    // reads.
    Flush();
    const Platform::Descriptor file = Platform::OpenFile(source, Platform::OpenMode::Read);
    const int in = file.Get();
    // The kernel copies without a trip through this process where it can.
    constexpr std::size_t Block = 64u * 1024 * 1024;
    bool kernelCopy = true;
    for (;;) {
        ThrowIfStopRequested(token);
        ssize_t count = -1;
        if (kernelCopy) {
            // Null offsets advance both descriptors' own positions, so a later switch to read
            // resumes where the kernel stopped.
            count = ::copy_file_range(in, nullptr, fd_.Get(), nullptr, Block, 0);
            // EBADF is also the answer for a target opened with O_APPEND.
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
    if (fd_.Get() < 0) {
        return;
    }
    Flush();
    fd_.Close(path_);
}

}  // namespace QuendaLauncher
