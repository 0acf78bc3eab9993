/*
 * Tests how an installation from before the manifest is recognised and converted. The first test
 * drives the migration service alone with scripted migrations; the others go through LoadState on
 * a real temporary folder and check the returned state, the files left behind and the log. A
 * version file with a usable number leads to a written manifest, which later queries then rely on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "GameInstallationTestBed.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "fixtures/LogRecorder.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using namespace Testing;  // the test bed, its files and the log recorder
using testing::ElementsAre;

// Answers a set state, or none, and notes in a shared list that it ran.
class ScriptedMigration final : public IGameInstallationMigration {
public:
    // The list is held by reference and shared by the migrations of a test, so it must outlive
    // them.
    ScriptedMigration(std::string id, std::int32_t order, bool settles, std::vector<std::string>& runs)
        : id_(std::move(id)), order_(order), settles_(settles), runs_(runs) {}
    std::string Id() const override { return id_; }
    std::int32_t Order() const override { return order_; }
    std::optional<GameInstallationState> TryMigrate(
        const GameInstallationMigrationContext& context) override {
        runs_.push_back(id_);
        if (!settles_) {
            return std::nullopt;
        }
        // The order doubles as the version, so the resulting state tells which order group settled
        // the installation.
        return context.MakeState(true, order_);
    }

private:
    std::string id_;
    std::int32_t order_;
    bool settles_;
    std::vector<std::string>& runs_;
};

TEST(GameInstallationMigrationService, RunsInStableOrderUntilOneSettlesTheInstallation) {
    std::vector<std::string> runs;
    const auto make = [&](std::string id, std::int32_t order, bool settles) {
        return std::make_shared<ScriptedMigration>(std::move(id), order, settles, runs);
    };
    GameInstallationMigrationContext context;
    context.MakeState = [](bool installed, std::int32_t version) {
        return GameInstallationState{"g", "g/game.manifest", installed, version, false};
    };

    // Listed out of order on purpose. "second" and "third" share order 50 and must keep their
    // place in the list; "third" settles, so "late" with order 100 never runs.
    GameInstallationMigrationService service({make("late", 100, true), make("first", 10, false),
                                              make("second", 50, false), make("third", 50, true)});
    LogRecorder log(LogLevel::Info);
    const auto state = service.TryMigrate(context);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->Version, 50);
    EXPECT_THAT(runs, ElementsAre("first", "second", "third"));
    EXPECT_THAT(log.At(LogLevel::Info), ElementsAre("Game installation migration applied: third"));

    // When no migration settles, every one has run and the answer is empty.
    runs.clear();
    GameInstallationMigrationService none({make("b", 2, false), make("a", 1, false)});
    EXPECT_FALSE(none.TryMigrate(context).has_value());
    EXPECT_THAT(runs, ElementsAre("a", "b"));
}

TEST(LegacyVersionToManifestMigration, ParsesASignedDecimalReleaseNumberAboveZero) {
    // White space around the number, one plus sign and a UTF-8 byte order mark are accepted.
    // 2147483647 is the largest 32-bit value, so 2147483648 is refused rather than wrapped. The
    // literal with the byte order mark is split because the 9 would otherwise be read as part of
    // the hex escape.
    const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases = {
        {"125", 125},
        {" 125 \r\n", 125},
        {"+7", 7},
        {"\xEF\xBB\xBF"
         "9",
         9},
        {"2147483647", 2147483647},
        {"0", std::nullopt},
        {"-3", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"12a", std::nullopt},
        {"+-3", std::nullopt},
        {"++3", std::nullopt},
        {"1 2", std::nullopt},
        {"2147483648", std::nullopt},
        {"1.5", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(LegacyVersionToManifestMigration::ParseLegacyVersion(text), expected) << text;
    }
}

TEST(LegacyVersionToManifestMigration, ALegacyVersionFileBecomesANonCanonicalManifest) {
    GameInstallationTestBed t;
    WriteText(t.game / "version", " 125 \n");
    LogRecorder log;
    const GameInstallationState state = t.service.LoadState(std::nullopt);
    EXPECT_TRUE(state.IsInstalled);
    EXPECT_EQ(state.Version, 125);
    EXPECT_FALSE(state.HasCanonicalManifest);
    EXPECT_EQ(state.ManifestPath, t.Manifest());
    // The whole text is compared, so field names, their order and the zero totals are all fixed
    // here. The build id joins the installation date and the version: 2026-12-06 and 125.
    EXPECT_EQ(
        ReadText(t.Manifest()),
        R"({"serverId":"tarnesk","version":125,"buildId":"2026-12-06-125","installedAt":"2026-12-06T09:00:00Z",)"
        R"("totalFiles":0,"totalSize":0,"gameExecutable":"ZorazedIviduz.exe"})");
    // The old file is left as it was.
    EXPECT_EQ(ReadText(t.game / "version"), " 125 \n");
    EXPECT_EQ(log.Count(LogLevel::Info, "Legacy version file found: v125, migrating to game.manifest"), 1);
    EXPECT_EQ(
        log.Count(LogLevel::Info, "Game installation migration applied: legacy-version-to-game-manifest"), 1);
    // Saved once, checked after the save and again for the migration's answer.
    EXPECT_EQ(t.presets->Folders.size(), 2u);

    // From now on the manifest is what counts, whatever the old file says.
    WriteText(t.game / "version", "300");
    EXPECT_EQ(t.service.LoadState(std::nullopt).Version, 125);
    // The count is still 1, so the second query did not migrate again.
    EXPECT_EQ(log.Count(LogLevel::Info, "Game installation migration applied: "), 1);
}

TEST(LegacyVersionToManifestMigration, AnUnusableVersionFileLeavesTheFolderNotInstalled) {
    for (const std::string text : {"0", "-3", "letters", ""}) {
        GameInstallationTestBed t;
        WriteText(t.game / "version", text);
        const GameInstallationState state = t.service.LoadState(std::nullopt);
        EXPECT_FALSE(state.IsInstalled) << text;
        EXPECT_EQ(state.Version, 0) << text;
        // A refused version must not leave a manifest behind, since later queries would trust it.
        EXPECT_THAT(FileNames(t.game), ElementsAre("version")) << text;
    }
}

TEST(LegacyVersionToManifestMigration, AFolderThatCannotBeWrittenStillCountsAsInstalled) {
    GameInstallationTestBed t;
    WriteText(t.game / "version", "125");
    LogRecorder log;
    GameInstallationState state;
    {
        // Only creating a file directly in the game folder fails, as on a read-only file system.
        // Returning 0 lets all other operations through.
        Platform::ScopedFileFault readOnly([&](Platform::FileOperation operation, const fs::path& path) {
            return operation == Platform::FileOperation::Create && path.parent_path() == t.game ? EROFS : 0;
        });
        // The fault lasts until the end of this block, so the later query can write again.
        state = t.service.LoadState(std::nullopt);
    }
    EXPECT_TRUE(state.IsInstalled);
    EXPECT_EQ(state.Version, 125);
    EXPECT_FALSE(state.HasCanonicalManifest);
    EXPECT_EQ(log.Count(LogLevel::Error, "Failed to save game manifest"), 1);
    EXPECT_EQ(
        log.Count(LogLevel::Info, "Game installation migration applied: legacy-version-to-game-manifest"), 1);
    // The failed save leaves no partial or temporary file.
    EXPECT_THAT(FileNames(t.game), ElementsAre("version"));
    // The next query tries again.
    EXPECT_TRUE(t.service.LoadState(std::nullopt).IsInstalled);
    // The version file is still there, so the repeated query migrates again and now saves the
    // manifest.
    EXPECT_TRUE(fs::exists(t.Manifest()));
}

TEST(LegacyPckTransactionFileMigration, RunsOnEveryQueryBeforeTheVersionMigrationAndNeverSettlesIt) {
    GameInstallationTestBed t;
    WriteText(t.game / "version", "125");
    // A lone brace is not valid JSON, so this migration fails and logs a line on each query. That
    // line is the sign that it ran.
    WriteText(t.game / "data" / "broken.pck.repairtx.json", "{");
    for (int query = 0; query < 2; ++query) {
        // A new recorder for each query keeps the first query's lines from satisfying the checks
        // of the second.
        LogRecorder log;
        EXPECT_EQ(t.service.LoadState(std::nullopt).Version, 125);
        const std::vector<std::string> lines = log.Lines();
        // Gives the index of the first line with this prefix, or the number of lines if there is
        // none, so a result below the size means it was found.
        const auto position = [&](std::string_view prefix) {
            return std::find_if(lines.begin(), lines.end(),
                                [&](const auto& line) { return line.starts_with(prefix); }) -
                   lines.begin();
        };
        const auto pck = position("Failed to migrate PCK transaction file names: ");
        EXPECT_LT(pck, static_cast<long>(lines.size())) << query;
        // Only the first query reads the version file; by the second the manifest exists and the
        // version migration has nothing to do.
        if (query == 0) {
            EXPECT_LT(pck, position("Legacy version file found: v125"));
        }
        EXPECT_EQ(log.Count(LogLevel::Info, "Game installation migration applied: legacy-pck"), 0);
    }
}

}  // namespace
}  // namespace QuendaLauncher
