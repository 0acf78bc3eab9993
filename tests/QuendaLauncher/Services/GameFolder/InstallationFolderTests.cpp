/*
 * Turns chosen folder texts into launcher, game and client folders on a real temporary directory
 * tree, since many answers depend on which folders hold the client executable. A new tree is made
 * and filled by SetUp for each test, and a test adds what else it needs: a marker file, symbolic
 * links or a replaced known-folder root. The tables hold paths relative to the tree, made absolute
 * through At just before the call, and results are compared as exact text, so letter case and
 * trailing slashes count.
 */
#include "QuendaLauncher/Services/GameFolder/InstallationFolder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "QuendaLauncher/Platform/KnownFolders.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {
namespace fs = std::filesystem;
using Testing::TempDirectory;
using Testing::WriteText;

// A drive of folders, some of which hold the game client.
class InstallationFolders : public testing::Test {
protected:
    // The client sits at three depths: directly in a folder, in its bin32 subfolder, and in a
    // tarnesk folder below launcher. Empty exists but holds no client, which separates "no client"
    // from "no folder".
    void SetUp() override {
        WriteText(drive / "Client" / "ZorazedIviduz.exe", "client");
        WriteText(drive / "Bin32Client" / "bin32" / "ZorazedIviduz.exe", "client");
        WriteText(drive / "Old" / "launcher" / "tarnesk" / "ZorazedIviduz.exe", "client");
        fs::create_directories(drive / "Empty");
    }

    // The parts are joined without tidying, so a trailing slash or ".." in a table row still
    // reaches the code under test.
    std::string At(const std::string& relative) const { return (drive.Path() / relative).string(); }

    TempDirectory drive;
};

struct Case {
    std::string input;     // relative to the drive, or "" / blank
    std::string expected;  // relative to the drive; "" for empty text
};

// The folder name is appended unless the last part already matches it in any letter case, and an
// existing spelling is kept. A trailing launcher is dropped only when it lies under such a folder:
// Games/Tarnesk/launcher gives Games/Tarnesk, but Games/launcher gives Games/launcher/Tarnesk.
TEST_F(InstallationFolders, LauncherFolderNormalisation) {
    for (const auto& [input, expected] : std::vector<Case>{
             {"Games", "Games/Tarnesk"},
             {"Games/tarnesk/", "Games/tarnesk"},
             {"Games/Tarnesk/launcher", "Games/Tarnesk"},
             {"Games/launcher", "Games/launcher/Tarnesk"},
             {"Games/./x/../Tarnesk", "Games/Tarnesk"},
         }) {
        EXPECT_EQ(InstallationFolder::NormalizeLauncherFolder("  " + At(input) + "  "), At(expected))
            << input;
    }
    // Blank texts need a loop of their own, because At would put the drive in front of them and
    // they would no longer be blank.
    for (const std::string blank : {"", "   ", "\t\n"}) {
        EXPECT_EQ(InstallationFolder::NormalizeLauncherFolder(blank), "");
    }
    EXPECT_EQ(InstallationFolder::NormalizeLauncherFolder("/"), "/Tarnesk");
}

// Finding the client takes precedence over appending names. Client/ridazar does not exist, yet its
// parent holds the client, so the answer is Client. Without a client the missing parts are added,
// and here tarnesk is respelled Tarnesk, unlike in the launcher folder's rule.
TEST_F(InstallationFolders, GameFolderNormalisation) {
    for (const auto& [input, expected] : std::vector<Case>{
             {"Games", "Games/Tarnesk/ridazar"},
             {"Games/Tarnesk", "Games/Tarnesk/ridazar"},
             {"Games/tarnesk/ridazar", "Games/Tarnesk/ridazar"},
             {"ridazar", "ridazar/Tarnesk/ridazar"},
             {"Empty", "Empty/Tarnesk/ridazar"},
             // A folder that holds the client, directly or in bin32, is the game folder.
             {"Client", "Client"},
             {"Client/", "Client"},
             {"Bin32Client", "Bin32Client"},
             {"Client/ridazar", "Client"},
             {"CLIENT/Ridazar", "CLIENT/Ridazar/Tarnesk/ridazar"},  // no such client folder here
             // Inside the launcher folder of an older installation: the profile's folder.
             {"Old/launcher/tarnesk", "Old/launcher/tarnesk"},
             {"Old/launcher", "Old/launcher/Tarnesk/ridazar"},
         }) {
        EXPECT_EQ(InstallationFolder::NormalizeGameFolder(At(input)), At(expected)) << input;
    }
    EXPECT_EQ(InstallationFolder::NormalizeGameFolder(" "), "");
}

