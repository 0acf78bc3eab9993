/*
 * Covers the change of the launcher's executable name: clearing leftovers out of the install
 * folder and mapping the old name to the new one. Cleanup deletes only when tarnesk.exe is already
 * in place, so a folder is never left without a launcher.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Shared/LauncherFileMigration.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;

// Cleanup matches extensions without regard to case, so OTHER.ICO goes, while TARNESK.ICO is kept
// by name and notes.icon has another extension.
TEST(LauncherFileMigrationTest, CleanupRemovesOldExecutablesAndIconsOnceTheCurrentOneIsThere) {
    TempDirectory folder;
    const std::vector<std::string> before{"launcher.exe", "launcher.exe.backup", "TarneskLauncher.exe",
                                          "old.ico",      "OTHER.ICO",           "TARNESK.ICO",
                                          "readme.txt",   "notes.icon",          "sub/old.ico"};
    for (const auto& name : before) {
        WriteText(folder / name, "x");
    }
    // A directory that looks like an icon by name has to survive, as does the icon in sub, because
    // Cleanup does not descend.
    fs::create_directories(folder / "folder.ico");

    const auto names = FileNames(folder.Path());
    EXPECT_THROW(LauncherFileMigration::Cleanup(folder.Path()), NotFoundError);
    EXPECT_EQ(FileNames(folder.Path()), names) << "nothing is deleted without the launcher";

    WriteText(folder / "tarnesk.exe", "x");
    LauncherFileMigration::Cleanup(folder.Path());
    EXPECT_EQ(FileNames(folder.Path()), (std::vector<std::string>{"TARNESK.ICO", "folder.ico", "notes.icon",
                                                                  "readme.txt", "sub", "tarnesk.exe"}));
    EXPECT_TRUE(fs::exists(folder / "sub/old.ico"));
}

// The whole file name is compared, ignoring case: Launcher.EXE is mapped, but mylauncher.exe,
// which merely ends the same way, is left alone.
TEST(LauncherFileMigrationTest, ResolveTargetMapsOnlyTheOldExecutableName) {
    const fs::path folder = fs::absolute("install");
    EXPECT_EQ(LauncherFileMigration::ResolveTarget(folder / "Launcher.EXE"), folder / "tarnesk.exe");
    EXPECT_EQ(LauncherFileMigration::ResolveTarget(folder / "tarnesk.exe"), folder / "tarnesk.exe");
    EXPECT_EQ(LauncherFileMigration::ResolveTarget(folder / "mylauncher.exe"), folder / "mylauncher.exe");
}

}  // namespace
}  // namespace QuendaLauncher::Testing
