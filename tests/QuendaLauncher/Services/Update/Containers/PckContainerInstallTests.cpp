/*
 * Installs one archive into a client folder and compares what lands there, inner file by inner
 * file, with the published original. The fixture publishes a small release behind a local nginx
 * and points a real engine at it; the tests build an install from the engine's context and hand it
 * a full or partial plan. A full plan takes the prebuilt archive if it can and otherwise rebuilds
 * from inner files; a partial plan rewrites an archive already in place. Wrong index entries,
 * pending journals and failing file operations steer it off the normal path.
 */
#include "QuendaLauncher/Services/Update/Containers/PckContainerInstall.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Update/Common/HashService.h"
#include "QuendaLauncher/Services/Update/Containers/PckContainerState.h"
#include "QuendaLauncher/Services/Update/Containers/PckRepairPlans.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"
#include "fixtures/FakeSettingsService.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/NginxServer.h"
#include "fixtures/PckFixtures.h"
#include "fixtures/PckServiceFixtures.h"
#include "fixtures/ReleasePublisher.h"
#include "fixtures/TempDirectory.h"
#include "tests/QuendaLauncher/Services/Http/Downloads/DownloadTestBed.h"
#include "tests/QuendaLauncher/Services/Update/TestEngine.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;

// Keeps the reports in order of arrival. The lock keeps push_back whole if reports come from
// several threads; tests read Reports without it, so they must wait until the install call has
// returned.
class Recorder final : public IProgress<PckContainerProgress> {
public:
    void Report(const PckContainerProgress& value) override {
        std::lock_guard lock(mutex);
        Reports.push_back(value);
    }
    std::mutex mutex;
    std::vector<PckContainerProgress> Reports;
};

