#pragma once
// Reading archives: the index of an archive (PckArchiveInfo), the stored bytes and the content
// of single entries, and the stored-data reader that bulk copies use.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PckFormat.h"
#include "PckStreams.h"

namespace Quenda::Data::Pck {

// One entry of an archive's index.
struct PckFileEntry {
    std::string Path;                                   // UTF-8, decoded from GBK up to the first NUL
    std::optional<Bytes> RawName;                       // 64-bit variant only
    std::optional<std::array<std::uint8_t, 12>> Extra;  // 64-bit variant only
    std::uint64_t Offset64 = 0;
    std::uint32_t Offset = 0;
    std::uint32_t Size = 0;
    std::uint32_t CompressedSize = 0;
    std::int32_t Index = 0;

    bool IsCompressed() const { return CompressedSize != 0 && CompressedSize < Size; }
    std::uint32_t StoredLength() const { return IsCompressed() ? CompressedSize : Size; }
    // The copy the archive library makes: path, offset, sizes and index.
    PckFileEntry Clone() const;
};

// The opened index of an archive.
struct PckArchiveInfo {
    std::filesystem::path Path;
    std::string Description;
    std::vector<PckFileEntry> Entries;
    std::optional<std::vector<PckFileEntryAes>> AesRecords;
    std::optional<Bytes> ContentKey;
    std::uint64_t PackageLength = 0;
    std::uint32_t FileCount = 0;
    std::uint32_t Version = 0;
    std::int32_t AlgorithmId = 0;
    std::uint32_t EntryTableOffset = 0;
    std::uint32_t IndexEnd = 0;
    bool IsAesEncrypted = false;
    bool Is64BitOffsets = false;
};

// Gives the AES key of an archive, by the archive's path, or none.
using PckContentKeyProvider = std::function<std::optional<Bytes>(const std::filesystem::path&)>;

class PckPathUtils {
public:
    // "/" becomes "\", leading "\" removed.
    static std::string Normalize(std::string_view path);
    // name.pck → name.pkx; *.pck.new → *.pkx.new; *.pck.old → *.pkx.old.
    static std::filesystem::path GetPkxPath(const std::filesystem::path& path);
};

class PckArchiveReader {
public:
    static constexpr std::uint32_t OverflowLimit = Pck::OverflowLimit;
    // Entry tables longer than this per record, or with more entries than bytes allow, are
    // refused before anything is allocated for them.
    static constexpr std::uint32_t MaxRecordLength = 64 * 1024;

    static PckArchiveInfo Open(const std::filesystem::path& path, const PckContentKeyProvider& keys = {});
    static Bytes ReadStoredData(const std::filesystem::path& mainPath, const PckArchiveInfo& info,
                                const PckFileEntry& entry);
    // The same into a buffer the caller reuses across entries (grown, never shrunk); the result
    // is the first StoredLength bytes of it.
    static std::span<const std::uint8_t> ReadStoredData(const std::filesystem::path& mainPath,
                                                        const PckArchiveInfo& info, const PckFileEntry& entry,
                                                        Bytes& scratch);
    static Bytes DecodeStoredData(const PckArchiveInfo& info, const PckFileEntry& entry, Bytes stored);
    // The same into a buffer the caller reuses across entries; the result views `stored` or
    // `buffer`.
    static std::span<const std::uint8_t> DecodeStoredData(const PckArchiveInfo& info,
                                                          const PckFileEntry& entry,
                                                          std::span<const std::uint8_t> stored,
                                                          Bytes& buffer);
    // Stored bytes, then decoded.
    static Bytes ReadContent(const PckArchiveInfo& info, const PckFileEntry& entry) {
        return DecodeStoredData(info, entry, ReadStoredData(info.Path, info, entry));
    }
    static void EnsureWritable(const PckArchiveInfo& info);

private:
    static void ReadStoredDataInto(const std::filesystem::path& mainPath, const PckArchiveInfo& info,
                                   const PckFileEntry& entry,
                                   const std::function<std::span<std::uint8_t>(std::size_t)>& place);

public:
    static std::unique_ptr<PckReadStream> OpenPackageStream(const std::filesystem::path& path,
                                                            std::size_t bufferSize = 4096);
    static std::vector<std::filesystem::path> ListPackageParts(const std::filesystem::path& path);
};

// Keeps the main file and the .pkx of a source archive open while many entries are copied.
class PckStoredDataReader {
public:
    explicit PckStoredDataReader(const std::filesystem::path& mainPath);
    Bytes ReadStoredData(const PckFileEntry& entry);

private:
    std::unique_ptr<FileReadStream> main_;
    std::unique_ptr<FileReadStream> pkx_;
};

// AES-GCM decryption of stored bytes with the record's nonce and tag.
Bytes DecryptEntry(std::span<const std::uint8_t> key, const PckFileEntryAes& record,
                   std::span<const std::uint8_t> stored);

}  // namespace Quenda::Data::Pck
