/*
 * Tests the check that keeps the game's main menu files intact in an installed client. The fixture
 * publishes a release through a local nginx, copies the same content into a client folder and
 * builds an engine that downloads from that server. Tests then damage an archive, the install
 * record or the server's files, call EnsureMenuAssets and compare the archives, the stored stamp,
 * the log, the recorded waits and the file operations. A passing check leaves a stamp that lets
 * the next one skip reading the archives, so several tests look at whether a stamp exists. The
 * last tests call the static helpers directly and need no server.
 */
#include "QuendaLauncher/Services/Update/Verify/MainMenuAssetCheck.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <set>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/GameFolder/GameClientProcessGuard.h"
#include "QuendaLauncher/Services/Pck/PckVerifier.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/ClientStandIn.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/NginxServer.h"
#include "fixtures/PckFixtures.h"
#include "fixtures/PckServiceFixtures.h"
#include "fixtures/ReleasePublisher.h"
#include "fixtures/TempDirectory.h"
#include "tests/QuendaLauncher/Services/Update/ServedEngine.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
using Contents = std::map<std::string, Quenda::Data::Pck::Bytes>;
using Platform::FileOperation;

// Damaged compares paths exactly, so this spelling, backslashes included, must be the one stored
// in the archive.
constexpr const char* MenuImage = "surfaces\\tarnesk\\u52-hud\\menu-state\\play.png";

// Eleven menu windows and inventory.xml, which is not a menu entry and so shows whether the check
// leaves other entries alone.
PckFixtures::FixtureArchive InterfacesArchive() {
    PckFixtures::FixtureArchive archive;
    for (const char* name : {"winmain", "winmainb", "winmain1", "winmain2", "winmain2b", "winmain3",
                             "winmain3b", "winmain4", "winmain4b", "winmain5", "winmain5b"}) {
        archive.Entries.push_back(
            {std::string("interfaces\\") + name + ".xml", PckFixtures::ToBytes(fmt::format("<{} />", name))});
    }
    archive.Entries.push_back({"interfaces\\inventory.xml", PckFixtures::ToBytes("<inventory />")});
    return archive;
}

