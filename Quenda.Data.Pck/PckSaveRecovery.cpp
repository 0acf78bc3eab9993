/*
 * Brings an archive back to one whole state from what an interrupted save left on disk. Settle
 * holds gSavesMutex and skips a main file that a live PckSaveInProgress has counted in gSaves;
 * SettleBeforeSwap goes straight to the shared SettleFiles. That undoes an append from its
 * checksummed record, then finishes or reverts a swap by looking at which names exist, and last
 * clears temporaries. PckAppendUndo writes, reads and replays the record. Renames are followed by
 * a folder sync, since the order of names on disk is what the next settling reads.
 */
#include "PckSaveRecovery.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "PckArchiveReader.h"
#include "PckErrors.h"
#include "PckFileHandle.h"
#include "PckStreams.h"

namespace Quenda::Data::Pck {
namespace {

// Must stay 8 bytes long: Load steps over the magic with a fixed offset of 8.
constexpr std::string_view kUndoMagic = "PCKUNDO1";

// A failed lookup counts as absent, because the error_code form does not throw.
bool Exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// Best effort: neither a missing file nor a failed removal is reported.
void RemoveIfExists(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::remove(path, error);
}

bool IsHex32(std::string_view text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "<prefix><32 hex><suffix>"
bool MatchesRandomName(std::string_view name, std::string_view prefix, std::string_view suffix) {
    // The length test comes first: it keeps the prefix and suffix from overlapping and the substr
    // within the name.
    return name.size() == prefix.size() + 32 + suffix.size() && name.starts_with(prefix) &&
           name.ends_with(suffix) && IsHex32(name.substr(prefix.size(), 32));
}

// Lowest byte first, so 0x0102 is stored as 02 01 followed by six zero bytes.
void PutU64(Bytes& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

void PutU32(Bytes& out, std::uint32_t value) {
    std::uint8_t bytes[4];
    WriteU32(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
}

// Main files with a save running in this process. An opening settles under the same lock, so
// that no save starts while it looks at the files.
std::recursive_mutex gSavesMutex;
// A count and not a flag, since two markers for the same file may be alive at once.
std::unordered_map<std::string, int> gSaves;

// Makes different spellings of one path share a key: "a/../x.pck" and "x.pck" meet. The work is on
// the text alone, so symbolic links are not resolved.
std::string SaveKey(const std::filesystem::path& mainPath) {
    return std::filesystem::absolute(mainPath).lexically_normal().string();
}

std::mutex gObserverMutex;
PckSaveSteps::Observer gObserver;

}  // namespace

void SyncFolder(const std::filesystem::path& folder) {
    // The parent path of a bare file name is empty and stands for the current folder.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        ThrowFileError(folder, errno, "open");
    }
    const int result = ::fsync(fd);
    // Kept before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (result != 0) {
        ThrowFileError(folder, error, "flush");
    }
}

std::string RandomHex32() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        throw PckError(PckErrorKind::Cryptographic, "The random generator failed.");
    }
    std::string text;
    for (const unsigned char b : bytes) {
        // Two digits per byte, with a leading zero (0x0A gives "0a"), so the text has the 32
        // characters that IsHex32 demands.
        text += fmt::format("{:02x}", b);
    }
    return text;
}

std::filesystem::path PckSaveRecovery::MainBackupPath(const std::filesystem::path& mainPath) {
    return mainPath.string() + ".bak";
}

std::filesystem::path PckSaveRecovery::PkxBackupPath(const std::filesystem::path& mainPath) {
    return PckPathUtils::GetPkxPath(mainPath).string() + ".bak";
}

std::filesystem::path PckSaveRecovery::AppendUndoPath(const std::filesystem::path& mainPath) {
    return mainPath.string() + ".append.bak";
}

bool PckSaveRecovery::IsTemporaryOf(const std::filesystem::path& mainPath,
                                    const std::filesystem::path& candidate) {
    const std::string name = candidate.filename().string();
    const std::string mainName = mainPath.filename().string();
    const std::string stem = mainPath.stem().string() + ".";
    const std::string extension = mainPath.extension().string();
    // The overflow extension comes from running a dummy name through GetPkxPath, so it follows
    // that mapping. For "data.pck" the accepted names are "data.<32 hex>.tmp.pck", the same with
    // the overflow extension, and "data.pck.append.bak.<32 hex>.tmp", which PckAppendUndo::Save
    // creates.
    const std::string pkxExtension =
        PckPathUtils::GetPkxPath(std::filesystem::path("t" + extension)).extension().string();
    return MatchesRandomName(name, stem, ".tmp" + extension) ||
           MatchesRandomName(name, stem, ".tmp" + pkxExtension) ||
           MatchesRandomName(name, mainName + ".append.bak.", ".tmp");
}

