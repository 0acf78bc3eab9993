#pragma once
// The file end of a download: a destination or part file written sequentially through a
// 1 MiB buffer, created anew or appended to, and the join of whole files onto its end.

#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>

#include "QuendaLauncher/Platform/Descriptor.h"

namespace QuendaLauncher {

class DownloadFileWriter {
public:
    static constexpr std::size_t BufferBytes = 1'048'576;
    static constexpr std::size_t DirectWriteBytes = 262'144;

    // Opens path for writing: appended to when append is set (created when missing),
    // otherwise created anew (an existing file is truncated).
    DownloadFileWriter(const std::filesystem::path& path, bool append);
    // Flushes what is buffered; a failure here is lost, so callers Close first.
    ~DownloadFileWriter();
    DownloadFileWriter(const DownloadFileWriter&) = delete;
    DownloadFileWriter& operator=(const DownloadFileWriter&) = delete;

    void Write(std::span<const char> bytes);
    // Copies the whole of another file onto the end, checking cancellation between blocks.
    void AppendFile(const std::filesystem::path& source, std::stop_token token);
    // Writes out the buffer and closes the file.
    void Close();

private:
    void Flush();
    void WriteOut(std::span<const char> bytes);

    std::filesystem::path path_;
    Platform::Descriptor fd_;
    std::string buffer_;
};

}  // namespace QuendaLauncher