// A release with one archive served by nginx, and an engine with an empty client folder.
class PckContainerInstallTest : public ::testing::Test {
protected:
    // A skip or a failed ASSERT in here also keeps the test body from running, so the tests can
    // use server_ and engine_ without null checks.
    void SetUp() override {
        if (!NginxServer::Available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
        // The partial installs below pick Files()[1] as the changed file, so tex\a.dds has to stay
        // the second entry. The count of three is also written into the expected log lines.
        PckFixtures::FixtureArchive archive;
        archive.Entries = {{"models\\hero.mdl", PckFixtures::Noise(20'000, 3)},
                           {"tex\\a.dds", PckFixtures::Noise(5'000, 4)},
                           {"readme.txt", PckFixtures::ToBytes("hello")}};
        fs::create_directories(folder_ / "content/data");
        PckFixtures::WriteArchive(folder_ / "content/data/models.pck", archive);
        server_ = std::make_unique<NginxServer>(folder_ / "nginx", OriginTestBed::Shared().Pki(),
                                                std::vector<fs::path>{folder_ / "site"});
        ReleaseOptions options;
        release_ = ReleasePublisher(folder_ / "site/_game").Publish(folder_ / "content", options);

        const std::string origin = "https://localhost:" + std::to_string(server_->Port(0));
        engine_ = MakeTestEngine(bed_, origin, {Client(), folder_ / "verify"}, true, "9.8.7");
        engine_->InitializeUpdateSources({origin + "/_game"});
        engine_->SetCurrentFullArchives(engine_->Metadata().LoadFullArchiveIndex(release_.Manifest, {}));
        // Without an index the install would go straight to the rebuild from inner files, and the
        // tests of the prebuilt archive would exercise the wrong path.
        ASSERT_TRUE(engine_->CurrentFullArchives());
    }

    fs::path Client() const { return folder_ / "client"; }
    fs::path LivePck() const { return Client() / "data/models.pck"; }
    // The release holds a single archive, so index 0 is data/models.pck.
    const PckContainerEntry& Container() const { return Json::Items(release_.Manifest.pckContainers)[0]; }
    // Lists all files of the container, removes nothing and sets RequiresFullRebuild. That flag
    // lets the install start without a live archive; the partial plans below pass false and need
    // one.
    PckRepairPlan FullPlan() const {
        return {Container(), {Container().Files().begin(), Container().Files().end()}, {}, true};
    }
    // Maps inner paths to their bytes. Comparing these maps rather than the raw files lets a
    // rebuilt archive pass even when its layout differs from the published one.
    std::map<std::string, Quenda::Data::Pck::Bytes> Expected() {
        return ArchiveContents(folder_ / "content/data/models.pck");
    }
    // Looks for the .tmp ending alone, so a left payload cache or journal needs its own check. The
    // folder must exist, since the iterator throws otherwise.
    static bool HasTemporaries(const fs::path& folder) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.path().string().ends_with(".tmp")) {
                return true;
            }
        }
        return false;
    }

    // Members are destroyed from the bottom up: the engine goes first, while the test bed, the
    // server and the folder it works with still exist.
    TempDirectory folder_;
    DownloadTestBed bed_;
    std::unique_ptr<NginxServer> server_;
    PublishedRelease release_;
    std::unique_ptr<GameUpdateService> engine_;
};

TEST_F(PckContainerInstallTest, AMissingContainerComesFromThePrebuiltArchiveWithoutFetchingInnerFiles) {
    LogRecorder log(LogLevel::Info);
    Recorder progress;
    fs::create_directories(LivePck().parent_path());
    // A .pkx left from an earlier state would be read as part of the new archive's pair, so the
    // install has to remove it and not merely write the .pck.
    PckFixtures::WriteFile(Client() / "data/models.pkx", PckFixtures::ToBytes("stale partner"));
    PckContainerInstall install(engine_->ContainerInstallContext(),
                                [](const PckRepairPlan&, std::stop_token,
                                   IProgress<PckContainerProgress>*) -> std::unique_ptr<IPckPayloadFetch> {
                                    // The install asks this factory for inner files once it gives
                                    // up on the prebuilt archive. Being called at all is the
                                    // failure; the null return just satisfies the signature.
                                    ADD_FAILURE() << "inner files were fetched";
                                    return nullptr;
                                });
    install.InstallPckContainer(FullPlan(), {}, &progress);

    EXPECT_EQ(ArchiveContents(LivePck()), Expected());
    EXPECT_FALSE(fs::exists(Client() / "data/models.pkx"));  // the release has no .pkx part
    EXPECT_FALSE(HasTemporaries(Client()));
    ASSERT_FALSE(progress.Reports.empty());
    EXPECT_EQ(progress.Reports.back().Phase, "DownloadingArchive");
    EXPECT_EQ(progress.Reports.back().Percent, 100);
    const std::string lines = fmt::format("{}", fmt::join(log.Lines(), "\n"));
    EXPECT_NE(lines.find("PCK write complete: launcherVersion=9.8.7, mode=full-archive, path=" +
                         LivePck().string() + ", isAesEncrypted=False, files=3, pckSize="),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find(", pkxSize=0, pkxHash=none, archiveHash="), std::string::npos) << lines;

    // An archive that is there but wrong is replaced too; a pending change of it declines the
    // install, whichever journal it left.
    const PckFullArchive archive = engine_->CurrentFullArchives()->begin()->second;
    PckFixtures::WriteFile(LivePck(), PckFixtures::ToBytes("not an archive"));
    EXPECT_TRUE(install.TryInstallFullPckArchive(Container(), archive, nullptr, {}));
    EXPECT_EQ(ArchiveContents(LivePck()), Expected());
    EXPECT_FALSE(fs::exists(Client() / "data/models.pck.repairtx.json"));
    // Either journal means that an earlier change of the archive is unsettled. The install must
    // return false and leave even a broken live file as it was, because overwriting it would mix
    // with that change.
    for (const char* journal : {"data/models.pck.repairtx.json", "data/models.pck.inplacetx.json"}) {
        SCOPED_TRACE(journal);
        PckFixtures::WriteFile(LivePck(), PckFixtures::ToBytes("not an archive"));
        PckFixtures::WriteFile(Client() / journal, PckFixtures::ToBytes("{}"));
        EXPECT_FALSE(install.TryInstallFullPckArchive(Container(), archive, nullptr, {}));
        EXPECT_EQ(PckFixtures::ReadFile(LivePck()), PckFixtures::ToBytes("not an archive"));
        // Removed so that the next round is declined because of its own journal and not this one.
        fs::remove(Client() / journal);
    }
}

// A prebuilt archive of two parts over an installed pair: it replaces the pair under the repair
// journal, so a failure in the middle leaves the previous pair whole.
TEST_F(PckContainerInstallTest, APrebuiltArchiveReplacesTheInstalledPairUnderTheRepairJournal) {
    // Plain text will do for the parts: this path compares sizes and a hash and does not open the
    // result as an archive.
    const std::string pckPart = "prebuilt main part", pkxPart = "prebuilt overflow part";
    fs::create_directories(folder_ / "site/_game/ridazar/full/test");
    fs::create_directories(LivePck().parent_path());
    for (const auto& [name, bytes] : {std::pair{"pair.pck", pckPart}, std::pair{"pair.pkx", pkxPart}}) {
        PckFixtures::WriteFile(folder_ / "site/_game/ridazar/full/test" / name, PckFixtures::ToBytes(bytes));
    }
    PckFullArchive archive;
    archive.path = std::string("data/models.pck");
    // One hash covers both parts joined, main part first: 18 + 22 = 40 bytes here. Swapping the
    // order would give another hash and the archive would be refused.
    archive.hash = PckFixtures::Sha256Hex(PckFixtures::ToBytes(pckPart + pkxPart));
    archive.pckPath = std::string("ridazar/full/test/pair.pck");
    archive.pkxPath = std::string("ridazar/full/test/pair.pkx");
    archive.pckSize = static_cast<std::int64_t>(pckPart.size());
    archive.pkxSize = static_cast<std::int64_t>(pkxPart.size());
    const fs::path livePkx = Client() / "data/models.pkx";
    const auto installOld = [&] {
        PckFixtures::WriteFile(LivePck(), PckFixtures::ToBytes("old main part"));
        PckFixtures::WriteFile(livePkx, PckFixtures::ToBytes("old overflow part"));
    };
    // Names whatever lies beside the two live files, so a journal, a backup or a staged part shows
    // up whatever it is called.
    const auto leftovers = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(LivePck().parent_path())) {
            const std::string name = entry.path().filename().string();
            if (name != "models.pck" && name != "models.pkx") {
                names.push_back(name);
            }
        }
        return names;
    };
    PckContainerInstall install(engine_->ContainerInstallContext());

