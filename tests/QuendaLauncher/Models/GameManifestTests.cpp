/*
 * Checks the installed game's record: how it is created, stored as JSON, judged complete and
 * matched against the expected executable, server and version. A fixed clock makes the derived
 * build id and the time stamp predictable. Records go through P2PJsonContext and back, and
 * CheckGameManifestIdentity then takes the read result, which may be empty, and answers with a
 * verdict and a reason whose exact wording is pinned here.
 */
#include "QuendaLauncher/Models/GameManifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace QuendaLauncher {
namespace {

using namespace std::chrono;

// 2 March 2026, 10:20:30.5 UTC.
ManualClock MarchSecond() {
    // The half second is there to show that the stamp keeps its fraction, as .5Z.
    return ManualClock(sys_days{year{2026} / March / 2} + hours(10) + minutes(20) + seconds(30) +
                       milliseconds(500));
}

TEST(GameManifest, CreateStampsUtcAndDerivesABlankBuildId) {
    const ManualClock clock = MarchSecond();
    for (const std::string_view blank : {"", "   ", "\t"}) {
        // A build id of nothing but white space counts as blank and is replaced by the clock's UTC
        // date and the version: 2026-03-02 and 105 give 2026-03-02-105.
        const auto manifest =
            GameManifest::Create(105, 10, 2048, "ZorazedIviduz.exe", blank, "tarnesk", clock);
        EXPECT_EQ(manifest.BuildId(), "2026-03-02-105");
    }
    // An id with any visible character is kept as given, leading space included.
    const auto manifest = GameManifest::Create(105, 10, 2048, "ZorazedIviduz.exe", " b-7", "tarnesk", clock);
    EXPECT_EQ(manifest.BuildId(), " b-7");
    EXPECT_EQ(
        P2PJsonContext::Serialize(manifest),
        R"({"serverId":"tarnesk","version":105,"buildId":" b-7","installedAt":"2026-03-02T10:20:30.5Z",)"
        R"("totalFiles":10,"totalSize":2048,"gameExecutable":"ZorazedIviduz.exe"})");
}

TEST(GameManifest, WrittenRecordReadsBackComplete) {
    const ManualClock clock = MarchSecond();
    // The size is above the 32-bit range, so a narrowed field would fail the comparison.
    const auto written = GameManifest::Create(105, 10, 5000000000, "ZorazedIviduz.exe", "", "tarnesk", clock);
    const auto read = P2PJsonContext::Deserialize<GameManifest>(P2PJsonContext::Serialize(written));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, written);
    EXPECT_TRUE(read->IsComplete());

    // Each entry spoils one field of a complete record, so a failure points at the check for that
    // field.
    const std::vector<std::function<void(GameManifest&)>> breakers = {
        [](GameManifest& m) { m.version = 0; },     [](GameManifest& m) { m.buildId = " "; },
        [](GameManifest& m) { m.buildId.reset(); }, [](GameManifest& m) { m.totalFiles = 0; },
        [](GameManifest& m) { m.totalSize = 0; },
    };
    for (const auto& breakRecord : breakers) {
        // Start from a fresh copy, or the faults would add up and hide a missing check.
        GameManifest broken = written;
        breakRecord(broken);
        EXPECT_FALSE(broken.IsComplete()) << P2PJsonContext::Serialize(broken);
    }
}

TEST(GameManifest, TheLiteralNullIsAnUnusableRecordNotAMissingOne) {
    const auto read = P2PJsonContext::Deserialize<GameManifest>("null");
    EXPECT_FALSE(read.has_value());
    // An empty result gets the same reason as a record with version 0, so callers can pass on what
    // they read without testing it first.
    EXPECT_EQ(CheckGameManifestIdentity(read, "ZorazedIviduz.exe", "tarnesk", 0).Reason,
              "game.manifest has no valid version");
}

struct IdentityCase {
    std::optional<std::string> serverId;
    std::optional<std::string> executable;
    std::int32_t version;
    std::string buildId;
    // Zero switches off the comparison with the local version: 105 against 0 is accepted, 106
    // against 105 is not.
    std::int32_t serviceVersion;
    bool accepted;
    std::string reason;
};

TEST(GameManifest, IdentityCheck) {
    // The executable is compared without regard to case or a leading slash, but a directory in
    // front of it counts. The server id must match exactly, case included; a missing or blank one
    // marks a legacy record, which is accepted.
    const std::vector<IdentityCase> cases = {
        {"tarnesk", "ZorazedIviduz.exe", 105, "b", 105, true, "manifest is bound to Tarnesk"},
        {std::nullopt, "ZorazedIviduz.exe", 105, "b", 0, true, "legacy manifest has no server identity"},
        {" ", "/zorazedividuz.EXE", 105, "b", 0, true, "legacy manifest has no server identity"},
        {"tarnesk", "bin32/ZorazedIviduz.exe", 105, "b", 0, false,
         "game executable 'bin32/ZorazedIviduz.exe' does not match 'ZorazedIviduz.exe'"},
        {"tarnesk", std::nullopt, 105, "b", 0, false,
         "game executable '<empty>' does not match 'ZorazedIviduz.exe'"},
        {"other", "ZorazedIviduz.exe", 105, "b", 0, false,
         "manifest server 'other' does not match 'tarnesk'"},
        {"Tarnesk", "ZorazedIviduz.exe", 105, "b", 0, false,
         "manifest server 'Tarnesk' does not match 'tarnesk'"},
        {"tarnesk", "ZorazedIviduz.exe", 106, "b", 105, false,
         "local version 106 is newer than Tarnesk version 105"},
        {"tarnesk", "ZorazedIviduz.exe", 0, "b", 0, false, "game.manifest has no valid version"},
        {"tarnesk", "ZorazedIviduz.exe", 105, "", 0, false, "game.manifest has incomplete build metadata"},
    };
    for (const IdentityCase& c : cases) {
        GameManifest manifest;
        manifest.serverId = c.serverId;
        manifest.gameExecutable = c.executable;
        manifest.version = c.version;
        manifest.buildId = c.buildId;
        // Non-zero totals keep the metadata complete, so the blank build id alone causes the
        // "incomplete" case.
        manifest.totalFiles = 1;
        manifest.totalSize = 1;
        const auto identity =
            CheckGameManifestIdentity(manifest, "ZorazedIviduz.exe", "tarnesk", c.serviceVersion);
        EXPECT_EQ(identity.Accepted, c.accepted) << c.reason;
        EXPECT_EQ(identity.Reason, c.reason);
    }
}

}  // namespace
}  // namespace QuendaLauncher
