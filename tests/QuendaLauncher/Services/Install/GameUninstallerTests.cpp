/*
 * Runs the uninstaller on real folders in a temporary directory and compares what is left with
 * what should be left. Most tests lay out a full installation, change it, call the uninstall
 * through a helper that turns a LauncherError into a value, and then list the game folder, often
 * with a second folder beside it that must stay as it was. The release's file list comes from a
 * lookup that the fixture answers itself, so a test can alter or withhold the list and see whether
 * it was asked for.
 */
#include "QuendaLauncher/Services/Install/GameUninstaller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Models/JsonContract.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Failures/LauncherFailures.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/ClientStandIn.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {
namespace fs = std::filesystem;
using Testing::PlaceClientStandIn;
using Testing::RunningChild;
using Testing::TempDirectory;
using Testing::WriteText;

constexpr std::int32_t InstalledVersion = 7;

FileEntry Listed(std::string path) {
    FileEntry file;
    file.path = std::move(path);
    return file;
}

// The release installed by Install below: the client, two libraries, an archive pair and a
// listed empty folder.
ChunkManifest InstalledRelease() {
    ChunkManifest release;
    // These paths must match the release files that Install writes. A release file written there
    // but not named here would count as the player's own and be left behind.
    release.files =
        std::vector<FileEntry>{Listed("ZorazedIviduz.exe"), Listed("bin/lib.dll"), Listed("bin/sub/deep.txt"),
                               Listed("data/a.pck"), Listed("data/a.pkx")};
    // No listed file lies in this folder, so the list of files alone would not show that it
    // belongs to the release.
    release.directories = std::vector<std::string>{"saves"};
    return release;
}

// Also used without Install, for a folder that holds this record and nothing else.
void WriteManifest(const fs::path& game) {
    const ManualClock clock;
    WriteText(game / "game.manifest",
              P2PJsonContext::Serialize(GameManifest::Create(InstalledVersion, 5, 50, "ZorazedIviduz.exe",
                                                             "build-7", "main", clock)));
}

// The release's files, the launcher's working files beside them and game.manifest.
void Install(const fs::path& game) {
    for (const char* file :
         {"ZorazedIviduz.exe", "bin/lib.dll", "bin/sub/deep.txt", "data/a.pck", "data/a.pkx"}) {
        WriteText(game / file, "release");
    }
    fs::create_directories(game / "saves");
    // None of the working files from here on is in the release's list, so the uninstaller has to
    // know them by their names and places.
    WriteText(game / "data/a.pck.repairtx.json", "{}");
    WriteText(game / "data/a.pck.new", "staged");
    WriteText(game / "data/a.pck.install.tmp", "partial");
    WriteText(game / "data/a.pck.cache/ab/ab12.payload", "payload");
    WriteText(game / "data/a.pck.cache/bundle-1.zip", "bundle");
    WriteText(game / ".next/ridazar/file/ab/ab12", "ahead");
    WriteManifest(game);
}

