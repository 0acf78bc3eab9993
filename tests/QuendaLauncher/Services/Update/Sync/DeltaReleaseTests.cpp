// Delta releases end to end: release 1 installed, release 2 published as a delta from it and
// served by nginx; the engine applies the delta in place and fetches only what changed.
#include "QuendaLauncher/Services/Update/Sync/DeltaRelease.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/GameFolder/GameClientProcessGuard.h"
#include "QuendaLauncher/Services/Update/Containers/PckPayloadFetch.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/ClientStandIn.h"
#include "fixtures/NginxServer.h"
#include "fixtures/PckFixtures.h"
#include "fixtures/PckServiceFixtures.h"
#include "fixtures/ReleasePublisher.h"
#include "fixtures/TempDirectory.h"
#include "tests/QuendaLauncher/Services/Update/RecordingDownloads.h"
#include "tests/QuendaLauncher/Services/Update/ServedEngine.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
using Bytes = Quenda::Data::Pck::Bytes;

// Release 1 and release 2 both hold Models, but with different inner files, and both hold the same
// Stable. Fresh exists only in release 2 and Gone only in release 1. The values use "/" because
// they are also compared with container paths from the manifest.
constexpr const char* Models = "data/models.pck";
constexpr const char* Fresh = "data/fresh.pck";
constexpr const char* Stable = "data/stable.pck";
constexpr const char* Gone = "data/gone.pck";