// Nothing is appended here, in contrast to NormalizeGameFolder. A last part named ridazar, in any
// case, is dropped when the folder above holds the client; otherwise the tidied path comes back as
// it was given.
TEST_F(InstallationFolders, NormalizePathFindsTheClientFolderAChosenFolderStandsFor) {
    for (const auto& [input, expected] : std::vector<Case>{
             {"Client", "Client"},
             {"Client/ridazar", "Client"},
             {"Client/RIDAZAR/", "Client"},
             {"Bin32Client/ridazar", "Bin32Client"},
             {"Client/bin32", "Client/bin32"},
             {"Old/launcher/tarnesk", "Old/launcher/tarnesk"},
             {"Old/launcher/tarnesk/ridazar", "Old/launcher/tarnesk"},
             {"Old/launcher/Tarnesk/", "Old/launcher/Tarnesk"},  // the client is one folder deeper
             {"Empty/tarnesk", "Empty/tarnesk"},
             {"Missing/Folder", "Missing/Folder"},  // parents that do not exist yet
             {"Games/../Client/./ridazar", "Client"},
         }) {
        EXPECT_EQ(InstallationFolder::NormalizePath(At(input)), At(expected)) << input;
    }
    // The profile's folder of an older installation whose launcher folder holds the client.
    WriteText(drive / "Legacy" / "ZorazedIviduz.exe", "client");
    fs::create_directories(drive / "Legacy" / "tarnesk");
    // A folder named tarnesk without a client yields to its parent that has one. The same parent
    // does not draw in a child of another name.
    EXPECT_EQ(InstallationFolder::NormalizePath(At("Legacy/tarnesk")), At("Legacy"));
    EXPECT_EQ(InstallationFolder::NormalizePath(At("Legacy/other")), At("Legacy/other"));

    EXPECT_EQ(InstallationFolder::NormalizePath(""), "");
    EXPECT_EQ(InstallationFolder::NormalizePath("/"), "/");
    // Relative text is taken against the current folder.
    const fs::path current = fs::current_path();
    // The current folder belongs to the whole process, so the result is kept in a variable and the
    // folder is put back before anything is compared.
    fs::current_path(drive.Path());
    const std::string relative = InstallationFolder::NormalizePath("Client/ridazar");
    fs::current_path(current);
    EXPECT_EQ(relative, At("Client"));
}

// None of these short paths needs to exist: spaces, doubled slashes, dots and a trailing slash are
// resolved in the text alone, and the root keeps its slash.
TEST_F(InstallationFolders, FullPathOrEmpty) {
    EXPECT_EQ(InstallationFolder::FullPathOrEmpty(""), "");
    EXPECT_EQ(InstallationFolder::FullPathOrEmpty(" \t"), "");
    EXPECT_EQ(InstallationFolder::FullPathOrEmpty(" /a/b/ "), "/a/b");
    EXPECT_EQ(InstallationFolder::FullPathOrEmpty("/a//b/../c/."), "/a/c");
    EXPECT_EQ(InstallationFolder::FullPathOrEmpty("/"), "/");
    // A path longer than the system takes is still only text here.
    const std::string tooLong = "/" + std::string(5000, 'x');
    // A single name of 5000 characters is beyond Linux's limits, so looking it up on disk fails.
    // NormalizePath has to take that as "no client here" and return the text instead of raising an
    // error.
    EXPECT_EQ(InstallationFolder::FullPathOrEmpty(tooLong + "/"), tooLong);
    EXPECT_EQ(InstallationFolder::NormalizePath(tooLong), tooLong);
}