// Every path under the folder (links not followed), relative and sorted.
std::vector<std::string> Tree(const fs::path& folder) {
    // A missing folder gives the same empty list as an empty one, so tests that need the folder
    // itself to remain check that separately. A link to a folder appears as a single entry without
    // its contents, and sorting makes the result independent of the order in which the file system
    // lists entries.
    std::vector<std::string> paths;
    if (!fs::exists(folder)) {
        return paths;
    }
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        paths.push_back(entry.path().lexically_relative(folder).generic_string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

struct Outcome {
    std::optional<std::string> Kind;  // none: the uninstall went through
    std::optional<std::string> Item;
    std::string Message;
};

// Only LauncherError becomes an Outcome; an exception of another type passes through and fails the
// test.
Outcome RunUninstall(const GameUninstaller& uninstaller, const fs::path& game) {
    try {
        uninstaller.Uninstall(game, {});
        return {};
    } catch (const LauncherError& error) {
        const auto tag = [&](std::string_view key) -> std::optional<std::string> {
            const auto found = error.Data().find(std::string(key));
            return found == error.Data().end() ? std::nullopt : std::optional<std::string>(found->second);
        };
        // A failure without a kind gets "?", because an empty Kind means success and the two would
        // otherwise look alike.
        return {tag(FailureTag::Kind).value_or("?"), tag(FailureTag::Item), error.what()};
    }
}

class GameUninstallerTest : public ::testing::Test {
public:
    TempDirectory temp;
    const fs::path game = temp / "game";
    const fs::path outside = temp / "outside";
    // Read anew at each lookup, so a test can change it between runs of the same uninstaller.
    // Without a value, the lookup answers that there is no list.
    std::optional<ChunkManifest> release = InstalledRelease();
    // Filled by the lookup below. If it is still empty after a run, the uninstall ended without
    // asking for the file list.
    std::vector<std::int32_t> lookedUp;
    GameUninstaller uninstaller{[this](const GameManifest& installed, std::stop_token) {
        lookedUp.push_back(installed.version);
        return release;
    }};
};

TEST_F(GameUninstallerTest, RemovesOnlyTheReleaseAndTheLaunchersFilesFromEachLayout) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& game, const fs::path& outside)> arrange;
        // What is left in the game folder and outside it afterwards.
        std::vector<std::string> gameLeft;
        std::vector<std::string> outsideLeft;
    };
    const std::vector<Case> cases = {
        {"only the installation", [](const fs::path&, const fs::path&) {}, {}, {}},
        {"the player's own files beside the game",
         [](const fs::path& game, const fs::path&) {
             WriteText(game / "notes.txt", "mine");
             WriteText(game / "bin/mine.cfg", "mine");
             WriteText(game / "screenshots/shot.png", "mine");
             // Built like the launcher's own a.pck.new, but with an ending the launcher does not
             // use. It must stay, so sharing the archive's name is not enough for a file to be
             // deleted.
             WriteText(game / "data/a.pck.bak", "mine");
         },
         {"bin", "bin/mine.cfg", "data", "data/a.pck.bak", "notes.txt", "screenshots",
          "screenshots/shot.png"},
         {}},
        {"the files the launcher wrote for the client, alone in its folder",
         [](const fs::path& game, const fs::path&) {
             // Nothing else lies in userdata here, so both userdata and userdata/server end up
             // empty and have to go as well.
             for (const char* file :
                  {"userdata/tarnesk-settings.ini", "userdata/tarnesk.ini", "userdata/currentserver.ini",
                   "userdata/server/e8f24c91.dat", "userdata/server/serverlist.txt"}) {
                 WriteText(game / file, "written by the launcher");
             }
         },
         {},
         {}},
        {"the files the launcher wrote for the client beside the client's and the player's",
         [](const fs::path& game, const fs::path&) {
             for (const char* file : {"userdata/tarnesk-settings.ini", "userdata/currentserver.ini",
                                      "userdata/server/e8f24c91.dat"}) {
                 WriteText(game / file, "written by the launcher");
             }
             // Each of these files keeps its folder alive. The launcher's files next to them still
             // go, so userdata/server is left with notes.txt alone.
             WriteText(game / "userdata/SystemSettings.ini", "the client's");
             WriteText(game / "userdata/character/mine.dat", "mine");
             WriteText(game / "userdata/server/notes.txt", "mine");
         },
         {"userdata", "userdata/SystemSettings.ini", "userdata/character", "userdata/character/mine.dat",
          "userdata/server", "userdata/server/notes.txt"},
         {}},
        {"a listed file that is a link to a file outside",
         [](const fs::path& game, const fs::path& outside) {
             WriteText(outside / "keep.dll", "outside");
             // The release's file has to go first, since a link cannot be created where a file
             // already exists. The uninstall must then delete the link and leave its target.
             fs::remove(game / "bin/lib.dll");
             fs::create_symlink(outside / "keep.dll", game / "bin/lib.dll");
         },
         {},
         {"keep.dll"}},
        {"the player's own links beside the game",
         [](const fs::path& game, const fs::path& outside) {
             WriteText(outside / "keep.txt", "outside");
             // Neither link is in the release's list, so both the links and what they point to
             // stay.
             fs::create_symlink(outside / "keep.txt", game / "shortcut.txt");
             fs::create_directory_symlink(outside, game / "library");
         },
         {"library", "shortcut.txt"},
         {"keep.txt"}},
        {"a folder link in place of a listed folder",
         [](const fs::path& game, const fs::path& outside) {
             // Through the link, the listed bin/lib.dll now leads to a file in the outside folder.
             // The uninstall must not delete through it, and the link itself stays too.
             fs::rename(game / "bin", outside / "bin");
             fs::create_directory_symlink(outside / "bin", game / "bin");
         },
         {"bin"},
         {"bin", "bin/lib.dll", "bin/sub", "bin/sub/deep.txt"}},
        {"a payload cache with a link to a folder outside",
         [](const fs::path& game, const fs::path& outside) {
             WriteText(outside / "keep.txt", "outside");
             // The cache goes as a whole, including this link, but the deletion must not continue
             // into the folder behind it.
             fs::create_directory_symlink(outside, game / "data/a.pck.cache/linked");
         },
         {},
         {"keep.txt"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Cases share one fixture, so both folders are rebuilt each time; otherwise files left by
        // one case would show up in the next.
        fs::remove_all(game);
        fs::remove_all(outside);
        fs::create_directories(outside);
        Install(game);
        test.arrange(game, outside);

        const Outcome outcome = RunUninstall(uninstaller, game);

        EXPECT_EQ(outcome.Kind, std::nullopt) << outcome.Message;
        // Needed beside the comparison below, which would also accept a deleted game folder when
        // nothing is expected to be left.
        EXPECT_TRUE(fs::is_directory(game));
        EXPECT_EQ(Tree(game), test.gameLeft);
        EXPECT_EQ(Tree(outside), test.outsideLeft);
    }
}

TEST_F(GameUninstallerTest, RefusesAFolderThatHoldsNoInstallationAndDeletesNothing) {
    struct Case {
        std::string name;
        // Takes the whole fixture because some cases change the release's list and not only the
        // files on disk.
        std::function<void(GameUninstallerTest& test)> arrange;
        std::string kind;
        std::string item;  // relative to the game folder
    };
    const std::vector<Case> cases = {
        {"no game.manifest", [](GameUninstallerTest& t) { fs::remove(t.game / "game.manifest"); },
         std::string(FailureKind::Missing), "game.manifest"},
        {"game.manifest is a link",
         [](GameUninstallerTest& t) {
             // The record stays readable through the link, yet the expected kind is the same as
             // for no record at all: only a real file counts.
             fs::rename(t.game / "game.manifest", t.outside / "game.manifest");
             fs::create_symlink(t.outside / "game.manifest", t.game / "game.manifest");
         },
         std::string(FailureKind::Missing), "game.manifest"},
        {"no client executable", [](GameUninstallerTest& t) { fs::remove(t.game / "ZorazedIviduz.exe"); },
         std::string(FailureKind::Missing), "ZorazedIviduz.exe"},
        {"damaged game.manifest",
         [](GameUninstallerTest& t) { WriteText(t.game / "game.manifest", "{\"vers"); },
         std::string(FailureKind::Damaged), "game.manifest"},
        {"game.manifest without a release",
         [](GameUninstallerTest& t) { WriteText(t.game / "game.manifest", "null"); },
         std::string(FailureKind::Damaged), "game.manifest"},
        {"the installed release's file list cannot be had", [](GameUninstallerTest& t) { t.release.reset(); },
         std::string(FailureKind::Missing), "game.manifest"},
        {"a release path outside the folder",
         [](GameUninstallerTest& t) {
             // The file really exists where the listed path leads, so its deletion would show in
             // the outside tree. One such entry must stop the whole uninstall: the valid files of
             // the same list have to stay as well.
             WriteText(t.outside / "keep.txt", "outside");
             const auto listed = Json::Items(t.release->files);
             std::vector<FileEntry> files(listed.begin(), listed.end());
             files.push_back(Listed("../outside/keep.txt"));
             t.release->files = files;
         },
         std::string(FailureKind::Damaged), "game.manifest"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(game);
        fs::remove_all(outside);
        fs::create_directories(outside);
        // Restored for each case, because a case may have emptied the list or added a path to it.
        release = InstalledRelease();
        Install(game);
        WriteText(game / "notes.txt", "mine");
        test.arrange(*this);
        // Taken after the case's own changes, which remove or move files themselves, so that a
        // difference can only come from the uninstall.
        const std::vector<std::string> before = Tree(game);
        const std::vector<std::string> outsideBefore = Tree(outside);

        const Outcome outcome = RunUninstall(uninstaller, game);

        EXPECT_EQ(outcome.Kind, test.kind) << outcome.Message;
        EXPECT_EQ(outcome.Item, (game / test.item).string());
        EXPECT_EQ(Tree(game), before);
        EXPECT_EQ(Tree(outside), outsideBefore);
    }
}

TEST_F(GameUninstallerTest, ARunningClientOfTheFolderIsRefusedWithTheGuardsMessage) {
    Install(game);
    RunningChild client(PlaceClientStandIn(game / "ZorazedIviduz.exe"), {});
    const std::vector<std::string> before = Tree(game);

    const Outcome outcome = RunUninstall(uninstaller, game);

    EXPECT_EQ(
        outcome.Message,
        "Close every game client running from this installation before updating, checking or repairing its "
        "files. Then try again.\n\nInstallation: " +
            game.string());
    EXPECT_EQ(Tree(game), before);
    // The refusal has to come before the release's file list is asked for.
    EXPECT_TRUE(lookedUp.empty());
    // The child is ended and waited for here, so it no longer runs from the folder when the
    // fixture removes it.
    client.Signal(SIGKILL);
    client.Wait();
}

TEST_F(GameUninstallerTest, AFileThatCannotBeDeletedStopsTheDeletionThereAndKeepsWhatWentGone) {
    Install(game);
    const fs::path locked = game / "bin/lib.dll";
    Outcome outcome;
    {
        // Returns the error number for an operation, with 0 letting it proceed. Only the removal
        // of this one path fails; the fault ends with the block, so the second run below is not
        // affected.
        Platform::ScopedFileFault denied([&](Platform::FileOperation operation, const fs::path& path) {
            return operation == Platform::FileOperation::Remove && path == locked ? EACCES : 0;
        });
        outcome = RunUninstall(uninstaller, game);
    }

    EXPECT_EQ(outcome.Kind, "?") << outcome.Message;  // the kind is left to classification
    EXPECT_EQ(outcome.Item, locked.string());
    EXPECT_NE(outcome.Message.find(locked.string()), std::string::npos) << outcome.Message;
    // The archives went first and stay deleted; the entry and all after it are still there, the
    // client and game.manifest too, so the uninstall can be run again.
    EXPECT_FALSE(fs::exists(game / "data"));
    for (const char* left :
         {"bin/lib.dll", "bin/sub/deep.txt", "saves", "ZorazedIviduz.exe", ".next", "game.manifest"}) {
        EXPECT_TRUE(fs::exists(game / left)) << left;
    }

    // The second run meets listed archives that are already gone. A missing file must not count as
    // a failure, or an interrupted uninstall could never be finished.
    EXPECT_EQ(RunUninstall(uninstaller, game).Kind, std::nullopt);
    EXPECT_EQ(Tree(game), std::vector<std::string>{});
}

TEST_F(GameUninstallerTest, AFolderWithOnlyGameManifestEndsEmptyWithoutAskingForTheRelease) {
    // There is no client executable here either, which is refused when the rest of an installation
    // is present. With the record alone, the uninstall must go through and needs no file list,
    // since nothing else is left to delete.
    WriteManifest(game);

    const Outcome outcome = RunUninstall(uninstaller, game);

    EXPECT_EQ(outcome.Kind, std::nullopt) << outcome.Message;
    EXPECT_TRUE(fs::is_directory(game));
    EXPECT_EQ(Tree(game), std::vector<std::string>{});
    EXPECT_TRUE(lookedUp.empty());
}

}  // namespace
}  // namespace QuendaLauncher
