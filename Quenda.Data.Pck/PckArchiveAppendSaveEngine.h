#pragma once
// The append save: new and replaced entries' stored bytes go after the data already present, a
// new index and trailer are written, and the head is changed last; unchanged entries stay where
// they are. It declines (writes nothing, says why) when the archive cannot take the append and
// the caller then makes a full save.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "PckMutableArchive.h"

namespace Quenda::Data::Pck {

// What an append save did: appended, or declined with the reason and nothing written.
struct PckAppendResult {
    bool Appended = false;
    std::string DeclineReason;  // empty when appended

    static PckAppendResult Done() { return PckAppendResult{true, {}}; }
    static PckAppendResult Declined(std::string reason) { return PckAppendResult{false, std::move(reason)}; }
    explicit operator bool() const { return Appended; }
};

// New content an append may hold in memory (content and stored bytes together); past it the
// append declines and the caller rewrites the archive, which holds one entry at a time.
inline constexpr std::uint64_t DefaultAppendMemoryLimit = 256ull << 20;

class PckArchiveAppendSaveEngine {
public:
    struct PreparedPendingData {
        Bytes Data;    // empty when StoredIsCheckedStream
        Bytes Stored;  // empty when the content is stored as it is
        bool StoredIsData = false;
        // Stored is the caller's zlib stream, which the caller checked to inflate to exactly
        // DataLength bytes of the content; the content is not held, and the check of what was
        // written compares the stored bytes instead.
        bool StoredIsCheckedStream = false;
        std::uint32_t DataLength = 0;
        std::uint32_t StoredLength = 0;
        std::optional<PckFileEntryAes> Aes;

        std::span<const std::uint8_t> StoredBytes() const { return StoredIsData ? Data : Stored; }
    };
    struct AppendWritePlan {
        PckFileEntry Entry;
        const PreparedPendingData* Prepared = nullptr;
        bool IsNew = false;
    };
    struct ValidationExpectation {
        std::string Path;
        const Bytes* Data = nullptr;
        bool ShouldExist = true;
        // Instead of Data: the entry's stored bytes as written, and its content length.
        const Bytes* Stored = nullptr;
        std::uint32_t Size = 0;
    };
    // Prepared content by folded normalised path, in the order it was fetched.
    using PreparedMap = std::vector<std::pair<std::string, PreparedPendingData>>;

    // memoryLimit bounds the new content held at once (see DefaultAppendMemoryLimit).
    static PckAppendResult TrySave(PckMutableArchive& archive, const PckPathSet& modified,
                                   const PckPendingDataProvider& provider,
                                   const std::optional<std::filesystem::path>& outputPath,
                                   const PckSaveProgressSink& progress, std::stop_token token,
                                   std::uint64_t memoryLimit = DefaultAppendMemoryLimit);

    static std::vector<ValidationExpectation> BuildExpectations(const PckMutableArchive& archive,
                                                                const std::vector<PckFileEntry>& working,
                                                                const PreparedMap& prepared);
    // Reads the written archive back and checks it; returns what it read.
    static PckArchiveInfo Validate(const std::filesystem::path& path, std::size_t expectedCount,
                                   const std::vector<ValidationExpectation>& expectations,
                                   const std::optional<Bytes>& fallbackKey,
                                   const PckContentKeyProvider& keys);
    static std::array<std::uint8_t, HeadSize> BuildHead(std::uint32_t packageSize);
    static PckFileEntry CloneEntry(const PckFileEntry& entry) { return entry.Clone(); }
};

}  // namespace Quenda::Data::Pck
