/*
 * Checks which installed files a new release makes obsolete and that the engine deletes those and
 * leaves the rest. The first test compares two manifests in memory. The served tests publish two
 * releases below the site folder, copy the first into a client folder and call the engine's
 * clean-up with the second as target. The clean-up depends on game.manifest in the client folder,
 * which names the installed release whose manifest is compared with the target. The client tree is
 * listed afterwards to show what was kept.
 */
#include "QuendaLauncher/Services/Update/Entries/ObsoleteEntries.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures/LogRecorder.h"
#include "fixtures/NginxServer.h"
#include "fixtures/PckFixtures.h"
#include "fixtures/ReleasePublisher.h"
#include "fixtures/TempDirectory.h"
#include "tests/QuendaLauncher/Services/Update/ServedEngine.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;

// Fills in paths alone, as the search compares nothing else here. Both lists are set even when
// empty.
ChunkManifest ManifestOf(std::vector<std::string> files, std::vector<std::string> containers) {
    ChunkManifest manifest;
    std::vector<FileEntry> entries;
    for (auto& path : files) {
        entries.push_back(FileEntry{.path = std::move(path)});
    }
    std::vector<PckContainerEntry> archives;
    for (auto& path : containers) {
        PckContainerEntry container;
        container.path = std::move(path);
        archives.push_back(std::move(container));
    }
    manifest.files = std::move(entries);
    manifest.pckContainers = std::move(archives);
    return manifest;
}

// Archives come sorted instead of in manifest order: maps/noext precedes models/old although it
// was listed later. A container without an extension still gets a .pkx partner. The regular file
// old/listed.PKX counts as an archive, so its .pck partner is reported too, while data\a.bin is
// kept because the target has DATA/A.BIN.
TEST(ObsoleteEntriesTest, FindsArchivePairsFirstThenRegularFilesComparedWithSlashesIgnoringCase) {
    const ChunkManifest installed =
        ManifestOf({"data\\a.bin", "data/B.bin", "old/listed.PKX", "bin/tool.dll", "bin/loose.pck"},
                   {"models\\old.pck", "models/live.pck", "maps/noext"});
    const ChunkManifest target =
        ManifestOf({"DATA/A.BIN", "bin/tool.dll", "bin/loose.pkx"}, {"Models/Live.pck"});

    // bin/loose.pck stays: the target lists its partner, so the pair is still the target's.
    EXPECT_EQ(ObsoleteEntries::Find(installed, target),
              (std::vector<std::string>{"maps/noext", "maps/noext.pkx", "models/old.pck", "models/old.pkx",
                                        "old/listed.pck", "old/listed.PKX", "data/B.bin"}));
    // A release compared with itself has nothing obsolete.
    EXPECT_TRUE(ObsoleteEntries::Find(target, target).empty());
}