// Waits while Settle on another thread holds the lock, so the save is counted only after that
// settling has ended.
PckSaveInProgress::PckSaveInProgress(const std::filesystem::path& mainPath) : key_(SaveKey(mainPath)) {
    std::lock_guard lock(gSavesMutex);
    ++gSaves[key_];
}

PckSaveInProgress::~PckSaveInProgress() {
    std::lock_guard lock(gSavesMutex);
    // The entry has to go at zero: Settle asks only whether the key is present, so a zero left
    // behind would block settling for the rest of the process.
    if (--gSaves[key_] == 0) {
        gSaves.erase(key_);
    }
}

void PckSaveRecovery::Settle(const std::filesystem::path& path) {
    std::lock_guard lock(gSavesMutex);
    if (!gSaves.contains(SaveKey(path))) {
        SettleFiles(path, true);
    }
}

// Does not consult gSaves, because the calling save's own marker would turn the settling into a
// no-op.
void PckSaveRecovery::SettleBeforeSwap(const std::filesystem::path& path) {
    SettleFiles(path, false);
}

void PckSaveRecovery::SettleFiles(const std::filesystem::path& path, bool removeTemporaries) {
    const auto mainPath = std::filesystem::absolute(path);
    const auto folder = mainPath.parent_path();
    const auto pkxPath = PckPathUtils::GetPkxPath(mainPath);
    bool changed = false;

    // An append cut short: its record holds every byte it overwrote and the lengths it grew.
    if (Exists(AppendUndoPath(mainPath))) {
        // Apply comes before Remove. If the process stops between them, the record is still there
        // and the next settling replays it with the same result, as it writes fixed bytes at fixed
        // offsets and sets fixed lengths.
        if (const auto undo = PckAppendUndo::Load(mainPath)) {
            undo->Apply(mainPath);
        }
        PckAppendUndo::Remove(mainPath);
    }

    // A swap cut short. The live .pkx goes to its backup before the live main file, the new
    // .pkx comes before the new main file, and the backups go .pkx first, so the names tell
    // how far it got. Putting the old files back (here and in a failed swap), the main file
    // returns before its .pkx: while the main file's backup is there, a .pkx beside it is
    // never the old one.
    const auto mainBackup = MainBackupPath(mainPath);
    const auto pkxBackup = PkxBackupPath(mainPath);
    const bool mainLive = Exists(mainPath);
    if (!mainLive && Exists(mainBackup)) {
        // The new main file never arrived: the old archive comes back whole.
        if (std::filesystem::remove(pkxPath)) {
            SyncFolder(folder);
        }
        // Stopping right after this rename leaves a live main file with only the .pkx backup,
        // which the last branch below completes by renaming that backup.
        std::filesystem::rename(mainBackup, mainPath);
        SyncFolder(folder);
        PckSaveSteps::Reach("settle-main-restored");
        if (Exists(pkxBackup)) {
            std::filesystem::rename(pkxBackup, pkxPath);
            SyncFolder(folder);
            PckSaveSteps::Reach("settle-pkx-restored");
        }
        changed = true;
    } else if (mainLive && Exists(mainBackup)) {
        // The new archive is in place; only its backups were left.
        RemoveIfExists(pkxBackup);
        // The main backup goes last. If it went first and the process stopped, a new archive
        // without a .pkx would look like the last branch's case, and the old .pkx would be put
        // beside the new main file.
        RemoveIfExists(mainBackup);
        changed = true;
    } else if (mainLive && Exists(pkxBackup)) {
        // Stopped after the old .pkx was set aside and before the old main file was.
        if (!Exists(pkxPath)) {
            std::filesystem::rename(pkxBackup, pkxPath);
        } else {
            // With no main backup, the live .pkx belongs to the live main file, so the set-aside
            // copy is dropped.
            RemoveIfExists(pkxBackup);
        }
        changed = true;
    }

    std::error_code error;
    // An error while listing ends the loop without throwing. With removeTemporaries false, the
    // condition fails before the first entry.
    for (std::filesystem::directory_iterator it(folder.empty() ? "." : folder, error), end;
         removeTemporaries && !error && it != end; it.increment(error)) {
        if (IsTemporaryOf(mainPath, it->path())) {
            RemoveIfExists(it->path());
            changed = true;
        }
    }
    if (changed) {
        SyncFolder(folder);
    }
}