TEST_F(InstallationFolders, DefaultFoldersFollowTheInstalledMarker) {
    // Known folders resolve below drive/user while this object lives, which keeps the defaults
    // independent of the account that runs the test.
    Platform::ScopedKnownFolderRoot root(drive / "user");
    const fs::path local = drive / "user" / "local";
    EXPECT_EQ(InstallationFolder::GetDefaultLauncherDirectory(), local / "Tarnesk");
    EXPECT_EQ(InstallationFolder::GetSetupDirectory(), local / "Tarnesk" / "setup");

    const fs::path program = drive / "Games" / "Tarnesk" / "launcher";
    fs::create_directories(program);
    // The folder layout alone does not make an installation. Until the marker exists the program
    // folder is ignored and the default game path comes from local.
    EXPECT_FALSE(InstallationFolder::FindInstalledLauncherDirectory(program));
    EXPECT_EQ(InstallationFolder::GetDefaultGamePath(program), local / "Tarnesk" / "ridazar");

    // An empty marker file is enough. The installation is then the folder above the program's own,
    // and the game path follows it.
    WriteText(program / ".installed", "");
    EXPECT_EQ(InstallationFolder::FindInstalledLauncherDirectory(program), drive / "Games" / "Tarnesk");
    EXPECT_EQ(InstallationFolder::GetDefaultGamePath(program), drive / "Games" / "Tarnesk" / "ridazar");
    EXPECT_EQ(InstallationFolder::FindInstalledLauncherDirectory(fs::path()), std::nullopt);
    // The running test program is no installed launcher.
    EXPECT_EQ(InstallationFolder::GetDefaultGamePath(), local / "Tarnesk" / "ridazar");

    // Without a local application data folder there is no default to fall back on.
    Platform::ScopedKnownFolderRoot unknown{fs::path()};
    // With no known folder the default throws, but a marked program folder still gets its answer,
    // because that path does not depend on the local folder.
    EXPECT_THROW(InstallationFolder::GetDefaultGamePath(), IoError);
    EXPECT_EQ(InstallationFolder::GetDefaultGamePath(program), drive / "Games" / "Tarnesk" / "ridazar");
}

TEST_F(InstallationFolders, IsInsideComparesWhatThePathsName) {
    fs::create_directories(drive / "Root" / "ridazar");
    fs::create_directories(drive / "Elsewhere");
    // One link leads into Root from outside and the other leads from inside Root to Elsewhere, so
    // a comparison of text alone would get both wrong.
    fs::create_directory_symlink(drive / "Root", drive / "LinkToRoot");
    fs::create_directory_symlink(drive / "Elsewhere", drive / "Root" / "out");
    struct InsideCase {
        std::string folder, path;
        bool inside;
    };
    // A folder is not inside itself, and RootOther shares just the leading letters of Root, not a
    // whole path part. Root/new/deeper counts as inside although it does not exist yet.
    for (const auto& [folder, path, inside] : std::vector<InsideCase>{
             {"Root", "Root/ridazar", true},
             {"Root/", "Root/new/deeper", true},
             {"Root", "Root", false},
             {"Root", "RootOther/ridazar", false},
             {"Root", "Root/../Elsewhere", false},
             {"Root", "LinkToRoot/ridazar", true},  // reached through a link
             {"Root", "Root/out/x", false},         // a link that leads out of the folder
         }) {
        EXPECT_EQ(InstallationFolder::IsInside(At(folder), At(path)), inside) << folder << " " << path;
    }
    // Blank folder text contains nothing; it must not be read as the current folder or the root.
    EXPECT_FALSE(InstallationFolder::IsInside("", At("Root/ridazar")));
    EXPECT_FALSE(InstallationFolder::IsInside(" ", At("Root/ridazar")));
}

}  // namespace
}  // namespace QuendaLauncher
