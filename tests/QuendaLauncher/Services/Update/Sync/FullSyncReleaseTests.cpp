// The engine's synchronisation and repair entries against two releases served over HTTPS: an
// empty folder becomes a release, an installed release becomes the next one fetching only what
// changed, damaged installs are repaired, and each way a stage can fail ends the way the player is
// told about it.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/ServiceSite.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Failures/LauncherFailures.h"
#include "QuendaLauncher/Services/Http/Downloads/SessionStats.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Update/Common/HashService.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"
#include "QuendaLauncher/Services/Update/Sync/FullSync.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/ClientStandIn.h"
#include "fixtures/FakeSettingsService.h"
#include "fixtures/FileTrees.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/NginxServer.h"
#include "fixtures/PckFixtures.h"
#include "fixtures/PckServiceFixtures.h"
#include "fixtures/ReleasePublisher.h"
#include "fixtures/TempDirectory.h"
#include "tests/QuendaLauncher/Services/Http/Downloads/DownloadTestBed.h"
#include "tests/QuendaLauncher/Services/Update/RecordingDownloads.h"
#include "tests/QuendaLauncher/Services/Update/TestEngine.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// Paths inside a release with forward slashes, so one constant serves to build file paths, as a
// key in the compared trees and as the item named in a failure. Models is in both releases with
// one inner file changed, Sounds is the same in both, and Legacy is in release 1 alone.
constexpr const char* Models = "data/models.pck";
constexpr const char* Sounds = "data/sounds.pck";
constexpr const char* Legacy = "data/legacy.pck";

// Gives folders as paths relative to the root, so two trees at different places compare equal. An
// empty folder left behind shows up here even though it holds no file.
std::vector<std::string> Folders(const fs::path& folder) {
    std::vector<std::string> folders;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_directory()) {
            folders.push_back(entry.path().lexically_relative(folder).generic_string());
        }
    }
    // Directory iteration has no fixed order, so without sorting two equal trees could compare as
    // different.
    std::sort(folders.begin(), folders.end());
    return folders;
}

