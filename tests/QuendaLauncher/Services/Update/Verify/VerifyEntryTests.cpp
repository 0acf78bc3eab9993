// The engine's verify entry over a published release: which release it checks against, what it
// refuses, and the first report a player sees. The current release comes from the real nginx.

#include "QuendaLauncher/Services/Update/Verify/VerifyEntry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"
#include "fixtures/ClientStandIn.h"
#include "fixtures/FakeSettingsService.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/NginxServer.h"
#include "fixtures/PckFixtures.h"
#include "fixtures/ReleasePublisher.h"
#include "fixtures/VerifyFixtures.h"
#include "tests/QuendaLauncher/Services/Http/Downloads/DownloadTestBed.h"
#include "tests/QuendaLauncher/Services/Update/TestEngine.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A release of a regular file and an archive, served by nginx and installed by copying its content;
// the engine over the installed copy.
class VerifyEntryTest : public ::testing::Test {
protected:
    // Publishes first and copies afterwards, so the client starts byte for byte equal to the
    // release. No game.manifest is written here: each test decides for itself whether a release
    // counts as installed, and which one.
    void SetUp() override {
        // A skip raised in SetUp also keeps the test body from running, so no test touches engine_
        // or server_ while they are still null.
        if (!NginxServer::Available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
        fs::create_directories(Content() / "data");
        fs::create_directories(Content() / "bin");
        PckFixtures::WriteFile(Content() / "bin" / "client.dat", PckFixtures::Noise(1000, 3));
        PckFixtures::WriteArchive(Content() / "data" / "a.pck", NumberedArchive(3, 5));
        ReleaseOptions options;
        options.Version = 7;
        options.BuildId = "b7";
        // The returned manifest is kept because tests pass it to Verify as the given release and
        // take their expected entry from it.
        release_ = ReleasePublisher(folder_ / "site" / "_game").Publish(Content(), options).Manifest;
        fs::copy(Content(), Client(), fs::copy_options::recursive);
        server_ = std::make_unique<NginxServer>(folder_ / "nginx", OriginTestBed::Shared().Pki(),
                                                std::vector<fs::path>{folder_ / "site"});

        const std::string origin = "https://localhost:" + std::to_string(server_->Port(0));
        GameUpdateServiceOptions engineOptions;
        engineOptions.PrimaryOrigin = origin;
        // The .invalid domain is reserved and never resolves, so whatever the engine downloads can
        // only have come from the local nginx.
        engineOptions.MirrorOrigin = "https://mirror.invalid";
        engineOptions.GameDirectory = Client();
        engineOptions.VerifyDirectory = folder_ / "verify";
        engine_ = std::make_unique<GameUpdateService>(
            std::shared_ptr(bed_.Service()), hashes_,
            std::make_shared<PckPatchService>(std::make_shared<Pck::PckArchiveService>(), bed_.Clock,
                                              Pck::PckContentKeyProvider{}, "unknown"),
            Pck::PckContentKeyProvider{}, std::make_shared<FakeSettingsService>(), bed_.Clock,
            TestPayloadFetchPool(), engineOptions);
        engine_->InitializeUpdateSources({origin + "/_game"});
    }

    fs::path Content() const { return folder_ / "content"; }
    fs::path Client() const { return folder_ / "client"; }
    // The build id is fixed to the one SetUp publishes, so version 7 names exactly the served
    // release. Version 0 serves as a record that holds no usable version.
    void RecordInstalledVersion(int version) {
        WriteText(Client() / "game.manifest",
                  R"({"version":)" + std::to_string(version) + R"(,"buildId":"b7"})");
    }
    // Same length, other bytes: only a content check finds it.
    void DamageRegularFile() {
        PckFixtures::WriteFile(Client() / "bin" / "client.dat", PckFixtures::Noise(1000, 4));
    }
    // The content holds one regular file besides the archive, bin/client.dat, so the first entry
    // of the release's file list is the one that DamageRegularFile spoils.
    FileHashInfo RegularFile() const { return FileHashInfo::From(Json::Items(release_.files).front()); }

    TempDirectory folder_;
    DownloadTestBed bed_;
    std::unique_ptr<NginxServer> server_;
    ChunkManifest release_;
    std::shared_ptr<CountingHashService> hashes_ = std::make_shared<CountingHashService>();
    std::unique_ptr<GameUpdateService> engine_;
};

// Each case gets the same finding but a different opening text. A given release starts with the
// existing-files text when the installed version is missing or 0, and with the preparing text when
// it is 7. Without a given release the manifest download is announced first.
TEST_F(VerifyEntryTest, FirstReportSaysWhatTheRunStartsFrom) {
    struct Case {
        const char* name;
        std::optional<int> installedVersion;
        bool passManifest;
        std::string_view firstReport;
    };
    const Case cases[] = {
        {"given release, nothing installed", std::nullopt, true, VerifyEntry::CheckingExistingFilesText},
        {"given release, unreadable record", 0, true, VerifyEntry::CheckingExistingFilesText},
        {"given release, release installed", 7, true, VerifyEntry::PreparingText},
        {"current release, release installed", 7, false, VerifyEntry::DownloadingManifestText},
    };
    // Done once for all cases: Verify reports the damaged file but does not repair it, so every
    // later pass must find it again.
    DamageRegularFile();
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Clears the record of the previous case, so that a case without a version really runs
        // without one. Removing a file that is not there is no error.
        fs::remove(Client() / "game.manifest");
        if (entry.installedVersion) {
            RecordInstalledVersion(*entry.installedVersion);
        }
        RecordingProgress progress;
        // The manifest is passed as a pointer into the fixture, and null asks for the current
        // release. The full check makes the run read contents, which it must do here because the
        // damaged file has the right length.
        const auto found = engine_->Verify(
            {.Manifest = entry.passManifest ? &release_ : nullptr, .FullCheck = true}, &progress, {});

        EXPECT_THAT(found, ElementsAre(RegularFile()));
        const auto reports = progress.Reports();
        // Has to be an ASSERT, since front() and back() below are undefined on an empty list.
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.front().Message, entry.firstReport);
        // The verification's own reports follow, at its stage, ending with its completion.
        EXPECT_EQ(reports.back().Phase, DualProgress::PhaseVerifying);
        EXPECT_THAT(reports.back().Message, HasSubstr("File check complete"));
    }
}

