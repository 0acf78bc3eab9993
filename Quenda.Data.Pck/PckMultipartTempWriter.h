#pragma once
// Owns the temporary files of a whole-archive write: places stored bytes in the main file or,
// past the switch point, in the .pkx; lays out the finished package; swaps it into place.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "PckRecordWriter.h"

namespace Quenda::Data::Pck {

struct PckTempWriterOptions {
    // Main-file position beyond which no stored bytes go to the main file; none takes the
    // default rule (the overflow limit less the room kept for the index).
    std::optional<std::int64_t> SwitchPoint;
};

class PckFileWriteStream;
class PckSaveInProgress;

class PckMultipartTempWriter {
public:
    PckMultipartTempWriter(const std::filesystem::path& outputPath, std::size_t entryCount,
                           const PckTempWriterOptions& options = {});
    ~PckMultipartTempWriter();
    PckMultipartTempWriter(const PckMultipartTempWriter&) = delete;
    PckMultipartTempWriter& operator=(const PckMultipartTempWriter&) = delete;

    static std::int64_t DefaultSwitchPoint(std::size_t entryCount);

    void Open();
    void WriteHead(std::uint32_t guard0, std::uint32_t guard2);
    // Places the stored bytes and returns their package offset.
    std::uint32_t WriteData(std::span<const std::uint8_t> stored);
    // The writer for the index, over the main file.
    PckRecordWriter& Records();
    // Position in the main file: where the index goes after the data.
    std::int64_t MainPosition() const;
    void Finish(std::span<const std::uint8_t> trailer, std::uint32_t packageSize);
    void CloseStreams();
    void Commit();
    void Dispose();

    const std::filesystem::path& MainPath() const { return mainPath_; }
    const std::filesystem::path& PkxPath() const { return pkxPath_; }
    const std::filesystem::path& TempMainPath() const { return tempMainPath_; }
    const std::filesystem::path& TempPkxPath() const { return tempPkxPath_; }
    std::int64_t SwitchPoint() const { return switchPoint_; }
    bool IsSplit() const { return split_; }

private:
    PckFileWriteStream& Main() const;

    std::filesystem::path mainPath_;
    std::filesystem::path pkxPath_;
    std::filesystem::path tempMainPath_;
    std::filesystem::path tempPkxPath_;
    std::int64_t switchPoint_;
    std::int64_t position_ = HeadSize;
    std::unique_ptr<PckFileWriteStream> main_;
    std::unique_ptr<PckFileWriteStream> pkx_;
    bool split_ = false;
    bool committed_ = false;
    // Openings of the archive leave its files alone while this writer lives.
    std::unique_ptr<PckSaveInProgress> running_;
};

}  // namespace Quenda::Data::Pck