// The bytes are viewed as characters without a copy, so the view must not outlive the argument. It
// is used up within this one call.
std::string HashOf(const Bytes& bytes) {
    return Sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Files of a folder by "/" path and content hash: archives by their inner files (an installed
// archive need not be laid out byte for byte as the published one), folders as "/" with nothing.
std::map<std::string, std::string> TreeOf(const fs::path& root) {
    // An ordered map makes two trees comparable with ==, whatever order the directory iteration
    // returns the files in.
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // The path is taken relative to the root, so that the client folder and a release's
        // content folder yield the same keys.
        const std::string path = entry.path().lexically_relative(root).generic_string();
        if (entry.is_directory()) {
            // Indexing alone inserts the key with an empty value. That is how an empty folder such
            // as "saves/screens/" takes part in a comparison.
            tree[path + "/"];
        } else if (entry.path().extension() == ".pck") {
            for (const auto& [inner, content] : ArchiveContents(entry.path())) {
                // A key looks like "data/models.pck:tex\a.dds". An archive without inner files
                // would add no key at all, so this tree could not show its presence.
                tree[path + ":" + inner] = HashOf(content);
            }
        } else if (path != "game.manifest") {
            // The manifest at the root is left out because the installed client has one and the
            // release content does not. Any other file counts, so a leftover "data/gone.pkx" makes
            // the trees differ.
            tree[path] = HashOf(PckFixtures::ReadFile(entry.path()));
        }
    }
    return tree;
}

// Release 1: two regular files, a text file release 2 drops, an archive that changes, one that
// stays and one that release 2 drops. Release 2 changes a regular file, adds one, changes,
// adds and removes inner files, adds an archive and an empty folder; it is published as a delta.
class DeltaReleaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here also keeps the test body from running, so the tests may use server_ and
        // engine_ without checking them.
        if (!NginxServer::Available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
        const fs::path v1 = folder_ / "v1";
        const fs::path v2 = folder_ / "v2";
        // Both releases get these files from the same sizes and seeds, so their content is
        // identical and the delta has no reason to carry them.
        for (const fs::path& content : {v1, v2}) {
            fs::create_directories(content / "data");
            fs::create_directories(content / "bin");
            PckFixtures::WriteFile(content / "bin/keep.dat", PckFixtures::Noise(900, 51));
            PckFixtures::FixtureArchive stable;
            stable.Entries = {{"s.bin", PckFixtures::Noise(800, 70)}};
            PckFixtures::WriteArchive(content / Stable, stable);
        }
        // Release 2 writes this file with the same 1,000 bytes of length but another seed, so the
        // size alone cannot reveal the change.
        PckFixtures::WriteFile(v1 / "bin/client.dat", PckFixtures::Noise(1'000, 50));
        WriteText(v1 / "data/old.txt", "old text");
        PckFixtures::FixtureArchive models1;
        models1.Entries = {{"models\\hero.mdl", PckFixtures::Noise(20'000, 1)},
                           {"tex\\a.dds", PckFixtures::Noise(5'000, 2)},
                           {"old\\gone.bin", PckFixtures::Noise(700, 4)}};
        PckFixtures::WriteArchive(v1 / Models, models1);
        PckFixtures::FixtureArchive gone;
        gone.Entries = {{"x.bin", PckFixtures::Noise(500, 60)}};
        PckFixtures::WriteArchive(v1 / Gone, gone);

        PckFixtures::WriteFile(v2 / "bin/client.dat", PckFixtures::Noise(1'000, 52));
        PckFixtures::WriteFile(v2 / "bin/new.dat", PckFixtures::Noise(300, 53));
        PckFixtures::FixtureArchive models2;
        // Compared with release 1, hero.mdl is the same, a.dds keeps its 5,000 bytes but has other
        // content, new.dds is added and old\gone.bin is missing. The archive thus covers an
        // unchanged, a changed, an added and a removed inner file at once.
        models2.Entries = {{"models\\hero.mdl", PckFixtures::Noise(20'000, 1)},
                           {"tex\\a.dds", PckFixtures::Noise(5'000, 12)},
                           {"tex\\new.dds", PckFixtures::Noise(4'000, 13)}};
        PckFixtures::WriteArchive(v2 / Models, models2);
        PckFixtures::FixtureArchive fresh;
        fresh.Entries = {{"f\\one.bin", PckFixtures::Noise(2'000, 80)},
                         {"f\\two.bin", PckFixtures::Noise(1'500, 81)}};
        PckFixtures::WriteArchive(v2 / Fresh, fresh);
        fs::create_directories(v2 / "saves/screens");

        // One publisher writes both releases to the same site, release 1 first, because the second
        // call names it as the base of its delta.
        ReleasePublisher publisher(folder_ / "site/_game");
        ReleaseOptions options;
        options.Version = 1;
        options.BuildId = "b1";
        release1_ = publisher.Publish(v1, options);
        options.Version = 2;
        options.BuildId = "b2";
        options.DeltaFrom = 1;
        delta_ = publisher.Publish(v2, options).Manifest;
        // A fatal failure in SetUp stops the test before its body, so no test runs against a
        // manifest that is not a delta.
        ASSERT_TRUE(delta_.isDelta);

        // The served root is the parent of "_game", so the game tree appears under that name in
        // the URLs.
        server_ = std::make_unique<NginxServer>(folder_ / "nginx", OriginTestBed::Shared().Pki(),
                                                std::vector<fs::path>{folder_ / "site"});
        InstallReleaseOne();
    }

    // Release 1's content in the client folder with its "game.manifest" (none for version 0), the
    // partner file of the archive release 2 drops, and a fresh engine.
    void InstallReleaseOne(std::int32_t recordedVersion = 1) {
        // Tests call this again to start over, so whatever an earlier update left must go first.
        // Removing a folder that does not exist is not an error.
        fs::remove_all(Client());
        fs::copy(folder_ / "v1", Client(), fs::copy_options::recursive);
        // The partner file is written only into the client and is not part of the published
        // release 1, so no list made from that release can name it.
        WriteText(Client() / "data/gone.pkx", "partner");
        if (recordedVersion > 0) {
            // For version 3 this writes {"version":3,"buildId":"b1"}. Only the recorded number
            // changes; the installed content is release 1's in every case.
            WriteText(Client() / "game.manifest",
                      R"({"version":)" + std::to_string(recordedVersion) + R"(,"buildId":"b1"})");
        }
        // A new recorder starts with no calls, so the checks on Calls() and GameObjects() see only
        // what happened after this install. The engine is built on it and must be replaced
        // together with it.
        downloads_ = std::make_shared<RecordingDownloads>(std::shared_ptr(bed_.Service()));
        engine_ = MakeServedEngine(bed_, server_->Port(0), Client(), folder_ / "verify", downloads_);
    }

    fs::path Client() const { return folder_ / "client"; }

    // The reference points into delta_, so it stays valid only while that manifest's container
    // list is not changed. The path must match exactly; an unknown one throws, which gtest reports
    // as a failed test.
    const PckContainerEntry& DeltaContainer(std::string_view path) const {
        for (const PckContainerEntry& container : Json::Items(delta_.pckContainers)) {
            if (container.Path() == path) {
                return container;
            }
        }
        throw std::logic_error("the delta has no such container");
    }

    // Members are destroyed in reverse order of declaration, so the engine, the recorder and the
    // server go before the folder they work in. Keep the folder first.
    TempDirectory folder_;
    DownloadTestBed bed_;
    std::unique_ptr<NginxServer> server_;
    PublishedRelease release1_;
    ChunkManifest delta_;
    std::shared_ptr<RecordingDownloads> downloads_;
    std::unique_ptr<GameUpdateService> engine_;
};

TEST_F(DeltaReleaseTest, ReleaseOneBecomesReleaseTwoFetchingOnlyWhatChanged) {
    // What the delta lists: the changed regular files, the new and changed payloads of the
    // changed archive, and the new archive whole.
    ASSERT_EQ(Json::Items(delta_.files).size(), 2u);
    ASSERT_TRUE(DeltaContainer(Fresh).isFull);
    ASSERT_FALSE(DeltaContainer(Models).isFull);
    // A multiset keeps duplicates, so fetching an object twice would break the equality below just
    // as a missing or extra one would.
    std::multiset<std::string> changed;
    for (const FileEntry& file : Json::Items(delta_.files)) {
        changed.insert(file.ObjectPath());
    }
    // Each payload's path is built with the launcher's own request function rather than spelled
    // out, so the test does not depend on how payload paths are formed.
    for (const PckInnerFileEntry& file : DeltaContainer(Models).Files()) {
        changed.insert(CreatePckPayloadRequest(DeltaContainer(Models), file, 0).SourcePath);
    }

    std::vector<DualProgress> reports;
    // The sink keeps a reference to the vector, and the engine gets a pointer to the sink, so both
    // must outlive the call.
    ProgressCallback<DualProgress> sink([&](const DualProgress& report) { reports.push_back(report); });
    // Through the update entry, which hands a delta to the delta application.
    ASSERT_TRUE(engine_->SyncToManifest(delta_, {.RemoveObsoleteEntries = true}, &sink, {}));

    EXPECT_EQ(TreeOf(Client()), TreeOf(folder_ / "v2"));
    std::multiset<std::string> fetched = downloads_->GameObjects();
    // The new archive is fetched whole, from a path whose middle part is not fixed here, so it is
    // recognised by its start and end. std::erase_if returns how many objects it removed, which
    // checks that it was fetched exactly once and leaves the rest to be compared with the changed
    // set.
    const auto archives = std::erase_if(fetched, [](const std::string& object) {
        return object.starts_with("ridazar/full/") && object.ends_with("/fresh.pck");
    });
    EXPECT_EQ(archives, 1u);
    EXPECT_EQ(fetched, changed);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().Message, "Update applied: v2");
    EXPECT_EQ(reports.back().OverallPercent, 100);
    // The record of the installed release is not the delta's to write.
    EXPECT_EQ(engine_->Metadata().ReadLocalGameVersion(), 1);
}

TEST_F(DeltaReleaseTest, TheBaseVersionMustBeTheInstalledOneWhenBothAreKnown) {
    struct Case {
        std::int32_t Installed;  // 0: no "game.manifest"
        std::int32_t Base;
        bool Applies;
    };
    // A base of 1 on an installed 3 is refused. With no manifest the installed version is unknown,
    // and with base 0 the delta's own base is unknown; in both of these cases there is nothing to
    // compare and the delta applies.
    for (const Case& c : {Case{3, 1, false}, Case{0, 1, true}, Case{3, 0, true}}) {
        SCOPED_TRACE("installed " + std::to_string(c.Installed) + ", base " + std::to_string(c.Base));
        InstallReleaseOne(c.Installed);
        const auto before = TreeOf(Client());
        // Each case edits its own copy, because delta_ is shared by the whole test.
        ChunkManifest delta = delta_;
        delta.baseVersion = c.Base;

        EXPECT_EQ(engine_->ApplyDeltaManifest(delta, nullptr, {}), c.Applies);
        if (c.Applies) {
            EXPECT_EQ(TreeOf(Client()), TreeOf(folder_ / "v2"));
            continue;
        }
        // The three numbers are the delta's version, its base and the recorded version, so only
        // the case {3, 1} can produce this text.
        const std::string text = "Update v2 expects installed game v1, but local game is v3.";
        EXPECT_EQ(engine_->LastError(), text);
        // ASSERT stops the test here if there is no failure, since the next lines dereference it.
        ASSERT_TRUE(engine_->LastFailure());
        EXPECT_EQ(engine_->LastFailure()->Kind, "STATE");
        EXPECT_EQ(engine_->LastFailure()->Detail, text);
        // The mismatch concerns the whole installation, so no item is named, unlike a missing
        // archive, where the item is its path.
        EXPECT_FALSE(engine_->LastFailure()->Item);
        EXPECT_EQ(TreeOf(Client()), before);
        // The refusal comes before any download call, so a wrong base costs no traffic.
        EXPECT_TRUE(downloads_->Calls().empty());
    }
}

TEST_F(DeltaReleaseTest, AChangedArchiveThatIsMissingLocallyIsAStateFailureNamingIt) {
    // The delta carries only the changed payloads of this archive. The unchanged hero.mdl would
    // have to come from the local copy, so without it the new archive cannot be put together.
    fs::remove(Client() / Models);
    EXPECT_FALSE(engine_->ApplyDeltaManifest(delta_, nullptr, {}));

    const std::string text =
        "Cannot apply partial PCK update because local archive is missing: data/models.pck. Run repair.";
    EXPECT_EQ(engine_->LastError(), text);
    ASSERT_TRUE(engine_->LastFailure());
    EXPECT_EQ(engine_->LastFailure()->Kind, "STATE");
    EXPECT_EQ(engine_->LastFailure()->Detail, text);
    EXPECT_EQ(engine_->LastFailure()->Item, "data/models.pck");
    // The failed attempt must not leave an archive made of the changed payloads alone at this
    // path.
    EXPECT_FALSE(fs::exists(Client() / Models));
    // Nothing after the failed container: the dropped files are still there.
    EXPECT_TRUE(fs::exists(Client() / "data/old.txt"));
    EXPECT_TRUE(fs::exists(Client() / Gone));
}

TEST_F(DeltaReleaseTest, AnArchiveTheDeltaCarriesWholeIsRebuiltOverWhateverIsThere) {
    // Another archive at the path: the whole one of the delta replaces it from its inner files.
    PckFixtures::FixtureArchive other;
    // The existing archive has a one.bin of 10 bytes instead of 2,000 and a file unknown to
    // release 2. If the engine merged instead of replacing, stray.bin would survive and the
    // comparison below would fail.
    other.Entries = {{"f\\one.bin", PckFixtures::Noise(10, 1)}, {"stray.bin", PckFixtures::Noise(10, 2)}};
    PckFixtures::WriteArchive(Client() / Fresh, other);

    ASSERT_TRUE(engine_->ApplyDeltaManifest(delta_, nullptr, {}));
    EXPECT_EQ(ArchiveContents(Client() / Fresh), ArchiveContents(folder_ / "v2" / Fresh));
    EXPECT_EQ(TreeOf(Client()), TreeOf(folder_ / "v2"));
}

TEST_F(DeltaReleaseTest, ADeltaWithoutRegularFilesNeitherSweepsNorChecksTheClientFolder) {
    ChunkManifest delta = delta_;
    // The list stays present but empty, so the containers, removals and folders of the delta are
    // still applied.
    delta.files->clear();
    // A write that stopped halfway, and a regular file the player changed: the regular-file
    // synchronisation would remove the one and check (and rewrite) the other.
    WriteText(Client() / "bin/client.dat.tmp", "half");
    WriteText(Client() / "bin/keep.dat", "changed by the player");

    std::vector<DualProgress> reports;
    ProgressCallback<DualProgress> sink([&](const DualProgress& report) { reports.push_back(report); });
    ASSERT_TRUE(engine_->ApplyDeltaManifest(delta, &sink, {}));
    EXPECT_TRUE(fs::exists(Client() / "bin/client.dat.tmp"));
    EXPECT_EQ(PckFixtures::ReadFile(Client() / "bin/keep.dat"),
              PckFixtures::ToBytes("changed by the player"));
    // The archives are brought to release 2 even though the regular files are left alone.
    EXPECT_EQ(ArchiveContents(Client() / Models), ArchiveContents(folder_ / "v2" / Models));
    EXPECT_FALSE(fs::exists(Client() / Gone));
    // The partner goes because its archive is dropped; it was never part of the published release
    // 1.
    EXPECT_FALSE(fs::exists(Client() / "data/gone.pkx"));
    // Objects of regular files lie under this prefix. The client's client.dat is still release
    // 1's, yet it must not be fetched.
    for (const std::string& object : downloads_->GameObjects()) {
        EXPECT_FALSE(object.starts_with("ridazar/file/")) << object;
    }
    // Only the containers' reports, then the end.
    ASSERT_GE(reports.size(), 2u);
    // The last report is left out because it announces the end. The size check above guarantees
    // that at least one report is examined here.
    for (auto report = reports.begin(); report + 1 != reports.end(); ++report) {
        EXPECT_EQ(report->CurrentFileCaption, "CURRENT STEP");
        EXPECT_EQ(report->TimeLeftCaption, "TIME LEFT · THIS STEP");
    }
    EXPECT_EQ(reports.back().Message, "Update applied: v2");
}

TEST_F(DeltaReleaseTest, ARunningClientIsRefusedBeforeAnythingIsAskedOfTheSources) {
    // Makes sure the delta has regular files to fetch, so that an empty call list at the end is
    // due to the refusal and not to a lack of work.
    ASSERT_FALSE(Json::Items(delta_.files).empty());
    RunningChild client(PlaceClientStandIn(Client() / "ZorazedIviduz.exe"), {});
    // A started process may not be visible at once, so the test waits until the guard itself sees
    // it. Otherwise the update could begin before there is anything to refuse.
    ASSERT_TRUE(WaitUntil(
        [&] { return GameClientProcessGuard::Check(Client()).State == GameClientProcessState::Running; }));
    const auto before = TreeOf(Client());

    // A running client is reported by an exception, not by a false result with LastFailure as for
    // a wrong base version.
    EXPECT_THROW(engine_->SyncToManifest(delta_, {.RemoveObsoleteEntries = true}, nullptr, {}),
                 InvalidOperationError);
    // Not even the install snapshot was looked up.
    EXPECT_TRUE(downloads_->Calls().empty());
    EXPECT_EQ(TreeOf(Client()), before);
}

TEST_F(DeltaReleaseTest, PathsOutsideTheClientFolderEndTheUpdateBeforeTheyAreTouched) {
    // The file lies beside the client folder, so "../outside.pck" taken relative to the client
    // leads exactly to it.
    const fs::path outside = folder_ / "outside.pck";
    PckFixtures::FixtureArchive archive;
    archive.Entries = {{"x.bin", PckFixtures::Noise(10, 3)}};
    // The same path is tried in each list that can lead to a write or a deletion: a container to
    // build, a file to remove and an archive to remove.
    const auto cases = std::vector<std::function<void(ChunkManifest&)>>{
        [](ChunkManifest& delta) { delta.pckContainers->front().path = "../outside.pck"; },
        [](ChunkManifest& delta) { delta.removedFiles = std::vector<std::string>{"../outside.pck"}; },
        [](ChunkManifest& delta) { delta.removedPckContainers = std::vector<std::string>{"../outside.pck"}; },
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE("case " + std::to_string(index));
        // Written again for each case, so that one case which harms the file cannot influence the
        // next.
        PckFixtures::WriteArchive(outside, archive);
        const auto before = PckFixtures::ReadFile(outside);
        ChunkManifest delta = delta_;
        // Without regular files, a case goes to the container and removal steps without first
        // fetching anything for bin.
        delta.files->clear();
        cases[index](delta);
        EXPECT_THROW(engine_->ApplyDeltaManifest(delta, nullptr, {}), LauncherError);
        EXPECT_EQ(PckFixtures::ReadFile(outside), before);
    }
}

TEST(DeltaReleaseManifestTest, TheRegularPartIsAReleaseOfItsFilesAndFoldersAlone) {
    ChunkManifest delta;
    delta.isDelta = true;
    delta.baseVersion = 4;
    delta.version = 5;
    delta.buildId = "b5";
    delta.chunkSize = 4096;
    // The size of -1 must not be subtracted from the total: the sizes add up to 10 + 32 = 42,
    // while all three files are counted.
    delta.files = std::vector<FileEntry>{FileEntry{.path = "a.bin", .size = 10, .hash = "aa"},
                                         FileEntry{.path = "b.bin", .size = -1, .hash = "bb"},
                                         FileEntry{.path = "c.bin", .size = 32, .hash = "cc"}};
    delta.pckContainers = std::vector<PckContainerEntry>(1);
    delta.removedFiles = std::vector<std::string>{"old.bin"};
    delta.removedPckContainers = std::vector<std::string>{"old.pck"};
    delta.directories = std::vector<std::string>{"saves"};

    // Fields not set below keep their defaults, and the comparison covers them too: the delta
    // mark, the base version, the chunk size, the containers and both removal lists must not be
    // carried over.
    ChunkManifest expected;
    expected.version = 5;
    expected.buildId = "b5";
    expected.createdAt = delta.createdAt;
    expected.files = delta.files;
    expected.directories = delta.directories;
    expected.totalFiles = 3;
    expected.totalSize = 42;
    // Regular files are counted at their plain size here, so the compressed total equals the total
    // size.
    expected.compressedSize = 42;
    EXPECT_EQ(DeltaRelease::CreateRegularOnlyDeltaManifest(delta), expected);
}

}  // namespace
}  // namespace QuendaLauncher::Testing