void PckAppendUndo::Save(const std::filesystem::path& mainPath) const {
    // Layout: magic 8, main length 8, flag 1, .pkx length 8, region count 4; then offset 8, length
    // 4 and data for each region; then a CRC of 4 over all before it. One region of 10 bytes gives
    // 29 + 12 + 10 + 4 = 55 bytes.
    Bytes record(kUndoMagic.begin(), kUndoMagic.end());
    PutU64(record, MainLength);
    record.push_back(HasPkx ? 1 : 0);
    PutU64(record, PkxLength);
    PutU32(record, static_cast<std::uint32_t>(Regions.size()));
    for (const auto& region : Regions) {
        PutU64(record, region.Offset);
        PutU32(record, CheckedU32(static_cast<std::uint64_t>(region.Data.size())));
        record.insert(record.end(), region.Data.begin(), region.Data.end());
    }
    PutU32(record, Crc32(record));
    const auto target = PckSaveRecovery::AppendUndoPath(mainPath);
    // Placed in the target's folder so that the rename swaps in a complete record in one step. The
    // name fits IsTemporaryOf, so a later Settle clears it if the process dies here.
    const std::filesystem::path temporary = target.string() + "." + RandomHex32() + ".tmp";
    try {
        PckFileHandle file(temporary, PckFileHandle::Mode::CreateNew);
        file.WriteAt(0, record);
        file.Sync();
        file.Close();
        std::filesystem::rename(temporary, target);
        SyncFolder(target.parent_path());
    } catch (...) {
        RemoveIfExists(temporary);
        throw;
    }
}

std::optional<PckAppendUndo> PckAppendUndo::Load(const std::filesystem::path& mainPath) {
    Bytes record;
    try {
        PckFileHandle file(PckSaveRecovery::AppendUndoPath(mainPath));
        const std::uint64_t length = file.Length();
        // The record holds an index region and a head; anything this long is not ours.
        if (length > (1ull << 31)) {
            return std::nullopt;
        }
        record.resize(length);
        if (file.ReadAt(0, record) != record.size()) {
            return std::nullopt;
        }
    } catch (const PckError&) {
        return std::nullopt;
    }
    constexpr std::size_t fixed = 8 + 8 + 1 + 8 + 4;
    // The size test guards the reads after it: the smallest record, without regions, is 29 + 4 =
    // 33 bytes.
    if (record.size() < fixed + 4 || !std::equal(kUndoMagic.begin(), kUndoMagic.end(), record.begin()) ||
        ReadU32(record.data() + record.size() - 4) !=
            Crc32(std::span<const std::uint8_t>(record).first(record.size() - 4))) {
        return std::nullopt;
    }
    PckAppendUndo undo;
    const std::uint8_t* p = record.data() + 8;
    // Stops short of the CRC, so no region can take in its bytes.
    const std::uint8_t* end = record.data() + record.size() - 4;
    undo.MainLength = ReadU64(p);
    undo.HasPkx = p[8] != 0;
    undo.PkxLength = ReadU64(p + 9);
    const std::uint32_t count = ReadU32(p + 17);
    p += 21;
    // The count is not used to reserve memory. Each turn needs 12 more bytes of record, so a wrong
    // count runs out of data and yields none.
    for (std::uint32_t i = 0; i < count; ++i) {
        if (end - p < 12) {
            return std::nullopt;
        }
        Region region;
        region.Offset = ReadU64(p);
        const std::uint32_t length = ReadU32(p + 8);
        p += 12;
        // Compares with the bytes left instead of advancing p first, which could carry the pointer
        // past the buffer.
        if (static_cast<std::uint64_t>(end - p) < length) {
            return std::nullopt;
        }
        region.Data.assign(p, p + length);
        p += length;
        undo.Regions.push_back(std::move(region));
    }
    return undo;
}

void PckAppendUndo::Apply(const std::filesystem::path& mainPath) const {
    {
        PckFileHandle main(mainPath);
        for (const auto& region : Regions) {
            main.WriteAt(region.Offset, region.Data);
        }
        // Cuts off what the append added past the old end, once the overwritten bytes are back.
        main.SetLength(MainLength);
        main.Sync();
    }
    const auto pkxPath = PckPathUtils::GetPkxPath(mainPath);
    if (HasPkx && Exists(pkxPath)) {
        PckFileHandle pkx(pkxPath);
        pkx.SetLength(PkxLength);
        pkx.Sync();
    }
}

void PckAppendUndo::Remove(const std::filesystem::path& mainPath) {
    const auto path = PckSaveRecovery::AppendUndoPath(mainPath);
    std::error_code error;
    // An absent record makes remove return false with no error set, and that passes.
    if (!std::filesystem::remove(path, error) && error) {
        ThrowFileError(path, error.value(), "remove");
    }
    // Makes the removal last: if the record came back after a power loss, the next settling would
    // undo a completed append.
    SyncFolder(std::filesystem::absolute(mainPath).parent_path());
}

void PckSaveSteps::SetObserver(Observer observer) {
    std::lock_guard lock(gObserverMutex);
    gObserver = std::move(observer);
}

void PckSaveSteps::Reach(std::string_view step) {
    Observer observer;
    {
        std::lock_guard lock(gObserverMutex);
        // Called from a copy and outside the lock, so an observer may itself call SetObserver or
        // Reach without deadlock, and one replaced meanwhile stays alive until its call returns.
        observer = gObserver;
    }
    if (observer) {
        observer(step);
    }
}

}  // namespace Quenda::Data::Pck
