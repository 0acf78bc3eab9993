#pragma once
// Writing archives: the whole-archive writer with validation, and the record writers, key
// table, compression and encryption that the save engines use directly.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "PckArchiveReader.h"
#include "PckFormat.h"
#include "PckMultipartTempWriter.h"
#include "PckRecordWriter.h"

namespace Quenda::Data::Pck {

// How a new archive is made (the archive service's creation).
struct PckArchiveCreateOptions {
    std::string Description = std::string(DefaultDescription);
    std::optional<Bytes> ContentKey;
    int AlgorithmId = 0;
    std::uint32_t Version = Pck::Version;
    bool Encrypt = false;
};

// How a whole-archive write runs (the output does not depend on it).
struct PckWriteOptions {
    PckTempWriterOptions TempWriter;
    // Threads that compress new entries and check the result; 0 takes the processor count.
    unsigned Threads = 0;
};

class PckWriter {
public:
    struct RewriteEntryPlan {
        std::string InnerPath;
        std::optional<PckFileEntry> SourceEntry;
        // Shared so that a plan and its validation hold one copy of large content.
        std::shared_ptr<const Bytes> NewContent;
    };
    struct FileEntryRecord {
        std::string InnerPath;
        std::uint32_t Offset = 0;
        std::uint32_t Size = 0;
        std::uint32_t StoredSize = 0;
    };
    struct ValidationExpectation {
        std::string InnerPath;
        std::shared_ptr<const Bytes> ExpectedContent;
        bool ShouldExist = true;
    };

    // Key values of an algorithm id; fails as not supported for ids whose keys are unknown.
    static PckKeys GetKeys(int algorithmId);

    static void RewriteNewArchive(const std::filesystem::path& path,
                                  std::vector<std::pair<std::string, Bytes>> entries, int algorithmId = 0,
                                  std::string_view description = DefaultDescription,
                                  const PckWriteOptions& options = {});

    static void WriteArchive(const std::filesystem::path& targetPath, const PckArchiveInfo* source,
                             const std::vector<RewriteEntryPlan>& plans, const PckKeys& keys,
                             std::uint32_t version, std::string_view description, bool encrypt,
                             const std::optional<Bytes>& aesKey,
                             const std::vector<ValidationExpectation>& expectations,
                             const PckWriteOptions& options = {});

    static void WriteEntryTable(PckRecordWriter& output, const std::vector<FileEntryRecord>& records,
                                const PckKeys& keys);
    static void WriteAesTable(PckRecordWriter& output, std::span<const PckFileEntryAes> records);
    static std::array<std::uint8_t, TrailerSize> BuildTrailer(const PckKeys& keys, std::uint32_t version,
                                                              std::uint32_t entryTableOffset, bool encrypt,
                                                              std::string_view description,
                                                              std::uint32_t fileCount);
    static Bytes Compress(std::span<const std::uint8_t> content) { return CompressZlib(content); }
    static std::uint32_t Adler32(std::span<const std::uint8_t> bytes) { return Pck::Adler32(bytes); }
    static std::pair<Bytes, PckFileEntryAes> EncryptEntry(std::span<const std::uint8_t> key,
                                                          std::span<const std::uint8_t> stored);
    static int DetectAlgorithmId(const std::filesystem::path& path);
    static void ValidateAfterSave(const std::filesystem::path& path, std::size_t expectedCount,
                                  const std::vector<ValidationExpectation>& expectations,
                                  const std::optional<Bytes>& aesKey, unsigned threads = 0);
    static PckTempWriterOptions DefaultTempWriterOptions() { return {}; }
};

}  // namespace Quenda::Data::Pck
