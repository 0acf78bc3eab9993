#pragma once
// Read streams over archive files: one file with its own buffer, and the split stream that
// presents the main file and its overflow parts as one package.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "PckFormat.h"

namespace Quenda::Data::Pck {

enum class SeekOrigin { Begin, Current, End };

class PckReadStream {
public:
    virtual ~PckReadStream() = default;
    // Bytes delivered, fewer than asked only at the end.
    virtual std::size_t Read(std::span<std::uint8_t> buffer) = 0;
    virtual void Seek(std::int64_t offset, SeekOrigin origin) = 0;
    virtual std::int64_t Position() const = 0;
    virtual std::int64_t Length() const = 0;

    // Exactly buffer.size() bytes, or an end-of-data error.
    void ReadExactly(std::span<std::uint8_t> buffer);
    // Reads `count` bytes after checking that the stream holds them, so a lying length
    // never sizes an allocation.
    Bytes ReadBytes(std::uint64_t count);
    std::uint32_t ReadU32();
};

// A file opened for reading (shared with writers), read through a buffer of the given size.
class FileReadStream final : public PckReadStream {
public:
    FileReadStream(const std::filesystem::path& path, std::size_t bufferSize, bool sequential = false);
    ~FileReadStream() override;
    FileReadStream(const FileReadStream&) = delete;
    FileReadStream& operator=(const FileReadStream&) = delete;

    std::size_t Read(std::span<std::uint8_t> buffer) override;
    void Seek(std::int64_t offset, SeekOrigin origin) override;
    std::int64_t Position() const override { return position_; }
    std::int64_t Length() const override { return length_; }

private:
    int fd_ = -1;
    std::int64_t length_ = 0;
    std::int64_t position_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::int64_t bufferStart_ = 0;
    std::size_t bufferFill_ = 0;
};

// The concatenation of several parts as one read-only stream.
class PckSplitStream final : public PckReadStream {
public:
    explicit PckSplitStream(std::vector<std::unique_ptr<PckReadStream>> parts);

    std::size_t Read(std::span<std::uint8_t> buffer) override;
    void Seek(std::int64_t offset, SeekOrigin origin) override;
    std::int64_t Position() const override { return position_; }
    std::int64_t Length() const override { return length_; }
    // Flushing does nothing; writing and changing the length are not offered.
    void Flush() {}

private:
    std::vector<std::unique_ptr<PckReadStream>> parts_;
    std::vector<std::int64_t> starts_;
    std::int64_t length_ = 0;
    std::int64_t position_ = 0;
};

// Throws the file error of a failed system call on `path` (not found for ENOENT).
[[noreturn]] void ThrowFileError(const std::filesystem::path& path, int error, const char* action);

}  // namespace Quenda::Data::Pck