// Release 1 installed from the served tree, release 2 published beside it.
class ObsoleteEntriesServedTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!NginxServer::Available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
        server_ = std::make_unique<NginxServer>(folder_ / "nginx", OriginTestBed::Shared().Pki(),
                                                std::vector<fs::path>{folder_ / "site"});
        ReleasePublisher publisher(folder_ / "site/_game");
        // Both releases get the same models/live.pck through this helper, so that archive must
        // survive the clean-up.
        const auto write = [](const fs::path& content, const std::vector<std::string>& files) {
            for (const std::string& file : files) {
                WriteText(content / file, "content of " + file);
            }
            PckFixtures::FixtureArchive archive;
            archive.Entries = {{"inner\\a.txt", PckFixtures::ToBytes("inner")}};
            fs::create_directories(content / "models");
            PckFixtures::WriteArchive(content / "models/live.pck", archive);
        };
        // Release 2 leaves out gone.bin, gone.dll and the settings file under userdata. The first
        // two must go, but the settings file is expected to stay.
        write(folder_ / "v1", {"data/keep.bin", "data/old/gone.bin", "lib/nested/deep/gone.dll",
                               "lib/other.dll", "userdata/tarnesk-settings.ini"});
        PckFixtures::FixtureArchive old;
        old.Entries = {{"inner\\b.txt", PckFixtures::ToBytes("old")}};
        PckFixtures::WriteArchive(folder_ / "v1/models/old.pck", old);
        write(folder_ / "v2", {"data/keep.bin", "lib/other.dll", "data/new.bin"});

        ReleaseOptions options;
        options.Version = 1;
        options.BuildId = "b1";
        publisher.Publish(folder_ / "v1", options);
        options.Version = 2;
        options.BuildId = "b2";
        // Keeps the manifest of release 2 as the target that the tests pass to the clean-up.
        target_ = publisher.Publish(folder_ / "v2", options).Manifest;

        fs::copy(folder_ / "v1", Client(), fs::copy_options::recursive);
        // No published file has this name; it should be removed solely as the partner of the
        // obsolete models/old.pck.
        WriteText(Client() / "models/old.pkx", "partner");
        // Listed in neither release, so the clean-up must leave it alone.
        WriteText(Client() / "notes/mine.txt", "the player's");
        engine_ = MakeServedEngine(bed_, server_->Port(0), Client(), folder_ / "verify");
    }

    fs::path Client() const { return folder_ / "client"; }
    // Records which release the client has, with the build id used at publishing: version 1 gives
    // {"version":1,"buildId":"b1"}. The doubled braces are fmt's escape for literal ones.
    void Install(std::int32_t version) {
        WriteText(Client() / "game.manifest",
                  fmt::format(R"({{"version":{},"buildId":"b{}"}})", version, version));
    }
    // Folders end in a slash so that an empty folder left behind would show up in the comparison.
    // Sorting is needed because directory iteration has no fixed order.
    std::vector<std::string> ClientTree() const {
        std::vector<std::string> tree;
        for (const auto& entry : fs::recursive_directory_iterator(Client())) {
            tree.push_back(entry.path().lexically_relative(Client()).generic_string() +
                           (entry.is_directory() ? "/" : ""));
        }
        std::sort(tree.begin(), tree.end());
        return tree;
    }

    // Declared first and so destroyed last, after the engine and the server that use folders
    // inside it.
    TempDirectory folder_;
    DownloadTestBed bed_;
    std::unique_ptr<NginxServer> server_;
    ChunkManifest target_;
    std::unique_ptr<GameUpdateService> engine_;
};

// Folders emptied by the deletion go as well: data/old, lib/nested/deep and then lib/nested. The
// folder lib stays because other.dll is still in it.
TEST_F(ObsoleteEntriesServedTest, RemovesObsoleteFilesArchivePairsAndEmptyParentsAndNothingElse) {
    Install(1);
    engine_->RemoveObsoleteEntries(target_, {});

    // data/new.bin is the target's to download; the clean-up only deletes.
    EXPECT_EQ(ClientTree(),
              (std::vector<std::string>{"data/", "data/keep.bin", "game.manifest", "lib/", "lib/other.dll",
                                        "models/", "models/live.pck", "notes/", "notes/mine.txt", "userdata/",
                                        "userdata/tarnesk-settings.ini"}));
}

TEST_F(ObsoleteEntriesServedTest, DeletesNothingWithoutAnInstalledReleaseOrItsManifest) {
    // SetUp writes no game.manifest, so this first run has no installed release to compare with.
    const std::vector<std::string> before = ClientTree();
    engine_->RemoveObsoleteEntries(target_, {});
    EXPECT_EQ(ClientTree(), before);

    // Version 7 was not published, so its manifest cannot be fetched. Without it the obsolete
    // files are unknown, and the clean-up must warn and delete nothing.
    Install(7);
    LogRecorder warnings(LogLevel::Warning);
    engine_->RemoveObsoleteEntries(target_, {});
    const std::string lines = fmt::format("{}", fmt::join(warnings.Lines(), "\n"));
    EXPECT_NE(lines.find("SyncToManifest: current manifest v7 unavailable, skipping obsolete file cleanup"),
              std::string::npos)
        << lines;
    // This file is obsolete for release 2 and would have been deleted had release 1 been recorded
    // as installed.
    EXPECT_EQ(fs::exists(Client() / "data/old/gone.bin"), true);
}

}  // namespace
}  // namespace QuendaLauncher::Testing
