/*
 * Derives each working path of one archive by adding a suffix to the full path of its .pck, so the
 * files of a replacement sit in the archive's own folder. Each .pkx name is taken from the
 * matching .pck name.
 */
#include "QuendaLauncher/Services/Pck/PckWorkingPaths.h"

#include <string>

#include "Quenda.Data.Pck/PckArchiveReader.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;
using Quenda::Data::Pck::PckPathUtils;

namespace {

// Adds to the whole name and keeps the extension: "a.pck" with ".new" becomes "a.pck.new".
fs::path WithSuffix(const fs::path& path, std::string_view suffix) {
    fs::path result = path;
    result += suffix;
    return result;
}

}  // namespace

fs::path PckWorkingPaths::FullPath(const fs::path& archivePath) {
    // Works on the text alone; symbolic links are not resolved.
    return fs::absolute(archivePath).lexically_normal();
}

PckWorkingPaths PckWorkingPaths::For(const fs::path& archivePath) {
    PckWorkingPaths paths;
    paths.Archive = archivePath;
    paths.LivePck = FullPath(archivePath);
    paths.LivePkx = PckPathUtils::GetPkxPath(paths.LivePck);
    paths.StagedPck = WithSuffix(paths.LivePck, StagedSuffix);
    paths.StagedPkx = PckPathUtils::GetPkxPath(paths.StagedPck);
    paths.BackupPck = WithSuffix(paths.LivePck, BackupSuffix);
    paths.BackupPkx = PckPathUtils::GetPkxPath(paths.BackupPck);
    paths.RepairJournal = WithSuffix(paths.LivePck, RepairJournalSuffix);
    paths.InPlaceJournal = WithSuffix(paths.LivePck, InPlaceJournalSuffix);
    paths.InPlaceBackup = WithSuffix(paths.LivePck, InPlaceBackupSuffix);
    return paths;
}

}  // namespace QuendaLauncher
