// A real child process saves game.manifest over an older one and is killed before each step that
// changes the game folder: the folder then holds the old record or the new one, whole, and a
// damaged old record is never lost.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "GameInstallationTestBed.h"
#include "QuendaLauncher/Models/GameManifest.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "tests/fixtures/StepKills.h"
#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Testing::FileNames;
using Testing::ReadText;
using Testing::TempDirectory;
using Testing::WriteText;

constexpr std::string_view kReadable = Testing::kCanonicalManifest;
// Ends in the middle of a key, so it cannot be parsed as JSON. IsNew is therefore false for it,
// and the test recognises it by its exact text instead.
constexpr std::string_view kDamaged = R"({"serverId":"tarnesk","version":125,"buil)";

class GameManifestCrash : public testing::TestWithParam<std::string_view> {
protected:
    TempDirectory work;
    fs::path game = work / "game";
    fs::path manifest = game / "game.manifest";

    // Removing the whole folder also drops temporary files and kept copies from the run before,
    // which Beside would otherwise count in the next one.
    void WriteOld() {
        fs::remove_all(game);
        WriteText(manifest, std::string(GetParam()));
    }

    std::vector<std::string> Arguments(long stopAt) const { return {game.string(), std::to_string(stopAt)}; }

    // An exception while reading or parsing counts as not new, so a half-written record turns into
    // a failed expectation with its step named instead of ending the test.
    bool IsNew() const {
        try {
            const auto read = P2PJsonContext::Deserialize<GameManifest>(ReadText(manifest));
            return read && read->version == 126 && read->BuildId() == "b-10" && read->IsComplete();
        } catch (const std::exception&) {
            return false;
        }
    }

    // The files beside game.manifest, without what stopped writes leave (the start-up sweep's).
    std::vector<std::string> Beside() const {
        std::vector<std::string> names;
        for (const std::string& name : FileNames(game)) {
            if (name != "game.manifest" && !IsTemporarySiblingOf(manifest, game / name) &&
                !(name.starts_with("game.manifest.damaged-") && name.ends_with(".tmp"))) {
                names.push_back(name);
            }
        }
        return names;
    }
};

TEST_P(GameManifestCrash, KilledAtEveryStepTheFolderHoldsTheOldOrTheNewRecord) {
    const bool damaged = GetParam() == kDamaged;
    WriteOld();
    // The stop number lies far above the number of steps, so the child runs to its end and the
    // list of steps is complete.
    const std::vector<std::string> steps =
        Testing::RunStepsToTheEnd("GameManifestSaveChild", Arguments(999999));
    ASSERT_TRUE(IsNew());
    EXPECT_THAT(steps, testing::Contains("move game.manifest"));
    EXPECT_EQ(steps.back(), "done");
    EXPECT_EQ(Beside().size(), damaged ? 1u : 0u);

    int oldSeen = 0;
    int newSeen = 0;
    // Stops count from 1 and the list from 0: stopAt 1 kills the child before steps[0], and the
    // last round stops at "done".
    for (long stopAt = 1; stopAt <= static_cast<long>(steps.size()); ++stopAt) {
        WriteOld();
        Testing::KillAtStop("GameManifestSaveChild", Arguments(stopAt), manifest.string() + ".stopped");
        const std::string point = "before " + steps[stopAt - 1];
        ASSERT_TRUE(fs::exists(manifest)) << point;
        const bool isOld = ReadText(manifest) == GetParam();
        const bool isNew = IsNew();
        EXPECT_TRUE(isOld || isNew) << point;
        // Once the new record has replaced a damaged one, the copy beside it is all that is left
        // of the old text. While the old record is still in place, nothing is asked of the copy.
        if (damaged && isNew) {
            const std::vector<std::string> kept = Beside();
            ASSERT_EQ(kept.size(), 1u) << point;
            EXPECT_EQ(ReadText(game / kept.front()), kDamaged) << point;
        }
        oldSeen += isOld;
        newSeen += isNew;
    }
    // Both states must turn up. If every kill fell on the same side of the replacement, the loop
    // would pass without having tested the change from old to new.
    EXPECT_GT(oldSeen, 0);
    EXPECT_GT(newSeen, 0);
}

INSTANTIATE_TEST_SUITE_P(OldRecord, GameManifestCrash, testing::Values(kReadable, kDamaged),
                         [](const auto& info) { return info.param == kReadable ? "Readable" : "Damaged"; });

}  // namespace
}  // namespace QuendaLauncher
