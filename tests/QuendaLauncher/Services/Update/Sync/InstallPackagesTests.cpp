/*
 * Checks which parts of an install snapshot are worth using and what applying them leaves to later
 * stages. The first test settles the decisions on a hand-built manifest with no server. The others
 * publish a small release and serve it with nginx. There a list of mismatches travels through the
 * stages: verification produces it, the archive baselines take out restored containers, and the
 * packages take out the regular files they restored. One splitter runs through both stages, so the
 * order in which they are called matters for the progress too.
 */
#include "QuendaLauncher/Services/Update/Sync/InstallPackages.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "QuendaLauncher/Services/Update/Common/VerificationTexts.h"
#include "QuendaLauncher/Services/Update/Sync/InstallArchives.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/NginxServer.h"
#include "fixtures/PckFixtures.h"
#include "fixtures/PckServiceFixtures.h"
#include "fixtures/ReleasePublisher.h"
#include "fixtures/TempDirectory.h"
#include "fixtures/VerifyFixtures.h"
#include "tests/QuendaLauncher/Services/Update/TestEngine.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;

FileEntry ManifestFile(const std::string& path, std::int64_t size, const std::string& hash) {
    FileEntry file;
    file.path = path;
    file.size = size;
    file.hash = hash;
    return file;
}