// Release 1 and release 2 of a small client published into one tree that nginx serves. Release 2
// changes a regular file and one inner file, adds a file, and drops a file and an archive.
class SyncTest : public ::testing::Test {
protected:
    // Builds the content folders first, publishes them, starts nginx over the result and creates
    // the engine last, because the engine needs the port of the running server. When nginx is
    // absent the skip ends the setup here and the test body does not run, so the pointers below
    // stay null.
    void SetUp() override {
        if (!NginxServer::Available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
        PckFixtures::FixtureArchive models1;
        models1.Entries = {{"models\\hero.mdl", PckFixtures::Noise(9'000, 1)},
                           {"tex\\a.dds", PckFixtures::Noise(4'000, 2)},
                           {"tex\\b.dds", PckFixtures::Noise(3'000, 3)},
                           {"gfx\\temp\\glow.dds", PckFixtures::Noise(1'800, 4)}};
        // Only entry 1, tex\a.dds, gets other bytes, and it keeps its size of 4,000. The change
        // can therefore be found by content and not by length, and the other three inner files
        // must not be fetched again.
        PckFixtures::FixtureArchive models2 = models1;
        models2.Entries[1].Content = PckFixtures::Noise(4'000, 12);
        PckFixtures::FixtureArchive sounds;
        sounds.Entries = {{"snd\\a.ogg", PckFixtures::Noise(2'000, 20)},
                          {"snd\\b.ogg", PckFixtures::Noise(2'500, 21)}};
        PckFixtures::FixtureArchive legacy;
        legacy.Entries = {{"old.txt", PckFixtures::ToBytes("old")}};

        // Writes what both releases have in common. The sounds archive and bin/client.dat come out
        // identical each time, so an update from release 1 to release 2 that fetches either of
        // them breaks the object counts in the tests.
        const auto writeCommon = [&](const fs::path& content, const PckFixtures::FixtureArchive& models) {
            fs::create_directories(content / "data");
            PckFixtures::WriteFile(content / "bin/client.dat", PckFixtures::Noise(1'500, 50));
            PckFixtures::WriteArchive(content / Models, models);
            PckFixtures::WriteArchive(content / Sounds, sounds);
        };
        writeCommon(Content(1), models1);
        WriteText(Content(1) / "data/readme.txt", "release one");
        WriteText(Content(1) / "old/stale/gone.bin", "dropped in release two");
        PckFixtures::WriteArchive(Content(1) / Legacy, legacy);
        writeCommon(Content(2), models2);
        WriteText(Content(2) / "data/readme.txt", "release two");
        WriteText(Content(2) / "data/new.bin", "new in release two");

        // Both releases go into one tree, release 2 last. The tests that call Repair without a
        // target expect the folder to end as release 2, while other tests pass the manifests kept
        // here to choose a release themselves.
        ReleasePublisher publisher(folder_ / "site/_game");
        ReleaseOptions options;
        options.Version = 1;
        options.BuildId = "b1";
        release1_ = publisher.Publish(Content(1), options).Manifest;
        options.Version = 2;
        options.BuildId = "b2";
        release2_ = publisher.Publish(Content(2), options).Manifest;
        // The served root is the site folder, one level above _game, which is why request
        // addresses carry "/_game/" and Objects() can cut them there.
        nginx_ = std::make_unique<NginxServer>(folder_ / "nginx", OriginTestBed::Shared().Pki(),
                                               std::vector<fs::path>{folder_ / "site"});

        const std::string origin = "https://localhost:" + std::to_string(nginx_->Port(0));
        // The recorder wraps the real download service, so transfers still go over HTTPS while the
        // tests can read which addresses were asked for.
        downloads_ = std::make_shared<RecordingDownloads>(std::shared_ptr(net_.Service()));
        engine_ = MakeTestEngine(net_, origin, {Client(), folder_ / "verify"}, true, "unknown", downloads_,
                                 {}, &stats_);
        engine_->InitializeUpdateSources({origin + "/_game"});
    }

    fs::path Content(int release) const { return folder_ / ("content" + std::to_string(release)); }
    fs::path Client() const { return folder_ / "client"; }

    // Release 1 installed as its installer leaves it, with a file of the player's.
    void InstallReleaseOne() {
        // A recursive copy creates the client folder but throws on a file that already exists. A
        // test that installs more than once has to remove the client folder first.
        fs::copy(Content(1), Client(), fs::copy_options::recursive);
        // This file is in neither release. It must disappear together with data/legacy.pck,
        // whereas notes/mine.txt, which is in neither release as well, must survive.
        WriteText(Client() / "data/legacy.pkx", "partner of the dropped archive");
        WriteText(Client() / "notes/mine.txt", "the player's");
        WriteText(Client() / "game.manifest", R"({"version":1,"buildId":"b1"})");
    }
    void InstallReleaseTwo() {
        fs::copy(Content(2), Client(), fs::copy_options::recursive);
        WriteText(Client() / "game.manifest", R"({"version":2,"buildId":"b2"})");
    }

    // The objects fetched under the served tree, as their paths below "/_game/".
    std::multiset<std::string> Objects() const {
        // A multiset keeps repeats, so an object fetched twice makes a comparison fail instead of
        // vanishing. Requests outside the ridazar folder, such as those for release descriptions,
        // are left out. A call containing "/_game/ridazar/file/x" is kept as "ridazar/file/x".
        std::multiset<std::string> paths;
        for (const std::string& call : downloads_->Calls()) {
            if (const auto at = call.find("/_game/ridazar/"); at != std::string::npos) {
                paths.insert(call.substr(at + std::string_view("/_game/").size()));
            }
        }
        return paths;
    }
    // Looks up release 2 alone and returns the path in the form Objects() yields, so the two can
    // be compared directly, or appended to site/_game to reach the stored file.
    std::string ObjectOf(std::string_view path) const {
        for (const FileEntry& file : Json::Items(release2_.files)) {
            if (Json::Text(file.path) == path) {
                return file.ObjectPath();
            }
        }
        // A path that is not a regular file of release 2 is a mistake in the test, so it stops the
        // test rather than returning an empty path, which would point at the whole served folder.
        throw std::logic_error("no such file");
    }

    // Members are destroyed in reverse order: the engine goes before the statistics it holds a
    // pointer to, and the server goes before the folder it serves from. Keep this order when
    // adding members.
    TempDirectory folder_;
    ChunkManifest release1_;
    ChunkManifest release2_;
    std::unique_ptr<NginxServer> nginx_;
    DownloadTestBed net_;
    std::shared_ptr<RecordingDownloads> downloads_;
    SessionStats stats_;
    std::unique_ptr<GameUpdateService> engine_;
};

// The client folder does not even exist at the start. Comparing with the bare release content also
// shows that the synchronisation leaves no working files or folders behind and writes no
// game.manifest of its own.
TEST_F(SyncTest, AnEmptyFolderBecomesTheReleaseByteForByte) {
    EXPECT_TRUE(engine_->SyncToManifest(release1_, {.RemoveObsoleteEntries = true}, nullptr, {}));
    EXPECT_EQ(ReadTree(Client()), ReadTree(Content(1)));
    EXPECT_EQ(Folders(Client()), Folders(Content(1)));
    EXPECT_EQ(engine_->LastFailure(), std::nullopt);
}

TEST_F(SyncTest, AnInstalledReleaseBecomesTheNextFetchingOnlyWhatChangedWithRisingProgress) {
    InstallReleaseOne();
    // The callback may be called from download threads, so the list is guarded while it grows. It
    // is read without the lock only after the synchronisation has returned.
    std::mutex mutex;
    std::vector<DualProgress> reports;
    ProgressCallback<DualProgress> sink([&](const DualProgress& report) {
        std::lock_guard lock(mutex);
        reports.push_back(report);
    });

    EXPECT_TRUE(engine_->SyncToManifest(release2_, {.RemoveObsoleteEntries = true}, &sink, {}));

    // The dropped file, the dropped archive with its partner and the folders they leave empty
    // are gone; the player's file and the installed-release marker stay.
    Tree expected = ReadTree(Content(2));
    expected.erase(Models);  // rewritten in place: compared by its contents below
    expected.emplace("notes/mine.txt", "the player's");
    // The marker still names release 1 after a successful synchronisation to release 2: updating
    // it is not part of this call.
    expected.emplace("game.manifest", R"({"version":1,"buildId":"b1"})");
    Tree installed = ReadTree(Client());
    installed.erase(Models);
    EXPECT_EQ(installed, expected);
    EXPECT_FALSE(fs::exists(Client() / "old"));
    EXPECT_EQ(ArchiveContents(Client() / Models), ArchiveContents(Content(2) / Models));

    // The two new regular objects and the one changed inner file; no archive came whole.
    const std::multiset<std::string> objects = Objects();
    std::multiset<std::string> regular;
    std::multiset<std::string> inner;
    // Regular files are stored under ridazar/file/; whatever else was fetched lands in the second
    // set and has to be accounted for as inner files.
    for (const std::string& object : objects) {
        (object.starts_with("ridazar/file/") ? regular : inner).insert(object);
    }
    EXPECT_EQ(regular, (std::multiset<std::string>{ObjectOf("data/new.bin"), ObjectOf("data/readme.txt")}));
    // Stops the test when the set is empty, because the next check reads its first element.
    ASSERT_EQ(inner.size(), 1u) << fmt::format("{}", fmt::join(inner, ", "));
    EXPECT_NE(inner.begin()->find("models"), std::string::npos);
    EXPECT_FALSE(downloads_->Asked(".pck"));
    // The session's traffic figure counts each fetched object's stored bytes once.
    std::int64_t served = 0;
    // Sizes are read from the served tree, so the traffic figure is held against the objects as
    // stored and not against the size of the files they become once installed.
    for (const std::string& object : objects) {
        served += static_cast<std::int64_t>(fs::file_size(folder_ / "site/_game" / object));
    }
    EXPECT_EQ(stats_.CdnDownloadedBytes.load(), served);

    // Files from 0 to 82, containers from 82 to 100, never going down.
    std::size_t first = reports.size();
    std::size_t complete = reports.size();
    std::size_t end = reports.size();
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const std::string& message = reports[i].Message;
        // Takes the first downloading report only. Reports before it belong to the check of the
        // existing files and are left out of the rising sequence.
        if (first == reports.size() && reports[i].Phase == DualProgress::PhaseDownloading) {
            first = i;
        }
        if (message.starts_with("Download complete: 2/2 files")) {
            complete = i;
        }
        if (message == "Archive installation complete. Checking game files...") {
            end = i;
        }
    }
    ASSERT_LT(first, complete);
    ASSERT_LT(complete, end);
    for (std::size_t i = first; i <= end; ++i) {
        SCOPED_TRACE(reports[i].Message);
        if (i > first) {
            EXPECT_GE(reports[i].OverallPercent, reports[i - 1].OverallPercent);
        }
        // The two bounds meet at the completion report: up to it the percentage may not exceed 82,
        // from it on it may not be below 82, so that report has to show exactly 82.
        EXPECT_LE(reports[i].OverallPercent, i <= complete ? 82 : 100);
        EXPECT_GE(reports[i].OverallPercent, i < complete ? 0 : 82);
    }
    EXPECT_EQ(reports[complete].OverallPercent, 82);
    EXPECT_EQ(reports[end].OverallPercent, 100);
    // Searches strictly between the two reports: the +1 skips the completion report and the end of
    // the range is exclusive.
    EXPECT_TRUE(std::any_of(reports.begin() + static_cast<std::ptrdiff_t>(complete) + 1,
                            reports.begin() + static_cast<std::ptrdiff_t>(end),
                            [](const DualProgress& report) {
                                return report.Message.starts_with("Installing game files: Archive 1/1");
                            }));
}

TEST_F(SyncTest, RepairMendsEachKindOfDamage) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& client)> damage;
    };
    // Each case damages a fresh install of release 2 in one way. The wrong text "release tw0" has
    // the same 11 characters as "release two", so a check of sizes alone would miss it.
    const std::vector<Case> cases = {
        {"missing file", [](const fs::path& client) { fs::remove(client / "data/new.bin"); }},
        {"wrong bytes", [](const fs::path& client) { WriteText(client / "data/readme.txt", "release tw0"); }},
        {"damaged inner file",
         [](const fs::path& client) {
             // The bytes passed are those of snd\a.ogg from the setup. Size and seed must stay
             // equal to the ones there, because the content identifies which stored inner file to
             // damage.
             DamageStoredInnerFile(client / Sounds, PckFixtures::Noise(2'000, 20));
         }},
        // A folder named like one the launcher leaves alone in the client folder, inside an archive.
        {"damaged inner file under a temp folder",
         [](const fs::path& client) {
             // This is the content of gfx\temp\glow.dds from the setup, with the same tie between
             // size and seed.
             DamageStoredInnerFile(client / Models, PckFixtures::Noise(1'800, 4));
         }},
        {"truncated archive",
         [](const fs::path& client) {
             fs::resize_file(client / Models, fs::file_size(client / Models) / 2);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from nothing, since installing over existing files throws and a leftover of the
        // previous case would blur this one.
        fs::remove_all(Client());
        InstallReleaseTwo();
        c.damage(Client());
        // One engine serves every case while the folder is replaced behind its back. Hashes
        // remembered from the previous case could otherwise be taken for those of the new files.
        engine_->InvalidateHashCache();
        // Shows that the damage is visible before the repair. Without this a case whose damage
        // went unnoticed would pass without testing anything.
        ASSERT_FALSE(engine_->VerifyAgainstManifest(release2_, nullptr, {}).empty());

        engine_->Repair({}, nullptr, {});

        EXPECT_TRUE(engine_->VerifyAgainstManifest(release2_, nullptr, {}).empty());
        Tree installed = ReadTree(Client());
        Tree expected = ReadTree(Content(2));
        // Archives are compared by their entries, because a repair may lay out the same content
        // differently. They are then taken out of both trees so the rest can be compared byte for
        // byte.
        for (const char* archive : {Models, Sounds}) {
            EXPECT_EQ(ArchiveContents(Client() / archive), ArchiveContents(Content(2) / archive));
            installed.erase(archive);
            expected.erase(archive);
        }
        expected.emplace("game.manifest", R"({"version":2,"buildId":"b2"})");
        EXPECT_EQ(installed, expected);
    }
}

TEST_F(SyncTest, AFullDiskEndsTheSyncAsDiskWithoutRebuildingTheArchive) {
    InstallReleaseOne();
    // The hook returns the error number to raise, or 0 to let the operation through. Matching the
    // start of the name also catches files written beside the archive under a longer name, such as
    // models.pck.repairtx.json.
    const Platform::ScopedFileFault full([](Platform::FileOperation operation, const fs::path& path) {
        const bool write =
            operation == Platform::FileOperation::Create || operation == Platform::FileOperation::Write ||
            operation == Platform::FileOperation::Append || operation == Platform::FileOperation::Move;
        return write && path.filename().string().starts_with("models.pck") ? ENOSPC : 0;
    });
    LogRecorder log;

    EXPECT_FALSE(engine_->SyncToManifest(release2_, {.RemoveObsoleteEntries = true}, nullptr, {}));

    const auto failure = engine_->LastFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->Kind, FailureKind::Disk);
    EXPECT_EQ(failure->Item, std::optional<std::string>(Models));
    EXPECT_EQ(failure->Detail,
              std::optional<std::string>(std::string("Failed to install PCK container ") + Models));
    // Writing the whole archive anew would need even more space, so a full disk must end the
    // attempt with neither a rebuild nor a download of the archive.
    EXPECT_TRUE(log.Containing("rebuilding the whole archive").empty());
    EXPECT_FALSE(downloads_->Asked(".pck"));
    // The failed install leaves the old entries readable, so the player still has the archive of
    // release 1.
    EXPECT_EQ(ArchiveContents(Client() / Models), ArchiveContents(Content(1) / Models));
}

TEST_F(SyncTest, AContainerThatCannotBeChangedInPlaceIsRebuiltWhole) {
    InstallReleaseOne();
    // Taken while the archive is still whole, so for this archive the findings name just the
    // changed inner file and lead to a partial install.
    const std::vector<FileHashInfo> mismatches = engine_->VerifyAgainstManifest(release2_, nullptr, {});
    // The archive loses its index after the check: the partial install its findings ask for fails.
    fs::resize_file(Client() / Models, fs::file_size(Client() / Models) / 2);
    LogRecorder log;

    // Handing over the earlier findings keeps the later truncation out of the plan. The engine
    // receives a pointer, so the list has to outlive the call.
    EXPECT_TRUE(engine_->FullSyncToManifest(release2_, {.KnownMismatches = &mismatches}, nullptr, {}));

    EXPECT_EQ(ArchiveContents(Client() / Models), ArchiveContents(Content(2) / Models));
    EXPECT_EQ(log.Containing("rebuilding the whole archive").size(), 1u);
    EXPECT_EQ(log.Containing("PCK container data/models.pck rebuilt after a failed partial install").size(),
              1u);
    // A partial install that failed but was made good by the rebuild counts as success and leaves
    // no failure to show.
    EXPECT_EQ(engine_->LastFailure(), std::nullopt);
}

TEST_F(SyncTest, AnArchiveWrongAsAWholeIsReplacedByItsPrebuiltArchive) {
    InstallReleaseTwo();
    // The cut comes before the synchronisation does its own check, so the archive is found wrong
    // as a whole and no partial install is tried.
    fs::resize_file(Client() / Models, fs::file_size(Client() / Models) / 2);
    LogRecorder log;

    ASSERT_TRUE(engine_->SyncToManifest(release2_, {}, nullptr, {}));

    EXPECT_EQ(ArchiveContents(Client() / Models), ArchiveContents(Content(2) / Models));
    // One prebuilt archive instead of the archive's inner files.
    const std::multiset<std::string> objects = Objects();
    // The rest of release 2 is intact, so this one object is all that may be fetched. The check
    // also guards the read of the first element below.
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_TRUE(objects.begin()->starts_with("ridazar/full/")) << *objects.begin();
    EXPECT_EQ(log.Containing("Full PCK archive installed: data/models.pck").size(), 1u);
    EXPECT_FALSE(fs::exists(Client() / "data/models.pck.repairtx.json"));
}

TEST_F(SyncTest, TheRebuildAfterAFailedPartialInstallTakesThePrebuiltArchiveOfItsOwnRelease) {
    // An earlier synchronisation of the process read release 2's prebuilt archives.
    InstallReleaseTwo();
    fs::resize_file(Client() / Models, fs::file_size(Client() / Models) / 2);
    ASSERT_TRUE(engine_->SyncToManifest(release2_, {}, nullptr, {}));
    // Confirms the state this test depends on: the engine now holds the prebuilt archives of
    // release 2, which must not be used for release 1 further down.
    ASSERT_TRUE(engine_->CurrentFullArchives());

    // Release 1 differs from it in one inner file of the archive, which goes before the partial
    // install: the whole archive is rebuilt for release 1.
    std::vector<FileHashInfo> mismatches;
    // Keeps only the findings inside the models archive. Release 1 also differs in regular files
    // and in the legacy archive, which would bring work into the run that has nothing to do with
    // the rebuild.
    for (const FileHashInfo& mismatch : engine_->VerifyAgainstManifest(release1_, nullptr, {})) {
        if (mismatch.ContainerPath == std::optional<std::string>(Models)) {
            mismatches.push_back(mismatch);
        }
    }
    ASSERT_FALSE(mismatches.empty());
    // Removed after the findings were taken: they still ask for one inner file, but there is no
    // archive left to put it into.
    fs::remove(Client() / Models);

    EXPECT_TRUE(engine_->FullSyncToManifest(release1_, {.KnownMismatches = &mismatches}, nullptr, {}));
    EXPECT_EQ(engine_->LastFailure(), std::nullopt);
    EXPECT_EQ(ArchiveContents(Client() / Models), ArchiveContents(Content(1) / Models));
}

TEST_F(SyncTest, AFailedRegularDownloadIsRecordedWithTheFile) {
    const std::string denied =
        "Access denied while downloading data/new.bin. Run the latest installer from " +
        std::string(ServiceSiteBaseUrl) + "/ and keep the folder it suggests.";
    struct Case {
        const char* name;
        // Sets up the trouble and returns whatever must stay alive to keep it going. A null result
        // means the trouble needs no holder, as when a served object has been deleted.
        std::function<std::unique_ptr<Platform::ScopedFileFault>()> fault;
        std::string detail;
        std::string message;
        std::string_view kind;
    };
    const std::vector<Case> cases = {
        {"the folder refuses the file",
         [] {
             return std::make_unique<Platform::ScopedFileFault>(
                 [](Platform::FileOperation operation, const fs::path& path) {
                     const bool write = operation == Platform::FileOperation::Create ||
                                        operation == Platform::FileOperation::Write ||
                                        operation == Platform::FileOperation::Move;
                     return write && path.filename().string().starts_with("new.bin") ? EACCES : 0;
                 });
         },
         denied, denied, FailureKind::Access},
        {"no source has the object",
         [this] {
             // The object stays deleted for the rest of the test, so this case comes last.
             fs::remove(folder_ / "site/_game" / ObjectOf("data/new.bin"));
             return nullptr;
         },
         "Regular file sync failed", "Failed to download file data/new.bin", FailureKind::Network},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Client());
        InstallReleaseOne();
        // Held until the end of the loop body, so the fault covers the synchronisation and is
        // lifted before the next case installs its files.
        const auto fault = c.fault();

        EXPECT_FALSE(engine_->SyncToManifest(release2_, {.RemoveObsoleteEntries = true}, nullptr, {}));

        const auto failure = engine_->LastFailure();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->Detail, std::optional(c.detail));
        EXPECT_EQ(failure->Item, std::optional<std::string>("data/new.bin"));
        EXPECT_EQ(failure->Kind, c.kind);
        ASSERT_TRUE(failure->Exception);
        // The exception has its own text: in the network case it names the file, while the
        // recorded detail is the general "Regular file sync failed". In the access case both are
        // the same.
        EXPECT_EQ(ExceptionObject(failure->Exception)->what(), c.message);
        // The containers were not reached.
        EXPECT_EQ(ArchiveContents(Client() / Models), ArchiveContents(Content(1) / Models));
    }
}

TEST_F(SyncTest, TheRegularFilesAreReportedFetchedOnceWhenTheLastOneHasArrived) {
    const auto regularObjects = [this] {
        std::multiset<std::string> objects = Objects();
        std::erase_if(objects,
                      [](const std::string& object) { return !object.starts_with("ridazar/file/"); });
        return objects;
    };
    struct Case {
        const char* name;
        std::function<void()> prepare;
        // The expected result of the run, followed by how often the notice is expected. A run with
        // nothing to fetch succeeds without the notice, and a failed download must not give it.
        bool synchronised;
        int calls;
    };
    const std::vector<Case> cases = {
        {"release one becomes release two", [this] { InstallReleaseOne(); }, true, 1},
        {"nothing to download", [this] { InstallReleaseTwo(); }, true, 0},
        {"a regular object is missing",
         [this] {
             InstallReleaseOne();
             fs::remove(folder_ / "site/_game" / ObjectOf("data/new.bin"));
         },
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Client());
        c.prepare();
        // The recorder is shared by the cases, so earlier requests are dropped. Otherwise the
        // objects of the first case would be counted again.
        downloads_->Clear();
        int calls = 0;
        std::multiset<std::string> fetchedByThen;
        // Runs the stage directly on the engine's context, because the notice is set on this
        // object before it runs.
        FullSync sync(engine_->SyncContext());
        sync.RegularFilesFetched = [&] {
            ++calls;
            fetchedByThen = regularObjects();
        };

        EXPECT_EQ(sync.Run(release2_, {}, nullptr, {}), c.synchronised);

        EXPECT_EQ(calls, c.calls);
        if (c.calls > 0) {
            // The set copied inside the notice equals the set after the run, so no regular object
            // was requested once the notice had been given.
            EXPECT_EQ(fetchedByThen, regularObjects());
            EXPECT_FALSE(fetchedByThen.empty());
        }
    }
}

TEST_F(SyncTest, CountingVerifiedFilesStartsTheContainersAtTheirShare) {
    InstallReleaseOne();
    std::vector<DualProgress> reports;
    std::mutex mutex;
    ProgressCallback<DualProgress> sink([&](const DualProgress& report) {
        std::lock_guard lock(mutex);
        reports.push_back(report);
    });

    EXPECT_TRUE(engine_->SyncToManifest(
        release2_, {.RemoveObsoleteEntries = true, .CountVerifiedAsProgress = true}, &sink, {}));

    // The release's units are its files and inner files; the work is the two files and the changed
    // inner file. The containers start at the share of the units already in place.
    std::size_t units = Json::Items(release2_.files).size();
    for (const PckContainerEntry& container : Json::Items(release2_.pckContainers)) {
        units += container.Files().size();
    }
    // Release 2 has three regular files and archives with four and two inner files. Counted as
    // nine units with three to fetch, 6/9 are in place; 6/9 of the 18 points for containers is 12,
    // so the report must show 82 + 12 = 94.
    const double inPlace = static_cast<double>(units - 3) / static_cast<double>(units);
    const auto verified = std::find_if(reports.begin(), reports.end(), [](const DualProgress& report) {
        return report.Message == "Existing files verified. Installing missing archives...";
    });
    ASSERT_NE(verified, reports.end());
    EXPECT_EQ(verified->OverallPercent, 82 + static_cast<int>(std::floor(inPlace * 18)));
}

TEST_F(SyncTest, AFileStillWrongAtTheFinalCheckFailsTheSyncAsDamaged) {
    InstallReleaseOne();
    // Something changes the file again once the sync has written it.
    ProgressCallback<DualProgress> sink([&](const DualProgress& report) {
        // This message comes after the last write and before the final check, so changing the file
        // inside the callback lands exactly between the two.
        if (report.Message == "Archive installation complete. Checking game files...") {
            WriteText(Client() / "data/readme.txt", "changed behind the sync's back");
        }
    });
    LogRecorder errors(LogLevel::Error);

    EXPECT_FALSE(engine_->SyncToManifest(release2_, {.RemoveObsoleteEntries = true}, &sink, {}));

    const auto failure = engine_->LastFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->Kind, FailureKind::Damaged);
    EXPECT_EQ(failure->Detail,
              std::optional<std::string>("SyncToManifest verification failed: 1 entries still mismatched"));
    EXPECT_EQ(failure->Item, std::optional<std::string>("data/readme.txt"));
    // The error log lists the mismatched entry on a line of its own, indented by two spaces.
    EXPECT_EQ(errors.StartingWith("  data/readme.txt").size(), 1u);
}

TEST_F(SyncTest, CancellingDuringTheFilesEndsCancelledWithoutARecordedFailure) {
    InstallReleaseOne();
    std::stop_source stop;
    ProgressCallback<DualProgress> sink([&](const DualProgress& report) {
        // The first downloading report asks for the stop. Later reports may ask again without
        // effect, so no flag is needed.
        if (report.Phase == DualProgress::PhaseDownloading) {
            stop.request_stop();
        }
    });

    EXPECT_THROW(engine_->SyncToManifest(release2_, {.RemoveObsoleteEntries = true}, &sink, stop.get_token()),
                 CancelledError);

    // Cancelling is reported by the exception alone; a recorded failure would tell the player of
    // an error that did not happen.
    EXPECT_EQ(engine_->LastFailure(), std::nullopt);
    EXPECT_EQ(ArchiveContents(Client() / Models), ArchiveContents(Content(1) / Models));
}

TEST_F(SyncTest, TheEntriesTouchNothingWhileAClientOfTheFolderRunsOrWhenStopped) {
    InstallReleaseOne();
    const Tree before = ReadTree(Client());
    // Planted so that the check after the refused synchronisation shows that starting one clears
    // an older failure, even when it then declines to run.
    engine_->RecordFailure(FailureKind::Network, "an earlier failure");
    {
        RunningChild client(PlaceClientStandIn(Client() / "ZorazedIviduz.exe"), {});
        EXPECT_THROW(engine_->SyncToManifest(release2_, {.RemoveObsoleteEntries = true}, nullptr, {}),
                     InvalidOperationError);
        EXPECT_EQ(engine_->LastFailure(), std::nullopt);
        EXPECT_THROW(engine_->Repair({.Target = &release2_}, nullptr, {}), InvalidOperationError);
    }
    fs::remove(Client() / "ZorazedIviduz.exe");
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(
        engine_->SyncToManifest(release2_, {.RemoveObsoleteEntries = true}, nullptr, stop.get_token()),
        CancelledError);
    EXPECT_THROW(engine_->Repair({.Target = &release2_}, nullptr, stop.get_token()), CancelledError);
    EXPECT_EQ(ReadTree(Client()), before);
    // None of the four refused calls sent a request, so both conditions are checked before
    // anything is asked of the server.
    EXPECT_TRUE(downloads_->Calls().empty());
}

// A delta release through the update entry: DeltaReleaseTests.
TEST_F(SyncTest, TheRepairEntryRefusesToRunWithoutACurrentRelease) {
    // Taking away the published release descriptions leaves the engine no current release to find,
    // and the call below names no target of its own.
    fs::remove_all(folder_ / "site/_game/releases");
    try {
        engine_->Repair({}, nullptr, {});
        // Reached only when the repair returns normally. The try block is used because the text of
        // the error is checked as well as its type.
        ADD_FAILURE() << "no failure";
    } catch (const InvalidOperationError& error) {
        EXPECT_STREQ(error.what(), "Current manifest not available for repair.");
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
