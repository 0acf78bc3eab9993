#pragma once
// What a save leaves behind when its process stops midway, and how the next user of the archive
// settles it: a swap cut short is finished or undone from its backups, an append cut short is
// undone from its undo record, and the save's temporary files are removed. Afterwards the
// archive is the whole old one or the whole new one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "PckFormat.h"

namespace Quenda::Data::Pck {

class PckSaveRecovery {
public:
    // Settles what an interrupted save of this main file left; a no-op when nothing is left,
    // and while a save of it runs in this process (its files are not leftovers).
    static void Settle(const std::filesystem::path& mainPath);
    // The same for a save about to swap its files into place: it keeps the temporary files
    // (its own are among them).
    static void SettleBeforeSwap(const std::filesystem::path& mainPath);

    static std::filesystem::path MainBackupPath(const std::filesystem::path& mainPath);
    static std::filesystem::path PkxBackupPath(const std::filesystem::path& mainPath);
    // The append's undo record: the bytes it overwrites and the lengths it grows.
    static std::filesystem::path AppendUndoPath(const std::filesystem::path& mainPath);

    // Names of leftovers that only a save of this archive makes.
    static bool IsTemporaryOf(const std::filesystem::path& mainPath, const std::filesystem::path& candidate);

private:
    static void SettleFiles(const std::filesystem::path& mainPath, bool removeTemporaries);
};

// Marks a save of a main file as running in this process while it lives.
class PckSaveInProgress {
public:
    explicit PckSaveInProgress(const std::filesystem::path& mainPath);
    ~PckSaveInProgress();
    PckSaveInProgress(const PckSaveInProgress&) = delete;
    PckSaveInProgress& operator=(const PckSaveInProgress&) = delete;

private:
    std::string key_;
};

// What the append overwrites, kept on disk until the append is complete.
struct PckAppendUndo {
    struct Region {
        std::uint64_t Offset = 0;  // in the main file
        Bytes Data;
    };
    std::uint64_t MainLength = 0;
    bool HasPkx = false;
    std::uint64_t PkxLength = 0;
    std::vector<Region> Regions;  // in the main file, the head among them

    // Written whole (temporary, synced, renamed, folder synced) before the first change.
    void Save(const std::filesystem::path& mainPath) const;
    // Puts the files back as they were and syncs them; does not remove the record.
    void Apply(const std::filesystem::path& mainPath) const;
    // None when the record is absent or not whole.
    static std::optional<PckAppendUndo> Load(const std::filesystem::path& mainPath);
    // Throws when the record is there and cannot be removed.
    static void Remove(const std::filesystem::path& mainPath);
};

// Named points of a save, for tests that stop a process at each of them.
class PckSaveSteps {
public:
    using Observer = std::function<void(std::string_view step)>;
    static void SetObserver(Observer observer);
    static void Reach(std::string_view step);
};

// Syncs the folder so that renames in it reach the disk.
void SyncFolder(const std::filesystem::path& folder);
// A random 128-bit name part as 32 lower-case hexadecimal digits.
std::string RandomHex32();

}  // namespace Quenda::Data::Pck