TEST(InstallPackagesTests, APackageIsWorthItOnlyWhenSmallerThanTheCurrentFilesItRestores) {
    // The hashes are compared but never checked against file bytes, so any two different digests
    // will do, and the sizes can be made up.
    const std::string h1 = Sha256Hex(std::string("one"));
    const std::string h2 = Sha256Hex(std::string("two"));
    ChunkManifest manifest;
    // The log file is listed here and in the mismatches with the same hash and size as in its
    // package. Its path is therefore the one reason left for refusing it.
    manifest.files =
        std::vector<FileEntry>{ManifestFile("data/One.bin", 600, h1), ManifestFile("data/two.bin", 400, h2),
                               ManifestFile("logs/run.log", 5000, h1)};
    const PathSet mismatched{"data/one.bin", "data/two.bin", "logs/run.log"};
    // Restorable and Worth are separate expectations because a package may hold current files and
    // still cost more than it saves.
    struct Case {
        std::string Name;
        std::int64_t Size;
        std::vector<InstallArchiveFileEntry> Files;
        PathSet Restorable;
        bool Worth;
    };
    // The package must be smaller than the sum of the files it can restore: 999 against 600 + 400
    // is worth it, 1000 is not. An entry with another hash or size drops out of that sum, so 500
    // against 400 fails while 300 against 400 passes. The empty package is refused although 0 is
    // below 600. Paths match across slash direction and case, and the result uses the manifest's
    // spelling.
    const std::vector<Case> cases{
        {"smaller than both files",
         999,
         {{"data\\one.bin", 600, h1}, {"data/two.bin", 400, h2}},
         {"data/One.bin", "data/two.bin"},
         true},
        {"as large as both files",
         1000,
         {{"data/one.bin", 600, h1}, {"data/two.bin", 400, h2}},
         {"data/One.bin", "data/two.bin"},
         false},
        {"another build of one file",
         500,
         {{"data/one.bin", 600, h2}, {"data/two.bin", 400, h2}},
         {"data/two.bin"},
         false},
        {"another size of one file",
         300,
         {{"data/one.bin", 601, h1}, {"data/two.bin", 400, h2}},
         {"data/two.bin"},
         true},
        {"a file without a hash", 100, {{"data/one.bin", 600, ""}}, {}, false},
        {"a file the release lacks", 1, {{"data/three.bin", 600, h1}}, {}, false},
        {"an excluded file", 1, {{"logs/run.log", 5000, h1}}, {}, false},
        {"an empty package", 0, {{"data/one.bin", 600, h1}}, {"data/One.bin"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        InstallArchiveEntry package;
        package.path = std::string("packages/data.zip");
        package.size = c.Size;
        package.files = c.Files;
        EXPECT_EQ(InstallPackages::GetCurrentRegularPackagePaths(package, mismatched, manifest, std::nullopt),
                  c.Restorable);
        EXPECT_EQ(InstallPackages::ShouldInstallRegularPackage(package, mismatched, manifest, std::nullopt),
                  c.Worth);
        // With one mismatch left, the other file is already current and must not be restored
        // again, so at most data/two.bin remains.
        const PathSet onlyTwo{"data/two.bin"};
        EXPECT_EQ(
            InstallPackages::GetCurrentRegularPackagePaths(package, onlyTwo, manifest, std::nullopt).size(),
            c.Restorable.contains("data/two.bin") ? 1u : 0u);
    }

    InstallArchiveEntry entry;
    entry.files = std::vector<InstallArchiveFileEntry>{{"a", 1, h1}};
    // Either the extension or the format marks a package, both without regard to case. The
    // extension has to match as a whole, so .zipx does not count.
    for (const auto& [path, format, package] :
         std::vector<std::tuple<std::string, std::string, bool>>{{"p/a.ZIP", "", true},
                                                                 {"p/a.bin", "Zip", true},
                                                                 {"p/a.bin", "", false},
                                                                 {"p/a.zipx", "", false}}) {
        entry.path = path;
        entry.format = format;
        EXPECT_EQ(InstallPackages::IsRegularInstallPackage(entry), package) << path << " " << format;
    }
    entry.path = std::string("p/a.zip");
    // Without listed files there is nothing to weigh against the current ones, so a .zip name is
    // not enough.
    entry.files = std::vector<InstallArchiveFileEntry>();
    EXPECT_FALSE(InstallPackages::IsRegularInstallPackage(entry));
}

// A release with an archive, compressible regular files below "data" and a small incompressible
// file at the top, with its install snapshot, served by nginx; the client folder starts empty.
class InstallSnapshotStagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!NginxServer::Available()) {
            // Skipping in SetUp also skips the test body, which would otherwise use an engine and
            // a server that were never made.
            GTEST_SKIP() << "nginx is not installed";
        }
        PckFixtures::FixtureArchive archive;
        archive.Entries = {{"models\\hero.mdl", PckFixtures::Noise(20'000, 3)},
                           {"readme.txt", PckFixtures::ToBytes("hi")}};
        fs::create_directories(folder_ / "content/data/ui");
        PckFixtures::WriteArchive(folder_ / "content/data/models.pck", archive);
        // One repeated letter compresses to almost nothing, so the package for data is far smaller
        // than the 100000 bytes it restores.
        PckFixtures::WriteFile(folder_ / "content/data/ui/a.txt",
                               PckFixtures::ToBytes(std::string(60'000, 'a')));
        PckFixtures::WriteFile(folder_ / "content/data/ui/b.txt",
                               PckFixtures::ToBytes(std::string(40'000, 'b')));
        // Noise does not compress, and a zip adds its own headers, so the package for this file is
        // larger than its 300 bytes.
        PckFixtures::WriteFile(folder_ / "content/top.bin", PckFixtures::Noise(300, 7));
        // Serves the site folder that the release is published into below. Its port is needed
        // before the engine can be given an origin.
        server_ = std::make_unique<NginxServer>(folder_ / "nginx", OriginTestBed::Shared().Pki(),
                                                std::vector<fs::path>{folder_ / "site"});
        ReleaseOptions options;
        options.InstallSnapshot = true;
        release_ = ReleasePublisher(folder_ / "site/_game").Publish(folder_ / "content", options);

        const std::string origin = "https://localhost:" + std::to_string(server_->Port(0));
        engine_ = MakeTestEngine(bed_, origin, {Client(), folder_ / "verify"});
        engine_->InitializeUpdateSources({origin + "/_game"});
    }

    fs::path Client() const { return folder_ / "client"; }
    // A set, so several mismatches in one container count once and their order does not matter.
    static std::set<std::string> Scopes(const std::vector<FileHashInfo>& mismatches) {
        std::set<std::string> scopes;
        for (const auto& mismatch : mismatches) {
            scopes.insert(VerificationTexts::GetVerificationScopePath(mismatch));
        }
        return scopes;
    }
    // The folder must exist, since the iterator throws on a missing one.
    static bool HasInstallTemporaries(const fs::path& folder) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.path().string().ends_with(".install.tmp") || entry.path().string().ends_with(".meta") ||
                entry.path().string().ends_with(".package.tmp")) {
                return true;
            }
        }
        return false;
    }

    TempDirectory tempFolder_;
    // Initialised from tempFolder_, so it has to be declared after it. Members are destroyed in
    // reverse order, which stops the engine and the server before their folder is removed.
    fs::path folder_ = tempFolder_.Path();
    DownloadTestBed bed_;
    std::unique_ptr<NginxServer> server_;
    PublishedRelease release_;
    std::unique_ptr<GameUpdateService> engine_;
};

TEST_F(InstallSnapshotStagesTest, BaselinesRestoreWholeContainersAndPackagesOnlyTheFilesTheyAreWorthFor) {
    ASSERT_TRUE(release_.Snapshot);
    fs::create_directories(Client() / "data");
    // A partner file the release does not have. Restoring the container as a whole must remove it,
    // as a .pkx left from another build would not belong to the new .pck.
    PckFixtures::WriteFile(Client() / "data/models.pkx", PckFixtures::ToBytes("stale partner"));
    const ChunkManifest& manifest = release_.Manifest;
    const PckContainerMap containers = PckRepairPlans::ContainersByKey(manifest);
    const auto found = engine_->VerifyAgainstManifest(manifest, nullptr, {});
    ASSERT_EQ(Scopes(found),
              (std::set<std::string>{"data/models.pck", "data/ui/a.txt", "data/ui/b.txt", "top.bin"}));

    LogRecorder log(LogLevel::Info);
    RecordingProgress progress;
    // The regular files add up to 60000 + 40000 + 300 bytes. The baseline stage gets the part of
    // the 82 percent that its own bytes make up next to these.
    InstallBaselineProgress splitter(100'300, 82);
    const auto afterBaselines = engine_->SnapshotArchives().TryApplyInstallArchiveBaselines(
        manifest, found, containers, &progress, splitter, {});
    EXPECT_EQ(Scopes(afterBaselines), (std::set<std::string>{"data/ui/a.txt", "data/ui/b.txt", "top.bin"}));
    EXPECT_EQ(ArchiveContents(Client() / "data/models.pck"),
              ArchiveContents(folder_ / "content/data/models.pck"));
    EXPECT_FALSE(fs::exists(Client() / "data/models.pkx"));  // the release has none
    // The reports of one archive may repeat a percentage but never fall back, and they stay within
    // the share given to this step.
    std::int32_t last = 0;
    int downloads = 0;
    for (const DualProgress& report : progress.Reports()) {
        if (report.Message != "Installing base archive: data/models.pck") {
            continue;  // the re-check's own reports
        }
        ++downloads;
        EXPECT_GE(report.OverallPercent, last);
        EXPECT_LE(report.OverallPercent, splitter.StepPercent());
        last = report.OverallPercent;
    }
    // Without any matching report the loop above would have checked nothing.
    EXPECT_GT(downloads, 0);

    // Takes the list the baselines returned, not the first one, so the restored container is no
    // longer in it.
    const auto afterPackages = engine_->SnapshotPackages().TryApplyRegularInstallPackages(
        manifest, afterBaselines, containers, nullptr, splitter, {});
    EXPECT_EQ(Scopes(afterPackages),
              std::set<std::string>{"top.bin"});  // its package is larger than the file
    EXPECT_EQ(PckFixtures::ReadFile(Client() / "data/ui/a.txt"),
              PckFixtures::ToBytes(std::string(60'000, 'a')));
    EXPECT_EQ(PckFixtures::ReadFile(Client() / "data/ui/b.txt"),
              PckFixtures::ToBytes(std::string(40'000, 'b')));
    EXPECT_FALSE(fs::exists(Client() / "top.bin"));
    EXPECT_FALSE(HasInstallTemporaries(Client()));
    EXPECT_FALSE(HasInstallTemporaries(folder_ / "verify"));
    // The downloaded package itself stays in the verify folder after its files are installed; just
    // the temporaries have to be gone.
    EXPECT_TRUE(fs::exists(folder_ / "verify/install-packages/data.zip"));

    const std::string lines = fmt::format("{}", fmt::join(log.Lines(), "\n"));
    for (const std::string line :
         {"Installing PCK baseline from install snapshot install-v1-build-1: data/models.pck (1 archive "
          "file(s))",
          "Install snapshot restored 1 PCK container(s); rechecking against current manifest.",
          "Installed regular package packages/data.zip: 2 changed file(s)"}) {
        EXPECT_NE(lines.find(line), std::string::npos) << line << "\n" << lines;
    }

    // Nothing left for either stage: both hand the list back as it is.
    EXPECT_EQ(engine_->SnapshotArchives().TryApplyInstallArchiveBaselines(manifest, afterPackages, containers,
                                                                          nullptr, splitter, {}),
              afterPackages);
}

// The checks of what the snapshot restored are part of their stage: they neither report as the
// final verification nor carry the overall progress to its end before the files are fetched.
TEST_F(InstallSnapshotStagesTest, TheChecksAfterARestoreStayInsideTheStagesShareOfTheProgress) {
    RecordingProgress progress;
    // Runs the stages in one call, as opposed to the test above that steps through them.
    ASSERT_TRUE(engine_->FullSyncToManifest(release_.Manifest, {}, &progress, {}));

    const std::vector<DualProgress> reports = progress.Reports();
    const auto first = std::find_if(reports.begin(), reports.end(), [](const DualProgress& report) {
        return report.Message == "Installing base archive: data/models.pck";
    });
    // Searches from the first archive report, so an earlier match cannot end the range before it
    // starts. If the first search found nothing, this one returns the end as well.
    const auto complete = std::find_if(first, reports.end(), [](const DualProgress& report) {
        return report.Message == "Download complete: 1/1 files";
    });
    // Both must be found before the loop, which would otherwise run through the wrong reports.
    ASSERT_NE(first, reports.end());
    ASSERT_NE(complete, reports.end());
    int checks = 0;
    for (auto report = first; report != complete; ++report) {
        SCOPED_TRACE(report->Message);
        EXPECT_LE(report->OverallPercent, 82);
        // Inside this range a report is either a download or a check of existing files. A report
        // in the verifying phase would fail here, as that phase is reserved for the end.
        if (report->Phase != DualProgress::PhaseDownloading) {
            EXPECT_EQ(report->Phase, DualProgress::PhaseCheckingExistingFiles);
            ++checks;
        }
    }
    EXPECT_GT(checks, 0);
    // The one file still to fetch is top.bin, whose package was not worth it. Its first complete
    // report sits right at the end of the snapshot's 82 percent.
    EXPECT_EQ(complete->OverallPercent, 82);
    EXPECT_EQ(reports.back().Phase, DualProgress::PhaseVerifying);  // the final check of top.bin
}

TEST_F(InstallSnapshotStagesTest, AContainerWhoseBaselineLacksItsPckIsLeftToTheContainerStage) {
    const auto& snapshot = *release_.Snapshot;
    std::vector<InstallArchiveEntry> group;
    for (const auto& entry : Json::Items(snapshot.archives)) {
        // The baseline test comes first, so containerPath is read just for entries that passed it.
        if (InstallArchives::IsContainerBaseline(entry) && *entry.containerPath == "data/models.pck") {
            group.push_back(entry);
        }
    }
    ASSERT_EQ(group.size(), 1u);
    // The group still names the container data/models.pck but now offers a .pkx alone, which
    // cannot stand for the container without its .pck.
    group[0].path = std::string("data/models.pkx");
    InstallBaselineProgress splitter(0, 82);
    const PckContainerEntry& container = Json::Items(release_.Manifest.pckContainers)[0];
    // Refusal is a plain false and not an exception, so the container can still be repaired by the
    // stage that follows.
    EXPECT_FALSE(engine_->SnapshotArchives().TryInstallArchiveBaseline(container, group, snapshot, nullptr,
                                                                       splitter, {}));
    // The client folder started empty, so a missing data folder shows that the group was turned
    // down before anything was written there.
    EXPECT_FALSE(fs::exists(Client() / "data"));
}

}  // namespace
}  // namespace QuendaLauncher::Testing