    // The first move onto the live overflow part fails.
    installOld();
    {
        std::atomic<bool> failed = false;
        // The hook returns an errno to fail an operation or 0 to let it through. exchange(true)
        // yields false just once, so the first move onto the .pkx gets EIO and a later one, such
        // as putting the old part back, succeeds.
        const Platform::ScopedFileFault fault([&](Platform::FileOperation operation, const fs::path& path) {
            return operation == Platform::FileOperation::Move && path == livePkx && !failed.exchange(true)
                       ? EIO
                       : 0;
        });
        EXPECT_FALSE(install.TryInstallFullPckArchive(Container(), archive, nullptr, {}));
        // Shows that the false above came after the injected fault, not from an earlier refusal
        // that never touched the pair.
        EXPECT_TRUE(failed.load());
    }
    EXPECT_EQ(PckFixtures::ReadFile(LivePck()), PckFixtures::ToBytes("old main part"));
    EXPECT_EQ(PckFixtures::ReadFile(livePkx), PckFixtures::ToBytes("old overflow part"));
    EXPECT_THAT(leftovers(), testing::IsEmpty());

    // Without a fault: the journal is written before the live pair changes, and gone after.
    std::vector<std::string> moves;
    {
        std::mutex mutex;
        // Injects nothing, as it returns 0 each time; it records the order in which files are
        // moved into the live folder.
        const Platform::ScopedFileFault watch([&](Platform::FileOperation operation, const fs::path& path) {
            if (operation == Platform::FileOperation::Move && path.parent_path() == LivePck().parent_path()) {
                std::lock_guard lock(mutex);
                moves.push_back(path.filename().string());
            }
            return 0;
        });
        EXPECT_TRUE(install.TryInstallFullPckArchive(Container(), archive, nullptr, {}));
    }
    EXPECT_EQ(PckFixtures::ReadFile(LivePck()), PckFixtures::ToBytes(pckPart));
    EXPECT_EQ(PckFixtures::ReadFile(livePkx), PckFixtures::ToBytes(pkxPart));
    EXPECT_THAT(leftovers(), testing::IsEmpty());
    // Both searches take the first match. With moves of the journal, models.pkx and models.pck,
    // the journal is at 0 and the first live part at 1. The reverse order would leave a moment
    // when a crash finds a changed pair and no journal to restore it from.
    const auto journal = std::find(moves.begin(), moves.end(), "models.pck.repairtx.json");
    const auto live = std::find_if(moves.begin(), moves.end(), [](const std::string& name) {
        return name == "models.pck" || name == "models.pkx";
    });
    ASSERT_NE(journal, moves.end()) << testing::PrintToString(moves);
    EXPECT_LT(journal, live) << testing::PrintToString(moves);
}

