/*
 * Runs the sweep over real temporary folders and checks both what is left on disk and the list of
 * paths it returns. The first test mixes names that must survive with names that must go, and adds
 * symbolic links that lead out of the client folder. The second starts with no client folder at
 * all, then asks for a stop before the sweep begins.
 */
#include "QuendaLauncher/Services/Update/Sync/SyncTemporarySweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stop_token>

#include "QuendaLauncher/Base/Failures.h"
#include "fixtures/PckFixtures.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;

// Names in both lists below contain these digits, so a hex part alone does not mark a file for
// removal.
constexpr const char* Hex = "0123456789abcdef0123456789abcdef";

TEST(SyncTemporarySweepTest, RemovesLeftoversAndKeepsWhatLaterStepsResumeOrSettle) {
    TempDirectory folder;
    const fs::path client = folder / "client";
    const std::string hex(Hex);
    // Resumable downloads, kept bundles, cached payloads and an archive's pending journal with
    // its staged pair and the staged save's own temporaries.
    const std::vector<std::string> kept = {
        "data/models.pck.install.tmp",
        "data/models.pck.install.tmp.meta",
        "DATA/SHOUT.PCK.INSTALL.TMP",
        "packages/data-1.zip.install.tmp",
        "data/models.pck.cache/bundle-" + hex + ".zip",
        "data/models.pck.cache/ab/ab" + hex + ".payload",
        "data/interfaces.pck.repairtx.json",
        "data/interfaces.pck.new",
        "data/interfaces.pkx.new",
        "data/interfaces.pck." + hex + ".tmp.new",
        "data/interfaces.pck.old",
        "data/interfaces.pck.inplacetx.json",
        "data/interfaces.pck.inplacetx.bak",
        "data/interfaces." + hex + ".tmp.pck",
        "data/plain.bin",
        "data/tmp",
        "data/note.tmp.txt",
    };
    // What stopped writes leave.
    const std::vector<std::string> removed = {
        "settings.json." + hex + ".tmp",
        "data/a.bin.package.tmp",
        "data/models.pck.full.tmp",
        "data/models.pkx.full.tmp",
        "data/models.pck.cache/ab/ab" + hex + ".payload." + hex + ".tmp",
        "data/interfaces.pck.append.bak." + hex + ".tmp",
        "deep/er/still/x.TMP",
        ".tmp",
    };
    // Each file gets the same one-byte content, so the outcome cannot depend on what a file holds.
    for (const auto* list : {&kept, &removed}) {
        for (const std::string& name : *list) {
            WriteText(client / name, "x");
        }
    }
    // A link out of the client folder is neither followed nor removed.
    WriteText(folder / "outside/theirs.tmp", "not ours");
    // A walk that followed this link would reach theirs.tmp, whose name matches the sweep.
    fs::create_directory_symlink(folder / "outside", client / "linked");
    fs::create_symlink(folder / "outside/theirs.tmp", client / "link.tmp");

    std::vector<fs::path> reported = SyncTemporarySweep::Run(client, {});

    for (const std::string& name : kept) {
        EXPECT_TRUE(fs::exists(client / name)) << name;
    }
    for (const std::string& name : removed) {
        EXPECT_FALSE(fs::exists(client / name)) << name;
    }
    EXPECT_TRUE(fs::exists(folder / "outside/theirs.tmp"));
    // is_symlink looks at the link itself; exists would follow it and report on the target
    // instead.
    EXPECT_TRUE(fs::is_symlink(client / "link.tmp"));
    std::vector<fs::path> expected;
    for (const std::string& name : removed) {
        expected.push_back(client / name);
    }
    // The order of a directory walk is unspecified, so both lists are sorted. Equality then also
    // shows that no kept file or link was reported and no path came twice.
    std::sort(reported.begin(), reported.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(reported, expected);
}

TEST(SyncTemporarySweepTest, CreatesAMissingClientFolderAndStopsWhenCancelled) {
    TempDirectory folder;
    EXPECT_TRUE(SyncTemporarySweep::Run(folder / "new/client", {}).empty());
    EXPECT_TRUE(fs::is_directory(folder / "new/client"));

    WriteText(folder / "new/client/a.tmp", "x");
    std::stop_source stop;
    // The stop precedes the call, so a.tmp, which an ordinary run would remove, must still be
    // there after the throw.
    stop.request_stop();
    EXPECT_THROW(SyncTemporarySweep::Run(folder / "new/client", stop.get_token()), CancelledError);
    EXPECT_TRUE(fs::exists(folder / "new/client/a.tmp"));
}

}  // namespace
}  // namespace QuendaLauncher::Testing
