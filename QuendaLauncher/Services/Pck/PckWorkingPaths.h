#pragma once
// The files beside one archive that its changes use: the live pair, the staged and backup pairs
// of a replacement, and the two journals that make a change recoverable. Computed once from the
// archive's path; every name of an archive's working file is spelled here and nowhere else.

#include <filesystem>
#include <string_view>

namespace QuendaLauncher {

struct PckWorkingPaths {
    static constexpr std::string_view RepairJournalSuffix = ".repairtx.json";
    static constexpr std::string_view InPlaceJournalSuffix = ".inplacetx.json";
    static constexpr std::string_view InPlaceBackupSuffix = ".inplacetx.bak";
    static constexpr std::string_view StagedSuffix = ".new";
    static constexpr std::string_view BackupSuffix = ".old";

    std::filesystem::path Archive;  // the archive's path as its caller named it, for log lines
    std::filesystem::path LivePck;  // the archive's full path
    std::filesystem::path LivePkx;
    std::filesystem::path StagedPck;
    std::filesystem::path StagedPkx;
    std::filesystem::path BackupPck;
    std::filesystem::path BackupPkx;
    std::filesystem::path RepairJournal;
    std::filesystem::path InPlaceJournal;
    std::filesystem::path InPlaceBackup;  // the metadata region an in-place append overwrites

    // The names beside the archive, from its path made absolute and normal. Computed once per
    // operation and handed to each of its steps.
    static PckWorkingPaths For(const std::filesystem::path& archivePath);

    // The archive's path made absolute and normal.
    static std::filesystem::path FullPath(const std::filesystem::path& archivePath);

    friend bool operator==(const PckWorkingPaths&, const PckWorkingPaths&) = default;
};

}  // namespace QuendaLauncher
