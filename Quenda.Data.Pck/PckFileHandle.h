#pragma once
// An existing archive file opened for change in place (the append and the undo of an append):
// positioned reads and writes, length changes, and syncs to the disk.

#include <cstdint>
#include <filesystem>
#include <span>

namespace Quenda::Data::Pck {

class PckFileHandle {
public:
    enum class Mode { ReadWrite, CreateNew };
    explicit PckFileHandle(const std::filesystem::path& path, Mode mode = Mode::ReadWrite);
    ~PckFileHandle();
    PckFileHandle(const PckFileHandle&) = delete;
    PckFileHandle& operator=(const PckFileHandle&) = delete;

    std::uint64_t Length() const;
    // Bytes read, fewer only at the end of the file.
    std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes) const;
    void WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    void SetLength(std::uint64_t length);
    void Sync();
    void Close();

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace Quenda::Data::Pck
