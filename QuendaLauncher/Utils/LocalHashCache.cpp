/*
 * Keeps file digests in memory, spread over separately locked shards, and stores them as one
 * binary file. An entry is found by its upper-cased key and is handed out only when size and stamp
 * both match. Put is the single way in, for Load as well as for both Set methods, and counts real
 * changes. Save and IsSavedIn compare that count and the file's identity with those of the last
 * load or save, so an unchanged cache is not written again. Load and Save must agree byte for byte
 * on the header and the record layout.
 */
#include "QuendaLauncher/Utils/LocalHashCache.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "QuendaLauncher/Base/StoredTime.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/AtomicFile.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;

namespace {

constexpr char kMagic[4] = {'L', 'H', 'D', 'B'};
constexpr std::int32_t kVersion = 2;
constexpr std::size_t kHashWidth = 64;
// Four bytes of magic, four of version and four of record count. Save fills in the count at offset
// 8.
constexpr std::size_t kHeaderSize = 12;
// Key length, hash text, size and stamp: the least a record takes.
constexpr std::size_t kMinRecordSize = 2 + kHashWidth + 8 + 8;

// A short file or a bad field ends the load with an empty cache.
struct Truncated {};

// Walks forward through bytes that it does not own. The views returned by Take point into the same
// buffer, so that buffer must outlive both the reader and the views.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    std::string_view Take(std::size_t count) {
        // Written as a subtraction because offset_ never passes the size, whereas offset_ + count
        // could overflow.
        if (bytes_.size() - offset_ < count) {
            throw Truncated{};
        }
        const std::string_view part = bytes_.substr(offset_, count);
        offset_ += count;
        return part;
    }
    template <typename T>
    T Read() {
        T value{};
        const std::string_view raw = Take(sizeof(T));
        // Little-endian on every platform the launcher runs on.
        std::memcpy(&value, raw.data(), sizeof(T));
        return value;
    }

private:
    std::string_view bytes_;
    std::size_t offset_ = 0;
};

// The width written is that of T, so callers name the type explicitly. A plain 0 would otherwise
// leave the field's width to the type of the literal.
template <typename T>
void Append(std::string& out, T value) {
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    out.append(raw, sizeof(T));
}

bool IsValidUtf8(std::string_view text) {
    // The leading ASCII run is skipped byte by byte, so a pure ASCII key never reaches the
    // decoder.
    std::size_t ascii = 0;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) {
        ++ascii;
    }
    for (std::size_t i = ascii; i < text.size();) {
        const Utf8Char c = DecodeUtf8At(text, i);
        if (!c.Valid) {
            return false;
        }
        i += c.Length;
    }
    return true;
}

// One record at the end of out. The 64 hash characters are the hash padded with "0" on the
// right and cut to 64, ASCII only.
void AppendRecord(std::string& out, std::string_view key, std::string_view hash, std::int64_t size,
                  std::int64_t stamp) {
    // The key must be at most 65535 bytes long, which Save ensures: a length of 65536 would be
    // stored as 0 and shift every later record.
    const auto keyLength = static_cast<std::uint16_t>(key.size());
    const std::size_t at = out.size();
    // Grows the string once and fills the gap through a pointer. A 10-byte key takes 82 + 10 = 92
    // bytes.
    out.resize(at + kMinRecordSize + key.size());
    char* p = out.data() + at;
    std::memcpy(p, &keyLength, sizeof keyLength);
    p += sizeof keyLength;
    std::memcpy(p, key.data(), key.size());
    p += key.size();
    const std::size_t count = std::min(hash.size(), kHashWidth);
    for (std::size_t i = 0; i < count; ++i) {
        const auto c = static_cast<unsigned char>(hash[i]);
        p[i] = c < 0x80 ? static_cast<char>(c) : '?';
    }
    std::fill(p + count, p + kHashWidth, '0');
    p += kHashWidth;
    std::memcpy(p, &size, sizeof size);
    std::memcpy(p + sizeof size, &stamp, sizeof stamp);
}

bool SameName(const fs::path& a, const fs::path& b) {
    return ToUpperInvariant(a.string()) == ToUpperInvariant(b.string());
}