// Two images lie in the menu-state folder and map.png lies outside it, so the archive still has an
// entry when the menu ones are filtered out.
PckFixtures::FixtureArchive SurfacesArchive() {
    PckFixtures::FixtureArchive archive;
    archive.Entries = {{MenuImage, PckFixtures::Noise(6'000, 1)},
                       {"surfaces\\tarnesk\\u52-hud\\menu-state\\quit.png", PckFixtures::Noise(3'000, 2)},
                       {"surfaces\\tarnesk\\u52-hud\\map.png", PckFixtures::Noise(4'000, 3)}};
    return archive;
}

// Replaces one entry's content, as a damaged or stale copy on disk would hold.
PckFixtures::FixtureArchive Damaged(PckFixtures::FixtureArchive archive, const std::string& innerPath) {
    // A path that matches no entry returns the archive unchanged. The archive is taken by value,
    // so calls can be nested to damage several entries.
    for (auto& entry : archive.Entries) {
        if (entry.GbkPath == innerPath) {
            entry.Content = PckFixtures::ToBytes("damaged");
        }
    }
    return archive;
}

// A published release v55 with both menu archives, served by nginx, installed in the client folder.
class MainMenuAssetCheckTest : public ::testing::Test {
protected:
    // The order matters: the content must exist before it is published and copied, and the engine
    // needs the port of the running server. A skip here also keeps the test body from running.
    void SetUp() override {
        if (!NginxServer::Available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
        fs::create_directories(Content());
        PckFixtures::WriteArchive(Content() / "interfaces.pck", InterfacesArchive());
        PckFixtures::WriteArchive(Content() / "surfaces.pck", SurfacesArchive());
        PckFixtures::WriteFile(Content() / "data/other.bin", PckFixtures::ToBytes("not a menu file"));
        server_ = std::make_unique<NginxServer>(folder_ / "nginx", OriginTestBed::Shared().Pki(),
                                                std::vector<fs::path>{folder_ / "site"});
        ReleaseOptions options;
        options.Version = 55;
        options.BuildId = "b55";
        release_ = ReleasePublisher(folder_ / "site/_game").Publish(Content(), options);

        fs::create_directories(Client());
        // The client starts out equal to the release, so whatever differs later was caused by the
        // test itself.
        fs::copy(Content(), Client(), fs::copy_options::recursive);
        Install(55, "b55");

        engine_ = MakeServedEngine(bed_, server_->Port(0), Client(), folder_ / "verify");
    }

    fs::path Content() const { return folder_ / "content"; }
    fs::path Client() const { return folder_ / "client"; }
    // Rewrites only the record of what is installed; the archives stay as they are. That lets a
    // test claim another version or build over the same files. The doubled braces come out as
    // single ones after formatting.
    void Install(std::int32_t version, const std::string& buildId) {
        PckFixtures::WriteFile(
            Client() / "game.manifest",
            PckFixtures::ToBytes(fmt::format(R"({{"version":{},"buildId":"{}","totalFiles":3,)"
                                             R"("totalSize":1000}})",
                                             version, buildId)));
    }
    // Compares entries and their content rather than the archive files' bytes, so a repaired
    // archive may be laid out differently and still match.
    bool Matches(const char* archive) const {
        return ArchiveContents(Client() / archive) == ArchiveContents(Content() / archive);
    }
    // The engine's own instance, so the stamp seen here is the one that EnsureMenuAssets leaves.
    MainMenuAssetCheck& Check() { return engine_->MenuAssets(); }

    // Members are destroyed in reverse order: the child process and the engine go before the
    // server, and the folder they all work in goes last.
    TempDirectory folder_;
    DownloadTestBed bed_;
    std::unique_ptr<NginxServer> server_;
    PublishedRelease release_;
    std::unique_ptr<GameUpdateService> engine_;
    std::unique_ptr<RunningChild> client_;
};

// Every file operation the hook sees, by operation.
class OperationLog {
public:
    OperationLog()
        : hook_([this](FileOperation operation, const fs::path& path) {
              // File operations may come from several threads, so the sets are guarded. Returning
              // 0 lets the operation go ahead.
              std::lock_guard lock(mutex_);
              seen_[operation].insert(path);
              return 0;
          }) {}
    // Returns a copy taken under the lock, or an empty set when the operation was never seen.
    std::set<fs::path> Of(FileOperation operation) const {
        std::lock_guard lock(mutex_);
        auto found = seen_.find(operation);
        return found == seen_.end() ? std::set<fs::path>{} : found->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<FileOperation, std::set<fs::path>> seen_;
    // Declared last so that the mutex and the map exist before the hook can fire, and are still
    // there until it is removed.
    Platform::ScopedFileFault hook_;
};

TEST_F(MainMenuAssetCheckTest, RepairsADamagedLayoutAndMenuImageThenRepeatsFromTheStampAlone) {
    // One damaged entry here is a menu window and the other is not. With the image damaged below,
    // that makes two entries to restore, the number the log must give.
    PckFixtures::WriteArchive(
        Client() / "interfaces.pck",
        Damaged(Damaged(InterfacesArchive(), "interfaces\\winmain3b.xml"), "interfaces\\inventory.xml"));
    PckFixtures::WriteArchive(Client() / "surfaces.pck", Damaged(SurfacesArchive(), MenuImage));
    {
        LogRecorder info(LogLevel::Info);
        EXPECT_TRUE(engine_->EnsureMenuAssets({}));
        const std::string lines = fmt::format("{}", fmt::join(info.Lines(), "\n"));
        EXPECT_NE(lines.find("Restoring 2 game menu entries for v55."), std::string::npos) << lines;
    }
    EXPECT_TRUE(Matches("surfaces.pck"));
    // Only menu entries are checked: the damaged window that is not one stays as it was.
    Contents expected = ArchiveContents(Content() / "interfaces.pck");
    expected["interfaces\\inventory.xml"] = PckFixtures::ToBytes("damaged");
    EXPECT_EQ(ArchiveContents(Client() / "interfaces.pck"), expected);
    // The stored stamp must equal one computed afresh from the repaired archives, or the next
    // check could not rely on it.
    ASSERT_TRUE(Check().LastVerifiedStamp());
    EXPECT_EQ(*Check().LastVerifiedStamp(),
              Check().CreateMenuAssetStamp(*engine_->Metadata().ReadLocalGameManifest()));

    {
        // With a valid stamp the check only reads the install record and queries each archive and
        // its pkx once more; neither archive is opened. The block ends the recording before the
        // later full checks.
        OperationLog operations;
        EXPECT_TRUE(engine_->EnsureMenuAssets({}));
        EXPECT_EQ(operations.Of(FileOperation::Query),
                  (std::set<fs::path>{Client() / "interfaces.pck", Client() / "interfaces.pkx",
                                      Client() / "surfaces.pck", Client() / "surfaces.pkx"}));
        EXPECT_EQ(operations.Of(FileOperation::Read), std::set<fs::path>{Client() / "game.manifest"});
        EXPECT_TRUE(operations.Of(FileOperation::Write).empty());
    }

    // Clearing the hash cache forgets the passing check too: the next one runs in full.
    engine_->InvalidateHashCache();
    EXPECT_FALSE(Check().LastVerifiedStamp());
    EXPECT_TRUE(engine_->EnsureMenuAssets({}));
    EXPECT_TRUE(Check().LastVerifiedStamp());

    // A changed archive is read again in full.
    PckFixtures::WriteArchive(Client() / "surfaces.pck", Damaged(SurfacesArchive(), MenuImage));
    // Rewriting the archive moves its stamp, so the stored result no longer applies and the image
    // is repaired a second time.
    EXPECT_TRUE(engine_->EnsureMenuAssets({}));
    EXPECT_TRUE(Matches("surfaces.pck"));
}

TEST_F(MainMenuAssetCheckTest, InstallationsWithoutARecordOrBelowTheMinimumAreNotRead) {
    struct Case {
        std::string Name;
        std::function<void()> Arrange;
    };
    // The cases share one client folder and run in order; the second writes the record again that
    // the first removed.
    const std::vector<Case> cases{
        {"no game.manifest", [&] { fs::remove(Client() / "game.manifest"); }},
        {"version 54", [&] { Install(54, "b55"); }},
    };
    PckFixtures::WriteArchive(Client() / "surfaces.pck", Damaged(SurfacesArchive(), MenuImage));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Arrange();
        OperationLog operations;
        // The check reports success although surfaces.pck is damaged, because it does not apply to
        // such an installation.
        EXPECT_TRUE(engine_->EnsureMenuAssets({}));
        EXPECT_TRUE(operations.Of(FileOperation::Query).empty());
        // Reading the record is allowed but not required, since in the first case there is none to
        // read.
        for (const fs::path& read : operations.Of(FileOperation::Read)) {
            EXPECT_EQ(read, Client() / "game.manifest");
        }
        EXPECT_FALSE(Check().LastVerifiedStamp());
    }
    // The damage is still there, which a check that had read the archive would have repaired.
    EXPECT_FALSE(Matches("surfaces.pck"));
}

TEST_F(MainMenuAssetCheckTest, AMissingCurrentManifestIsRetriedTwiceOnTheClock) {
    const fs::path releases = folder_ / "site/_game/releases";
    // Both the plain and the compressed form are moved away, so neither can answer the request.
    for (const char* name : {"current.json", "current.json.gz"}) {
        fs::rename(releases / name, releases / (std::string(name) + ".held"));
    }
    PckFixtures::WriteArchive(Client() / "surfaces.pck", Damaged(SurfacesArchive(), MenuImage));
    int waits = 0;
    bed_.Clock.OnWait = [&] {
        // The first attempt and the first retry both fail. The files come back during the second
        // wait, so the third attempt succeeds.
        if (++waits == 2) {
            for (const char* name : {"current.json", "current.json.gz"}) {
                fs::rename(releases / (std::string(name) + ".held"), releases / name);
            }
        }
    };
    LogRecorder info(LogLevel::Info);
    EXPECT_TRUE(engine_->EnsureMenuAssets({}));

    using std::chrono::milliseconds;
    // The pause grows from 500 to 1000 milliseconds. The waits are only recorded by the test
    // clock.
    EXPECT_EQ(bed_.Clock.Waits(), (std::vector<milliseconds>{milliseconds(500), milliseconds(1000)}));
    std::vector<std::string> interrupted;
    for (const std::string& line : info.Lines()) {
        if (line.starts_with("Game menu check interrupted")) {
            interrupted.push_back(line);
        }
    }
    const std::string reason = "Could not retrieve the current game menu manifest.. Retrying.";
    EXPECT_EQ(interrupted, (std::vector<std::string>{"Game menu check interrupted (attempt 1): " + reason,
                                                     "Game menu check interrupted (attempt 2): " + reason}));
    EXPECT_TRUE(Matches("surfaces.pck"));
    EXPECT_TRUE(Check().LastVerifiedStamp());
}

TEST_F(MainMenuAssetCheckTest, FailuresThatARetryCannotMendEndTheCheckAtOnce) {
    struct Case {
        std::string Name;
        std::function<void()> Arrange;
        std::string Warning;
    };
    const std::string mismatch = "The available manifest does not match the installed game menu build.";
    // The cases run in order on one fixture. The last one restores the matching record first, so
    // that a build mismatch cannot be what stops it.
    const std::vector<Case> cases{
        {"another build installed", [&] { Install(55, "b55-hotfix"); }, mismatch},
        // Without a build id no copy is known to be its own, and the current one is refused too.
        {"no build id", [&] { Install(55, ""); }, mismatch},
        {"a client runs",
         [&] {
             Install(55, "b55");
             client_ = std::make_unique<RunningChild>(PlaceClientStandIn(Client() / "ZorazedIviduz.exe"),
                                                      std::vector<std::string>{});
             // The child needs a moment to start, and the guard must already see it as running
             // when the check begins.
             ASSERT_TRUE(WaitUntil([&] {
                 return GameClientProcessGuard::Check(Client()).State == GameClientProcessState::Running;
             }));
         },
         "Close every game client running from this installation"},
    };
    PckFixtures::WriteArchive(Client() / "surfaces.pck", Damaged(SurfacesArchive(), MenuImage));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Arrange();
        LogRecorder warnings(LogLevel::Warning);
        EXPECT_FALSE(engine_->EnsureMenuAssets({}));
        const std::string lines = fmt::format("{}", fmt::join(warnings.Lines(), "\n"));
        EXPECT_NE(lines.find("Game menu check could not finish: " + c.Warning), std::string::npos) << lines;
        // No recorded wait means that no retry was made.
        EXPECT_TRUE(bed_.Clock.Waits().empty());
        EXPECT_FALSE(Matches("surfaces.pck"));
        EXPECT_FALSE(Check().LastVerifiedStamp());
    }
    client_.reset();
    // The record still names b55 and the client is gone, so the same damaged archive is now
    // repaired. This shows that only the running client blocked the third case.
    EXPECT_TRUE(engine_->EnsureMenuAssets({}));
    EXPECT_TRUE(Matches("surfaces.pck"));
}

TEST_F(MainMenuAssetCheckTest, AnArchiveChangedDuringTheCheckLeavesNoStamp) {
    // Nothing is damaged in this test, so the change of time is the only thing that can make the
    // check fail.
    int interfacesStats = 0;
    Platform::ScopedFileFault touch([&](FileOperation operation, const fs::path& path) {
        // The second stamp of the archive is the one that confirms the check.
        if (operation == FileOperation::Query && path == Client() / "interfaces.pck" &&
            ++interfacesStats == 2) {
            // The time moves before the second query reads it, so the two stamps differ. Five
            // seconds is more than a coarse file time could round away.
            fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
        }
        return 0;
    });
    LogRecorder warnings(LogLevel::Warning);
    EXPECT_FALSE(engine_->EnsureMenuAssets({}));
    const std::string lines = fmt::format("{}", fmt::join(warnings.Lines(), "\n"));
    EXPECT_NE(lines.find("Game menu check could not finish: Game menu archives changed during verification."),
              std::string::npos)
        << lines;
    EXPECT_FALSE(Check().LastVerifiedStamp());
}

TEST_F(MainMenuAssetCheckTest, AManifestWithoutMenuEntriesInAnArchiveIsRefused) {
    PckContainerMap containers = PckRepairPlans::ContainersByKey(release_.Manifest);
    PckContainerEntry& surfaces = containers.at("surfaces.pck");
    // Collected in a separate list because the loop is still reading the container's own files;
    // they are replaced once it has finished.
    std::vector<PckInnerFileEntry> kept;
    for (const PckInnerFileEntry& file : surfaces.Files()) {
        // Only map.png is kept. The container is therefore not empty, and it must be refused for
        // lacking menu entries in particular.
        if (file.InnerPath().find("menu-state") == std::string_view::npos) {
            kept.push_back(file);
        }
    }
    surfaces.files = kept;
    // Leaves just the menu archives in the map, so the other file of the release plays no part in
    // the result.
    std::erase_if(containers,
                  [](const auto& item) { return !MainMenuAssetCheck::IsMenuArchiveName(item.first); });
    try {
        Check().VerifyMenuMembers(containers, {});
        FAIL() << "a surfaces.pck without menu entries was accepted";
    } catch (const InvalidDataError& error) {
        EXPECT_STREQ(error.what(), "The manifest does not describe menu entries in surfaces.pck.");
    }
}

TEST(MainMenuAssetCheck, TransientFailuresAreTimeOutsAndRetryableHttpAnywhereInTheChain) {
    // Wraps a failure as the inner cause of an I/O error, to test that the whole chain is
    // searched.
    const auto wrapped = [](std::exception_ptr inner) {
        return std::make_exception_ptr(IoError("reading failed", std::move(inner)));
    };
    struct Case {
        std::string Name;
        std::exception_ptr Failure;
        bool Transient;
    };
    // The wrapped 503 counts as transient while a plain I/O error does not, so it is the inner
    // failure that decides there. Among the statuses, 408, 429 and 503 are worth a retry and 404
    // is not.
    const std::vector<Case> cases{
        {"time-out", std::make_exception_ptr(TimeoutError("late")), true},
        {"request without status",
         std::make_exception_ptr(HttpRequestError("no answer", HttpRequestErrorKind::Connection)), true},
        {"503 inside an I/O failure", wrapped(std::make_exception_ptr(HttpError("busy", 503))), true},
        {"429", std::make_exception_ptr(HttpError("slow down", 429)), true},
        {"408", std::make_exception_ptr(HttpError("too slow", 408)), true},
        {"404", std::make_exception_ptr(HttpError("gone", 404)), false},
        {"a broken body is its own kind",
         std::make_exception_ptr(HttpIoError("reset", HttpRequestErrorKind::ResponseEnded)), false},
        {"plain I/O", std::make_exception_ptr(IoError("disk")), false},
        {"invalid data", std::make_exception_ptr(InvalidDataError("bad")), false},
    };
    for (const Case& c : cases) {
        try {
            // An exception_ptr cannot be inspected directly. Throwing it again and catching by
            // reference gives the helper the original object with its real type and inner cause.
            std::rethrow_exception(c.Failure);
        } catch (const std::exception& failure) {
            EXPECT_EQ(MainMenuAssetCheck::IsTransientMenuFailure(failure), c.Transient) << c.Name;
        }
    }
}

// The menu stamp is the archive stamp that the hash cache ties its digests to, read with one stat
// per file, and it moves with either file's length or last-write time.
TEST(MainMenuAssetCheck, ArchiveStampFollowsThePckAndItsPkx) {
    TempDirectory folder;
    const fs::path pck = folder / "surfaces.pck";
    // Without an archive there is no stamp, rather than a stamp of some fixed value.
    EXPECT_FALSE(MainMenuAssetCheck::GetMenuArchiveStamp(pck));
    PckFixtures::WriteArchive(pck, SurfacesArchive());
    const auto alone = MainMenuAssetCheck::GetMenuArchiveStamp(pck);
    ASSERT_TRUE(alone);
    EXPECT_EQ(*alone, static_cast<std::int64_t>(PckVerifier::ArchiveStamp(pck)));

    // The pck is not touched from here on, so each later change of the stamp comes from the pkx
    // alone.
    PckFixtures::WriteFile(folder / "surfaces.pkx", PckFixtures::ToBytes("partner"));
    const auto paired = MainMenuAssetCheck::GetMenuArchiveStamp(pck);
    EXPECT_EQ(paired, static_cast<std::int64_t>(PckVerifier::ArchiveStamp(pck)));
    EXPECT_NE(paired, alone);
    // The time is moved by hand, so the result does not depend on how finely the file system
    // records times.
    fs::last_write_time(folder / "surfaces.pkx",
                        fs::last_write_time(folder / "surfaces.pkx") + std::chrono::seconds(1));
    EXPECT_NE(MainMenuAssetCheck::GetMenuArchiveStamp(pck), paired);
}

TEST(MainMenuAssetCheck, MenuEntriesAndManifestsOfTheInstalledRelease) {
    EXPECT_TRUE(MainMenuAssetCheck::IsMenuEntry("Interfaces.PCK", "INTERFACES/WinMain4b.xml"));
    // The window names form a fixed set: winmain5 belongs to it and winmain6 does not, so a shared
    // prefix is not enough.
    EXPECT_FALSE(MainMenuAssetCheck::IsMenuEntry("interfaces.pck", "interfaces/winmain6.xml"));
    // A path counts only in its own archive; the menu-state folder means nothing inside
    // interfaces.pck.
    EXPECT_FALSE(
        MainMenuAssetCheck::IsMenuEntry("interfaces.pck", "surfaces/tarnesk/u52-hud/menu-state/a.png"));
    EXPECT_TRUE(MainMenuAssetCheck::IsMenuEntry("surfaces.pck", "Surfaces/Tarnesk/U52-HUD/Menu-State/a.png"));
    // The path must lie inside the menu-state folder, and a file name that merely begins with the
    // same letters does not.
    EXPECT_FALSE(MainMenuAssetCheck::IsMenuEntry("surfaces.pck", "surfaces/tarnesk/u52-hud/menu-states.png"));
    // The name is compared as a whole, so an archive of the same name in a subfolder is not a menu
    // archive.
    EXPECT_FALSE(MainMenuAssetCheck::IsMenuArchiveName("data/interfaces.pck"));

    GameManifest installed;
    installed.version = 55;
    // Differs from the release's id only in letter case, which must still count as the same build.
    installed.buildId = "B55";
    ChunkManifest release;
    release.version = 55;
    release.buildId = "b55";
    EXPECT_TRUE(MainMenuAssetCheck::IsManifestForInstalledRelease(release, installed));
    EXPECT_FALSE(MainMenuAssetCheck::IsManifestForInstalledRelease(std::nullopt, installed));
    // Version and build id still agree here, so being a delta is reason enough to refuse the
    // manifest.
    ChunkManifest delta = release;
    delta.isDelta = true;
    EXPECT_FALSE(MainMenuAssetCheck::IsManifestForInstalledRelease(delta, installed));
    ChunkManifest later = release;
    later.version = 56;
    EXPECT_FALSE(MainMenuAssetCheck::IsManifestForInstalledRelease(later, installed));
}

}  // namespace
}  // namespace QuendaLauncher::Testing
