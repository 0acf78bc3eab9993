// An older patcher's client brought under the launcher over the real engine, and the uninstall
// of the game after the player's confirmation over a real folder.
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "MainViewModelHarness.h"
#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/JsonContract.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/Install/GameUninstaller.h"
#include "ReleaseServiceBed.h"
#include "fixtures/FileTrees.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;
using ::testing::_;
using ::testing::Return;

// Adds nothing to the release bed: the published release, the folder behind Game() and the view
// model behind Model() come from the base, and the class gives the test a suite name of its own.
class LegacyMigrationTest : public ReleaseServiceBed {};

// Both rows start from release 30's files marked as version 12 and must end in the same recorded
// state. Only the status line tells whether a file had to be put right on the way.
TEST_F(LegacyMigrationTest, ALegacyFolderIsCheckedRepairedAndRecordedAsTheCurrentRelease) {
    const fs::path content = bed.temp / "content";
    WriteText(content / "ZorazedIviduz.exe", "client");
    WriteText(content / "data/readme.txt", "release thirty");
    WriteText(content / "bin/lib.dat", "library");
    // The published manifest is kept as the reference: its file count and total size are compared
    // below with the record the migration writes.
    const ChunkManifest release = Publish(content, 30, "b30").Manifest;
    Serve();
    struct Case {
        const char* name;
        bool damaged;
        std::string status;
    };
    // The expected status stops at the opening bracket because it is matched as a prefix, which
    // leaves the rest of the line free.
    const std::vector<Case> cases = {
        {"matches", false, "Legacy client verified and migrated to v30 ("},
        {"differs", true, "Legacy client synchronized to v30 ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lets go of the previous row's view model before its folder is replaced. Model() below
        // must start from the new folder at version 12, not carry over the 30 of the last
        // migration.
        model.reset();
        fs::remove_all(Game());
        fs::copy(content, Game(), fs::copy_options::recursive);
        // What the older patcher left: its version file and no game.manifest.
        WriteText(Game() / "version", "12");
        if (c.damaged) {
            // "release twelve" and "release thirty" are both 14 bytes long, so a check of sizes
            // alone would miss this damage. The content has to be compared.
            WriteText(Game() / "data/readme.txt", "release twelve");
        }
        MainViewModel& vm = Model();
        vm.SetState(LauncherState::Idle);
        // The starting point has to hold first: had the folder not been taken for a legacy one at
        // version 12, the checks after the run would say nothing about a migration.
        ASSERT_TRUE(vm.NeedsLegacyManifestMigration());
        ASSERT_EQ(vm.LocalVersion(), 12);
        LogRecorder log(LogLevel::Info);

        Run(vm.MigrateLegacyClientAsync());

        EXPECT_TRUE(vm.StatusText().toStdString().starts_with(c.status)) << vm.StatusText().toStdString();
        EXPECT_EQ(
            log.Count(LogLevel::Info, "Starting legacy manifest migration: local v12 -> current v30 (b30)"),
            1);
        EXPECT_EQ(log.Count(LogLevel::Info, "Legacy manifest migration completed successfully"), 1);
        EXPECT_FALSE(vm.NeedsLegacyManifestMigration());
        EXPECT_EQ(vm.LocalVersion(), 30);
        EXPECT_TRUE(vm.HasCanonicalGameManifest());
        // Read back from disk, since the view model's own values would not show that the record
        // was written.
        const std::optional<GameManifest> recorded =
            GameInstallationStateService::ReadManifest(bed.Manifest());
        ASSERT_TRUE(recorded);
        EXPECT_EQ(recorded->version, 30);
        EXPECT_EQ(Json::Text(recorded->buildId), "b30");
        EXPECT_EQ(recorded->totalFiles, release.totalFiles);
        EXPECT_EQ(recorded->totalSize, release.totalSize);
        // The two bookkeeping files are not part of the published content and are left out. The
        // rest must match it exactly, so the damaged file is back and nothing extra was left.
        EXPECT_EQ(ReadTree(Game(), {"game.manifest", "version"}), ReadTree(content));
    }
}

// The uninstall over a real folder and the real uninstaller; the release's file list is the
// lookup's answer, which can be held back to look at the view while it deletes.
class UninstallTest : public MainViewModelHarness {
protected:
    // Lays out an installed release 40. Each release file goes both into the folder and into the
    // list the lookup returns, because the uninstaller learns from that list what belongs to the
    // game.
    UninstallTest() {
        ON_CALL(*states, ResolveGamePath(_)).WillByDefault(Return(game));
        for (const char* file : {"ZorazedIviduz.exe", "bin/lib.dll", "data/a.pck"}) {
            WriteText(game / file, "release");
            FileEntry entry;
            entry.path = std::string(file);
            release.files->push_back(entry);
        }
        const ManualClock stamp;
        // Three files holding the 7 bytes of "release" give the total of 21. The tests read the 40
        // back as the local version.
        WriteText(game / "game.manifest", P2PJsonContext::Serialize(GameManifest::Create(
                                              40, 3, 21, "ZorazedIviduz.exe", "b40", "main", stamp)));
        // Missing from release.files on purpose: an uninstall must leave it where it is.
        WriteText(game / "notes/mine.txt", "the player's");
        shell->Window = &window;
    }
    // The view model goes before the folder, the window and the uninstaller it was given.
    ~UninstallTest() override { model.reset(); }

    // The member is read when the view model is built, so a test that resets it before its first
    // Model() call gets a view model without an uninstaller.
    MainViewModelServices Services() override {
        MainViewModelServices services = MainViewModelHarness::Services();
        services.GameUninstalls = uninstaller;
        return services;
    }

    // Starts the uninstall and waits for its question.
    void StartUninstall(bool& done) {
        Model().SetState(LauncherState::Idle);
        // The callback ignores the exception, so done means that the flow has ended, not that it
        // succeeded. The flag is held by reference and must outlive the flow.
        Model().UninstallAsync().Start([&done](std::exception_ptr) { done = true; });
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(ProcessEventsUntil([&] { return dialogs->OpenCount() == 1; }));
    }

    // Every command that starts an operation, by name, with whether it can run.
    std::map<std::string, bool> Commands() {
        MainViewModel& vm = Model();
        return {{"PrimaryAction", vm.PrimaryActionCommand()->CanExecute()},
                {"Update", vm.UpdateCommand()->CanExecute()},
                {"Verify", vm.VerifyCommand()->CanExecute()},
                {"Repair", vm.RepairCommand()->CanExecute()},
                {"UpdateLauncher", vm.UpdateLauncherCommand()->CanExecute()},
                {"CheckForUpdates", vm.CheckForUpdatesCommand()->CanExecute()}};
    }

    // Has to stay above game, whose initializer reads it.
    TempDirectory temp;
    fs::path game = temp / "game";
    QObject window;
    ChunkManifest release;
    std::mutex mutex;
    std::condition_variable released;
    // While true, the lookup blocks and keeps the uninstall under way. To let it go on, clear the
    // flag under mutex and then notify released.
    bool holdLookup = false;
    bool lookupReached = false;
    int lookups = 0;
    std::shared_ptr<GameUninstaller> uninstaller =
        std::make_shared<GameUninstaller>([this](const GameManifest&, std::stop_token) {
            std::unique_lock lock(mutex);
            ++lookups;
            lookupReached = true;
            // Waiting gives up the mutex, so the test can read lookupReached and clear holdLookup
            // meanwhile. With nothing held back it returns at once.
            released.wait(lock, [this] { return !holdLookup; });
            return std::optional<ChunkManifest>(release);
        });
};

TEST_F(UninstallTest, AnyAnswerButYesChangesNothing) {
    const Tree before = ReadTree(game);
    // Ok is not a button of a YesNo question. It is here to show that an answer other than No is
    // still not taken for consent.
    for (const MessageDialogResult answer : {MessageDialogResult::No, MessageDialogResult::Ok}) {
        SCOPED_TRACE(static_cast<int>(answer));
        bool done = false;
        StartUninstall(done);
        const auto& asked = dialogs->Dialogs.back();
        EXPECT_EQ(asked.Request.Title, "Uninstall");
        EXPECT_EQ(asked.Request.Message, "Remove all game files from disk?\nThis cannot be undone.");
        EXPECT_EQ(asked.Request.Kind, MessageDialogKind::Warning);
        EXPECT_EQ(asked.Request.Buttons, MessageDialogButtons::YesNo);
        EXPECT_EQ(asked.Owner, &window);
        dialogs->Close(answer);
        ASSERT_TRUE(ProcessEventsUntil([&] { return done; }));
        EXPECT_EQ(ReadTree(game), before);
        EXPECT_TRUE(Model().IsGameInstalled());
        EXPECT_EQ(Model().LocalVersion(), 40);
        EXPECT_NE(Model().StatusText(), "Uninstalling...");
    }
    // A refusal ends the flow before the uninstaller has even asked for the release's file list.
    EXPECT_EQ(lookups, 0);
}

TEST_F(UninstallTest, YesRemovesTheReleaseWhileEveryOperationWaits) {
    MainViewModel& vm = Model();
    vm.SetState(LauncherState::Idle);
    // Server version 41 over the installed 40, a waiting launcher update and a corrupted file
    // bring the listed commands into a state where they can run. Without this, finding them
    // disabled later would not show that the uninstall is the cause.
    vm.SetServerVersion(41);
    vm.SetLauncherUpdateAvailable(true);
    vm.SetCorruptedFiles({FileHashInfo{std::string(64, 'a'), "bin/lib.dll", std::nullopt, std::nullopt}});
    const std::map<std::string, bool> available = Commands();
    for (const auto& [name, canRun] : available) {
        EXPECT_TRUE(canRun) << name;
    }
    // Set before the flow starts, so the lookup finds it however soon it gets there.
    holdLookup = true;
    LogRecorder log(LogLevel::Info);
    bool done = false;
    StartUninstall(done);
    dialogs->Close(MessageDialogResult::Yes);
    // Once the lookup is reached, the uninstall is confirmed but has no file list yet, which holds
    // the view in the middle of the operation for the checks below.
    ASSERT_TRUE(ProcessEventsUntil([&] {
        std::lock_guard lock(mutex);
        return lookupReached;
    }));

    EXPECT_TRUE(vm.IsUninstalling());
    EXPECT_EQ(vm.StatusText(), "Uninstalling...");
    for (const auto& [name, canRun] : Commands()) {
        EXPECT_FALSE(canRun) << name;
    }
    // A flow started another way does not start either.
    Run(vm.VerifyAsync());
    // The refused verify has to end by itself while the uninstall is still held, leaving the state
    // and the status text as they were.
    EXPECT_EQ(vm.State(), LauncherState::Idle);
    EXPECT_EQ(vm.StatusText(), "Uninstalling...");

    {
        // Changed under the mutex so that it cannot fall between the lookup's check and its sleep,
        // where the notification would be lost. The block ends before notify_all, so the woken
        // lookup finds the mutex free.
        std::lock_guard lock(mutex);
        holdLookup = false;
    }
    released.notify_all();
    ASSERT_TRUE(ProcessEventsUntil([&] { return done; }));

    EXPECT_EQ(ReadTree(game), (Tree{{"notes/mine.txt", "the player's"}}));
    EXPECT_FALSE(vm.IsUninstalling());
    EXPECT_FALSE(vm.IsGameInstalled());
    EXPECT_EQ(vm.LocalVersion(), 0);
    EXPECT_TRUE(vm.CorruptedFiles().empty());
    EXPECT_EQ(vm.StatusText(), "Game uninstalled");
    EXPECT_EQ(log.Count(LogLevel::Info, "Game uninstalled"), 1);
    EXPECT_TRUE(vm.CheckForUpdatesCommand()->CanExecute());
}

TEST_F(UninstallTest, AFailureSaysWhyAndTheViewShowsWhatIsLeft) {
    MainViewModel& vm = Model();
    LogRecorder errors(LogLevel::Error);
    bool done = false;
    StartUninstall(done);
    // What is left after the failure: the record stays, and says so.
    installation = {game, game / "game.manifest", true, 33, true};
    {
        const fs::path locked = game / "bin/lib.dll";
        // The hook's result is the error the operation meets: EACCES for removing this one file, 0
        // to let anything else through.
        Platform::ScopedFileFault denied([&](Platform::FileOperation operation, const fs::path& path) {
            return operation == Platform::FileOperation::Remove && path == locked ? EACCES : 0;
        });
        // The answer and the wait stay inside the block, since the fault lasts only as long as
        // denied does and the deletion starts after the answer.
        dialogs->Close(MessageDialogResult::Yes);
        ASSERT_TRUE(ProcessEventsUntil([&] { return done; }));
    }

    EXPECT_EQ(errors.Count(LogLevel::Error, "Uninstall failed"), 1)
        << ::testing::PrintToString(errors.Lines());
    EXPECT_NE(vm.StatusText(), "Uninstalling...");
    EXPECT_NE(vm.StatusText(), "Game uninstalled");
    EXPECT_FALSE(vm.StatusText().isEmpty());
    EXPECT_TRUE(fs::exists(game / "bin/lib.dll"));
    EXPECT_TRUE(fs::exists(game / "game.manifest"));
    EXPECT_TRUE(vm.IsGameInstalled());
    // The folder's manifest says 40, while the state set above says 33. Seeing 33 shows that the
    // view asked for the installation state again after the failure and did not keep its old
    // value.
    EXPECT_EQ(vm.LocalVersion(), 33);
    EXPECT_FALSE(vm.IsUninstalling());
}

TEST_F(UninstallTest, WithoutAnUninstallerNothingIsAskedOrDeleted) {
    // Must come before the first Model() call, which picks up the member through Services().
    uninstaller.reset();
    const Tree before = ReadTree(game);
    MainViewModel& vm = Model();
    vm.SetState(LauncherState::Idle);
    LogRecorder errors(LogLevel::Error);

    Run(vm.UninstallAsync());

    // The flow fails before it asks, so the player never confirms something that cannot be done.
    // That is also why StartUninstall, which waits for a question, is not used here.
    EXPECT_TRUE(dialogs->Dialogs.empty());
    EXPECT_EQ(errors.Count(LogLevel::Error, "Uninstall failed"), 1);
    EXPECT_EQ(vm.StatusText(), "Error: The game cannot be uninstalled from the main view.");
    EXPECT_EQ(ReadTree(game), before);
    EXPECT_TRUE(vm.IsGameInstalled());
}

}  // namespace
}  // namespace QuendaLauncher::Testing
