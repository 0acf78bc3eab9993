/*
 * Checks how the working file names of an archive (live, staged, backup and journal) are derived
 * from its path alone, including the .pkx names that sit beside the .pck ones.
 */
#include "QuendaLauncher/Services/Pck/PckWorkingPaths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;

TEST(PckWorkingPaths, EveryWorkingNameComesFromTheArchivePath) {
    // The sub/.. part has to vanish, so that two spellings of one archive path lead to the same
    // staged files and journals.
    const PckWorkingPaths paths = PckWorkingPaths::For("/g/sub/../configs.pck");
    EXPECT_EQ(paths.LivePck, fs::path("/g/configs.pck"));
    EXPECT_EQ(paths.LivePkx, fs::path("/g/configs.pkx"));
    EXPECT_EQ(paths.StagedPck, fs::path("/g/configs.pck.new"));
    EXPECT_EQ(paths.StagedPkx, fs::path("/g/configs.pkx.new"));
    EXPECT_EQ(paths.BackupPck, fs::path("/g/configs.pck.old"));
    EXPECT_EQ(paths.BackupPkx, fs::path("/g/configs.pkx.old"));
    EXPECT_EQ(paths.RepairJournal, fs::path("/g/configs.pck.repairtx.json"));
    EXPECT_EQ(paths.InPlaceJournal, fs::path("/g/configs.pck.inplacetx.json"));
    EXPECT_EQ(paths.InPlaceBackup, fs::path("/g/configs.pck.inplacetx.bak"));
    EXPECT_TRUE(PckWorkingPaths::For("configs.pck").LivePck.is_absolute());
}

// The extension is recognised in any letter case and replaced by a lower-case .pkx, while the stem
// keeps its case: Configs.Pck gives Configs.pkx.
TEST(PckWorkingPaths, PkxNamesOfLiveStagedAndBackupCopies) {
    // live path, its .pkx, the staged .pkx, the backup .pkx
    const std::vector<std::vector<std::string>> cases = {
        {"/g/configs.pck", "/g/configs.pkx", "/g/configs.pkx.new", "/g/configs.pkx.old"},
        {"/g/configs.PCK", "/g/configs.pkx", "/g/configs.pkx.new", "/g/configs.pkx.old"},
        {"/g/x/Configs.Pck", "/g/x/Configs.pkx", "/g/x/Configs.pkx.new", "/g/x/Configs.pkx.old"},
    };
    for (const auto& row : cases) {
        const PckWorkingPaths paths = PckWorkingPaths::For(row[0]);
        EXPECT_EQ(paths.LivePkx, fs::path(row[1])) << row[0];
        EXPECT_EQ(paths.StagedPkx, fs::path(row[2])) << row[0];
        EXPECT_EQ(paths.BackupPkx, fs::path(row[3])) << row[0];
    }
}

}  // namespace
}  // namespace QuendaLauncher