TEST_F(PckContainerInstallTest,
       AWrongPrebuiltArchiveInstallsNothingAndTheContainerIsRebuiltFromItsInnerFiles) {
    struct Case {
        std::string Name;
        std::function<void(PckFullArchive&)> Spoil;
    };
    const std::vector<Case> cases{
        {"combined hash differs", [](PckFullArchive& a) { a.hash = std::string(64, 'a'); }},
        {"size differs", [](PckFullArchive& a) { a.pckSize += 1; }},
        {"object missing", [](PckFullArchive& a) { a.pckPath = std::string(Json::Text(a.pckPath)) + "x"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Clears the archive that the previous case installed, so the comparison below cannot pass
        // on old content.
        fs::remove_all(Client());
        auto archives = *engine_->CurrentFullArchives();
        c.Spoil(archives.begin()->second);
        engine_->SetCurrentFullArchives(archives);
        LogRecorder warnings(LogLevel::Warning);
        Recorder progress;
        PckContainerInstall(engine_->ContainerInstallContext())
            .InstallPckContainer(FullPlan(), {}, &progress);

        EXPECT_EQ(ArchiveContents(LivePck()), Expected());
        EXPECT_FALSE(HasTemporaries(Client()));
        EXPECT_FALSE(fs::exists(Client() / "data/models.pck.cache"));
        const std::string lines = fmt::format("{}", fmt::join(warnings.Lines(), "\n"));
        EXPECT_NE(lines.find("Full PCK archive download failed for data/models.pck, rebuilding from files: "),
                  std::string::npos)
            << lines;
        // Progress must not fall back when the install switches from the download to the rebuild:
        // 0, 40, 40, 100 passes, 40 followed by 10 fails. With no reports at all, last stays 0 and
        // the final check fails.
        std::int32_t last = 0;
        for (const auto& report : progress.Reports) {
            EXPECT_GE(report.Percent, last) << report.Phase;
            last = report.Percent;
        }
        EXPECT_EQ(last, 100);
    }
}

TEST_F(PckContainerInstallTest, AContainerWithoutAPrebuiltArchiveIsRebuiltIntoAFolderThatDoesNotExistYet) {
    LogRecorder log(LogLevel::Info);
    // No index means no prebuilt archive to try, so this goes directly to the rebuild.
    engine_->SetCurrentFullArchives(std::nullopt);
    ASSERT_FALSE(fs::exists(LivePck().parent_path()));
    PckContainerInstall(engine_->ContainerInstallContext()).InstallPckContainer(FullPlan(), {}, nullptr);
    EXPECT_EQ(ArchiveContents(LivePck()), Expected());
    EXPECT_FALSE(HasTemporaries(Client()));
    EXPECT_FALSE(fs::exists(Client() / "data/models.pck.cache"));
    // The complete line's digests, taken while the archive was written, are the installed file's.
    const std::string hash = PckFixtures::Sha256Hex(PckFixtures::ReadFile(LivePck()));
    const std::string lines = fmt::format("{}", fmt::join(log.Lines(), "\n"));
    // The logged path ends in .new because the rebuild writes beside the live name first. With no
    // .pkx part the whole-archive hash equals that of the .pck, hence the same value twice.
    EXPECT_NE(
        lines.find(fmt::format("mode=full-rebuild, path={}.new, isAesEncrypted=False, files=3, pckSize={}, "
                               "pckHash={}, pkxSize=0, pkxHash=none, archiveHash={}",
                               LivePck().string(), fs::file_size(LivePck()), hash, hash)),
        std::string::npos)
        << lines;
}

// The plan supplies one file of three; the other two can only be carried over from a live archive,
// and there is none.
TEST_F(PckContainerInstallTest, APartialInstallNeedsTheArchive) {
    PckContainerInstall install(engine_->ContainerInstallContext());
    const PckRepairPlan partial{Container(), {Container().Files()[1]}, {"old/gone.bin"}, false};
    EXPECT_THROW(install.InstallPckContainer(partial, {}, nullptr), NotFoundError);
}

// The install's own archive is also a local source of payloads: reading it must not disturb
// the write in progress.
TEST_F(PckContainerInstallTest, APartialInstallWritesTheChangedFilesAndDropsTheRemovedOnes) {
    // The old tex\a.dds has the same 5,000 bytes of length as the new one but other content, so a
    // leftover old version shows up in the comparison, as would a surviving old\gone.bin.
    PckFixtures::FixtureArchive older;
    older.Entries = {{"models\\hero.mdl", PckFixtures::Noise(20'000, 3)},
                     {"tex\\a.dds", PckFixtures::Noise(5'000, 9)},
                     {"old\\gone.bin", PckFixtures::Noise(700, 5)},
                     {"readme.txt", PckFixtures::ToBytes("hello")}};
    fs::create_directories(LivePck().parent_path());
    PckFixtures::WriteArchive(LivePck(), older);
    // The removal is spelled with a forward slash while the archive entry has a backslash; the
    // install has to treat both as the same path.
    const PckRepairPlan partial{Container(), {Container().Files()[1]}, {"old/gone.bin"}, false};
    PckContainerInstall(engine_->ContainerInstallContext()).InstallPckContainer(partial, {}, nullptr);
    EXPECT_EQ(ArchiveContents(LivePck()), Expected());
}

// A write that starts on an archive the check saw trusts that check once; a write that fails
// leaves an archive nobody checked.
TEST_F(PckContainerInstallTest, AFailedPartialInstallOnACheckedArchiveLeavesNoCheckToTrust) {
    PckFixtures::FixtureArchive older;
    older.Entries = {{"models\\hero.mdl", PckFixtures::Noise(20'000, 3)},
                     {"tex\\a.dds", PckFixtures::Noise(5'000, 9)},
                     {"readme.txt", PckFixtures::ToBytes("hello")}};
    fs::create_directories(LivePck().parent_path());
    PckFixtures::WriteArchive(LivePck(), older);
    const PckContainerInstallContext context = engine_->ContainerInstallContext();
    // The stamp is taken after the archive is written, so it describes the file the install will
    // find. The same context goes to the install and is asked again at the end.
    context.Checked.RecordStamp("data/models.pck", PckInstalledFiles::GetPckArchiveStamp(LivePck()));
    // Fails writes to the live archive and to files beside it whose names begin the same way, so
    // the test does not depend on how the install stages its changes. Reads still work, and just
    // the last path component is compared.
    const Platform::ScopedFileFault full([](Platform::FileOperation operation, const fs::path& path) {
        const bool write =
            operation == Platform::FileOperation::Create || operation == Platform::FileOperation::Write ||
            operation == Platform::FileOperation::Append || operation == Platform::FileOperation::Move;
        return write && path.filename().string().starts_with("models.pck") ? ENOSPC : 0;
    });
    const PckRepairPlan partial{Container(), {Container().Files()[1]}, {}, false};

    EXPECT_ANY_THROW(PckContainerInstall(context).InstallPckContainer(partial, {}, nullptr));

    EXPECT_FALSE(context.Checked.WasCheckedBeforeRepair("data/models.pck"));
}
}  // namespace
}  // namespace QuendaLauncher::Testing
