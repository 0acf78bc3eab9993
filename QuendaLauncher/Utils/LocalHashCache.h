#pragma once
// The persistent digest cache of a game installation ("local_hashes_sha256.db"): the SHA-256 of
// each file together with the size and last-write stamp it had when it was hashed, so a later
// check takes the digest from here while the file is unchanged. Containers keep digests of
// their inner files here too, under keys of their own; the cache knows nothing of key meanings.
//
// Lookups and stores come from many hashing threads at once; saves are serialised and may run
// while stores go on.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace QuendaLauncher {

class LocalHashCache {
public:
    static constexpr std::string_view FileName = "local_hashes_sha256.db";

    struct CacheEntry {
        std::string Hash;
        std::int64_t Size = 0;
        std::int64_t Stamp = 0;

        friend bool operator==(const CacheEntry&, const CacheEntry&) = default;
        // "CacheEntry { Hash = …, Size = …, Stamp = … }"
        std::string ToString() const;
    };

    LocalHashCache();
    ~LocalHashCache();
    LocalHashCache(const LocalHashCache&) = delete;
    LocalHashCache& operator=(const LocalHashCache&) = delete;

    // The cache stored in the file; an empty cache when the file is missing, unreadable, of
    // another format or version, or cut short. Never fails.
    static std::unique_ptr<LocalHashCache> Load(const std::filesystem::path& file);

    // Writes every entry to file + ".tmp", flushes it, moves it over the file and flushes the
    // folder (created when missing). Failures reach the caller; the previous file then stays.
    // Writes nothing when the file is still the one this cache last loaded whole or saved, and
    // no entry has changed since.
    void Save(const std::filesystem::path& file) const;
    // Whether a save to the file would write nothing (see Save): the file holds this cache.
    bool IsSavedIn(const std::filesystem::path& file) const;

    // The digest of a file below the game folder, when its current size and stamp are the stored
    // ones. Any failure to look at the file gives nothing.
    std::optional<std::string> TryGet(const std::filesystem::path& fullPath,
                                      const std::filesystem::path& gameFolder) const;
    // The digest under the key, when size and stamp are the stored ones.
    std::optional<std::string> TryGet(std::string_view key, std::int64_t size, std::int64_t stamp) const;

    // Stores the digest with the file's current size and stamp; does nothing when the file
    // cannot be looked at.
    void Set(const std::filesystem::path& fullPath, const std::filesystem::path& gameFolder,
             std::string digest);
    void Set(std::string_view key, std::string digest, std::int64_t size, std::int64_t stamp);

    std::size_t Count() const;

    // The key of a file: its path relative to the game folder (folder names compared without
    // regard to case), with "/" separators.
    static std::string RelativeKey(const std::filesystem::path& fullPath,
                                   const std::filesystem::path& gameFolder);

    // A file's last-write time in UTC as 100-nanosecond ticks since 0001-01-01, or nothing when
    // the file cannot be looked at.
    static std::optional<std::int64_t> LastWriteTicks(const std::filesystem::path& file);

private:
    static constexpr std::size_t ShardCount = 32;

    struct Stored {
        std::string Key;  // as first stored
        CacheEntry Entry;
    };
    struct Shard {
        mutable std::mutex Mutex;
        std::unordered_map<std::string, Stored> Map;  // by the upper-cased key
    };

    // A file as this cache last read or wrote it whole, and the entries' changes at that time.
    struct InSync {
        std::filesystem::path File;
        std::uint64_t Device = 0;
        std::uint64_t Inode = 0;
        std::int64_t Size = 0;
        std::int64_t ModifiedNanoseconds = 0;
        std::uint64_t Changes = 0;

        friend bool operator==(const InSync&, const InSync&) = default;
    };

    Shard& ShardOf(const std::string& folded) const;
    void Put(std::string_view key, CacheEntry entry);
    // The file as it is now, with the given count of changes; none when it cannot be looked at.
    static std::optional<InSync> StateOf(const std::filesystem::path& file, std::uint64_t changes);
    // Whether the file is the one of inSync_ and no entry changed since.
    bool StillInSync(const std::filesystem::path& file) const;
    void MarkInSync(const std::filesystem::path& file, std::uint64_t changes) const;

    mutable std::array<Shard, ShardCount> shards_;
    // Counts stores that changed an entry.
    std::atomic<std::uint64_t> changes_{0};
    mutable std::mutex saveMutex_;
    mutable std::optional<InSync> inSync_;  // under saveMutex_
};

}  // namespace QuendaLauncher