// With neither a record nor a manifest there is no release to compare with. The refusal must come
// before any side effect: no progress report, no file read and no manifest saved in the verify
// folder.
TEST_F(VerifyEntryTest, WithoutAnInstalledReleaseOrAGivenOneNothingIsCheckedOrDownloaded) {
    LogRecorder log;
    RecordingProgress progress;
    try {
        engine_->Verify({}, &progress, {});
        FAIL() << "a folder without a release was verified";
    } catch (const InvalidOperationError& error) {
        // The whole text is compared, because the next test expects the same exception type with
        // another text; the type alone would not tell the two refusals apart.
        EXPECT_EQ(std::string(error.what()), VerifyEntry::NotInstalledText);
    }
    EXPECT_EQ(progress.Count(), 0u);
    EXPECT_EQ(hashes_->Reads, 0);
    EXPECT_THAT(log.At(LogLevel::Warning), ElementsAre("VerifyAsync: local version unknown, cannot verify"));
    EXPECT_FALSE(fs::exists(folder_ / "verify" / "release_current.json"));
}

// The record of version 7 gets the run past the not-installed refusal, so it fails at the next
// step, getting the current manifest.
TEST_F(VerifyEntryTest, ACurrentReleaseThatCannotBeHadIsRefusedWithItsText) {
    RecordInstalledVersion(7);
    // nginx keeps running and still answers, but the releases it would serve are gone, so the
    // failure is a missing release rather than a dead server.
    fs::remove_all(folder_ / "site" / "_game" / "releases");
    LogRecorder log;
    try {
        engine_->Verify({}, nullptr, {});
        FAIL() << "verified without a release";
    } catch (const InvalidOperationError& error) {
        EXPECT_EQ(std::string(error.what()), VerifyEntry::NoCurrentManifestText);
    }
    EXPECT_THAT(log.At(LogLevel::Warning),
                ::testing::Contains("VerifyAsync: current manifest not available"));
    EXPECT_EQ(hashes_->Reads, 0);
}

// Two refusals that leave the files unread, followed by a run on the same engine that succeeds,
// which shows that a refusal leaves nothing behind to block the next call.
TEST_F(VerifyEntryTest, RefusedWhileAClientOfTheFolderRunsAndWhenStopped) {
    RecordInstalledVersion(7);
    {
        RunningChild client(PlaceClientStandIn(Client() / "ZorazedIviduz.exe"), {});
        EXPECT_THROW(engine_->Verify({.Manifest = &release_}, nullptr, {}), InvalidOperationError);
    }
    std::stop_source stop;
    stop.request_stop();
    // The stop is requested before the call, so the outcome does not depend on timing. It has its
    // own exception type, distinct from the refusal above.
    EXPECT_THROW(engine_->Verify({.Manifest = &release_}, nullptr, stop.get_token()), CancelledError);
    EXPECT_EQ(hashes_->Reads, 0);

    // Once the client has ended, the same folder verifies; the stand-in is no file of the release.
    fs::remove(Client() / "ZorazedIviduz.exe");
    // No file was damaged in this test, so the copied client matches the release and nothing is
    // reported.
    EXPECT_THAT(engine_->Verify({.Manifest = &release_}, nullptr, {}), IsEmpty());
}

}  // namespace
}  // namespace QuendaLauncher::Testing