std::int64_t LastWriteTicksOf(const struct stat& info) {
    return StoredTicksOf(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

struct FileFacts {
    std::string Key;
    std::int64_t Size = 0;
    std::int64_t Stamp = 0;
};

// Any failure gives nothing, including an exception from building the key, so a file that cannot
// be examined is simply one without a cached digest. stat follows links, so a link to a regular
// file has the facts of its target.
std::optional<FileFacts> FactsOf(const fs::path& fullPath, const fs::path& gameFolder) {
    try {
        struct stat info {};
        if (::stat(fullPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            return std::nullopt;
        }
        return FileFacts{LocalHashCache::RelativeKey(fullPath, gameFolder),
                         static_cast<std::int64_t>(info.st_size), LastWriteTicksOf(info)};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::string LocalHashCache::CacheEntry::ToString() const {
    return fmt::format("CacheEntry {{ Hash = {}, Size = {}, Stamp = {} }}", Hash, Size, Stamp);
}

LocalHashCache::LocalHashCache() = default;
LocalHashCache::~LocalHashCache() = default;

// Expects the key already upper-cased. An unfolded key could land in another shard, where the
// entry would not be found.
LocalHashCache::Shard& LocalHashCache::ShardOf(const std::string& folded) const {
    return shards_[std::hash<std::string>{}(folded) % ShardCount];
}

// The first spelling of a key is kept. Storing "Data/a.pak" and then "data/A.PAK" leaves one entry
// that has the newer digest but is still written to disk as "Data/a.pak".
void LocalHashCache::Put(std::string_view key, CacheEntry entry) {
    std::string folded = ToUpperInvariant(key);
    Shard& shard = ShardOf(folded);
    std::lock_guard lock(shard.Mutex);
    auto [it, inserted] = shard.Map.try_emplace(std::move(folded));
    if (inserted) {
        it->second.Key = std::string(key);
    } else if (it->second.Entry == entry) {
        return;
    }
    it->second.Entry = std::move(entry);
    ++changes_;
}

std::optional<LocalHashCache::InSync> LocalHashCache::StateOf(const fs::path& file, std::uint64_t changes) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return std::nullopt;
    }
    // Device and inode reveal a file that was replaced by another of the same size and time.
    // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005.
    return InSync{file,
                  static_cast<std::uint64_t>(info.st_dev),
                  static_cast<std::uint64_t>(info.st_ino),
                  static_cast<std::int64_t>(info.st_size),
                  static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                  changes};
}

bool LocalHashCache::StillInSync(const fs::path& file) const {
    // The first test is needed because two empty optionals compare equal: without it, a cache
    // never saved and a file that does not exist would count as in sync. Save and IsSavedIn hold
    // saveMutex_ around this call.
    return inSync_ && inSync_ == StateOf(file, changes_);
}

void LocalHashCache::MarkInSync(const fs::path& file, std::uint64_t changes) const {
    inSync_ = StateOf(file, changes);
}

// Fills a new cache that no other thread can see yet, which is why inSync_ is touched here without
// saveMutex_. Each early exit returns a newly made cache or one still empty, so a half-read file
// never leaves some of its entries behind.
std::unique_ptr<LocalHashCache> LocalHashCache::Load(const fs::path& file) {
    auto cache = std::make_unique<LocalHashCache>();
    try {
        std::error_code error;
        const auto size = fs::file_size(file, error);
        if (error) {
            return cache;
        }
        // Taken before the read: a file replaced meanwhile is written anew by the next save.
        cache->MarkInSync(file, 0);
        const std::string bytes = Platform::ReadFile(file, size);
        Reader reader(bytes);
        // The order of the two tests matters, because each read moves the reader on: the magic
        // comes first and the version follows it.
        if (reader.Take(4) != std::string_view(kMagic, 4) || reader.Read<std::int32_t>() != kVersion) {
            return std::make_unique<LocalHashCache>();
        }
        const auto count = reader.Read<std::uint32_t>();
        // The count comes from the file; the file's size bounds what it can really hold.
        if (count > (bytes.size() - kHeaderSize) / kMinRecordSize) {
            return std::make_unique<LocalHashCache>();
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto keyLength = reader.Read<std::uint16_t>();
            const std::string_view key = reader.Take(keyLength);
            if (!IsValidUtf8(key)) {
                throw Truncated{};
            }
            CacheEntry entry;
            entry.Hash = std::string(reader.Take(kHashWidth));
            entry.Size = reader.Read<std::int64_t>();
            entry.Stamp = reader.Read<std::int64_t>();
            cache->Put(key, std::move(entry));
        }
        // The stores above raised the change counter from 0, so the recorded state is brought up
        // to it. Otherwise the first Save after a load would write the same data again.
        if (cache->inSync_) {
            cache->inSync_->Changes = cache->changes_;
        }
        return cache;
    } catch (...) {
        // A cache that cannot be read costs only a fresh hashing.
        return std::make_unique<LocalHashCache>();
    }
}

void LocalHashCache::Save(const fs::path& file) const {
    std::lock_guard saving(saveMutex_);
    // Read before any record is collected. If the counter is 7 here and a store raises it to 8
    // during the writing, the file is marked with 7, so the next Save sees a difference and writes
    // again.
    const std::uint64_t changes = changes_;
    if (StillInSync(file)) {
        return;
    }
    if (file.has_parent_path()) {
        Platform::CreateDirectories(file.parent_path());
    }
    // The count goes in once the records are written, so that it counts exactly them. Keys too
    // long for the record's length field are left out of the file.
    const std::size_t entries = Count();
    std::string out;
    // Only an estimate: one eighth more entries than counted, for stores made meanwhile, and 64
    // bytes per key. 800 entries reserve 12 + 900 * 146 = 131412 bytes, and the string still grows
    // when that is too little.
    out.reserve(kHeaderSize + (entries + entries / 8) * (kMinRecordSize + 64));
    out.append(kMagic, 4);
    Append<std::int32_t>(out, kVersion);
    Append<std::int32_t>(out, 0);
    std::int32_t written = 0;
    for (const Shard& shard : shards_) {
        // One shard is locked at a time, so stores into the others go on. The file is therefore
        // not a snapshot of a single moment across all shards.
        std::lock_guard lock(shard.Mutex);
        for (const auto& [folded, stored] : shard.Map) {
            if (stored.Key.size() > std::numeric_limits<std::uint16_t>::max()) {
                continue;
            }
            AppendRecord(out, stored.Key, stored.Entry.Hash, stored.Entry.Size, stored.Entry.Stamp);
            ++written;
        }
    }
    std::memcpy(out.data() + 8, &written, sizeof written);
    fs::path temporary = file;
    temporary += ".tmp";
    // A temporary file left by a save that was stopped is simply written anew.
    Platform::RemoveFile(temporary);
    WriteFileAtomically(file, out, temporary);
    // Reached only when the write did not throw, so a failed save is not recorded as done.
    MarkInSync(file, changes);
}

// Takes the save lock, so it waits for a running save and then judges the finished file.
bool LocalHashCache::IsSavedIn(const fs::path& file) const {
    std::lock_guard saving(saveMutex_);
    return StillInSync(file);
}

std::optional<std::string> LocalHashCache::TryGet(const fs::path& fullPath,
                                                  const fs::path& gameFolder) const {
    const auto facts = FactsOf(fullPath, gameFolder);
    if (!facts) {
        return std::nullopt;
    }
    return TryGet(facts->Key, facts->Size, facts->Stamp);
}

std::optional<std::string> LocalHashCache::TryGet(std::string_view key, std::int64_t size,
                                                  std::int64_t stamp) const {
    const std::string folded = ToUpperInvariant(key);
    const Shard& shard = ShardOf(folded);
    std::lock_guard lock(shard.Mutex);
    const auto it = shard.Map.find(folded);
    // An entry with another size or stamp is left in place. It gives nothing until a new store
    // under the same key replaces it.
    if (it == shard.Map.end() || it->second.Entry.Size != size || it->second.Entry.Stamp != stamp) {
        return std::nullopt;
    }
    return it->second.Entry.Hash;
}

void LocalHashCache::Set(const fs::path& fullPath, const fs::path& gameFolder, std::string digest) {
    const auto facts = FactsOf(fullPath, gameFolder);
    if (facts) {
        Put(facts->Key, CacheEntry{std::move(digest), facts->Size, facts->Stamp});
    }
}

void LocalHashCache::Set(std::string_view key, std::string digest, std::int64_t size, std::int64_t stamp) {
    Put(key, CacheEntry{std::move(digest), size, stamp});
}

// Shards are counted one after another, so the sum is approximate while other threads are storing.
std::size_t LocalHashCache::Count() const {
    std::size_t count = 0;
    for (const Shard& shard : shards_) {
        std::lock_guard lock(shard.Mutex);
        count += shard.Map.size();
    }
    return count;
}

// Skips the leading parts that both paths share, adds ".." for each folder part left over and then
// the rest of the file's path. With the folder "/games/q", the file "/games/q/data/a.pak" gives
// "data/a.pak" and "/games/x/a.pak" gives "../x/a.pak".
std::string LocalHashCache::RelativeKey(const fs::path& fullPath, const fs::path& gameFolder) {
    const fs::path file = fs::absolute(fullPath).lexically_normal();
    const fs::path folder = fs::absolute(gameFolder).lexically_normal();
    auto f = file.begin();
    auto g = folder.begin();
    while (f != file.end() && g != folder.end() && SameName(*f, *g)) {
        ++f;
        ++g;
    }
    std::string key;
    const auto add = [&key](std::string_view part) {
        if (part.empty()) {
            return;  // the empty last part of a folder path written with a trailing separator
        }
        if (!key.empty()) {
            key += '/';
        }
        key += part;
    };
    for (; g != folder.end(); ++g) {
        if (!g->empty()) {
            add("..");
        }
    }
    for (; f != file.end(); ++f) {
        add(f->string());
    }
    std::replace(key.begin(), key.end(), '\\', '/');
    return key;
}

// Uses the same conversion as the path-based Set and TryGet, so a stamp taken here can be compared
// with the ones they store.
std::optional<std::int64_t> LocalHashCache::LastWriteTicks(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return LastWriteTicksOf(info);
}

}  // namespace QuendaLauncher
