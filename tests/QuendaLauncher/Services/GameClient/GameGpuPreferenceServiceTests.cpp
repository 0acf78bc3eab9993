/*
 * Stores a graphics preference for each game executable in the current user's registry, which the
 * tests keep in a temporary folder. Normalize first reduces any text to one of three choices.
 * Apply then writes the matching GpuPreference value under the executable's path, or removes it
 * for the default choice. Failures are not passed to the caller but end as warnings, so the tests
 * read both the log and the stored value.
 */
#include "QuendaLauncher/Services/GameClient/GameGpuPreferenceService.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/Registry.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using Testing::LogRecorder;
using testing::StartsWith;
using Testing::TempDirectory;
using Testing::WarningRecorder;
using Service = GameGpuPreferenceService;

TEST(GameGpuPreference, NormalizesToOneOfThreeChoices) {
    // Blanks around the text and its case are ignored, but nothing else is forgiven: a space in
    // place of the hyphen or a semicolon at the end gives "default".
    const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
        {std::nullopt, "default"},
        {"", "default"},
        {" \tHIGH-PERFORMANCE \r\n", "high-performance"},
        {"Power-Saving", "power-saving"},
        {"high performance", "default"},
        {"power-saving;", "default"},
        {"DEFAULT", "default"},
    };
    for (const auto& [text, normalized] : cases) {
        EXPECT_EQ(Service::Normalize(text), normalized) << (text ? *text : "<none>");
    }
}

class GameGpuPreferenceApply : public testing::Test {
protected:
    // Opens a store of its own on the same folder, so it sees what Apply has stored and not the
    // state of the service.
    std::optional<std::string> Stored(const fs::path& executable) const {
        return RegistryStore(RegistryHive::CurrentUser, registry.Path())
            .ReadString(Service::KeyPath, executable.string());
    }

    TempDirectory registry;
    TempDirectory game;
    // Members are initialized in the order they are declared, so registry must stay above the
    // service that takes its path.
    Service service{registry.Path()};
};

TEST_F(GameGpuPreferenceApply, SetsAndClearsOnlyTheValueOfTheGivenExecutable) {
    const fs::path client = game / "ZorazedIviduz.exe";
    const fs::path other = game / "bin32" / "ZorazedIviduz.exe";
    LogRecorder log;

    // The value is named by the canonical path, however the caller spells it.
    service.Apply(game / "bin32" / ".." / "ZorazedIviduz.exe", " HIGH-PERFORMANCE ");
    EXPECT_EQ(Stored(client), "GpuPreference=2;");
    // Both executables have the same file name, so the values can stay apart only if they are
    // keyed by the full path.
    service.Apply(other, "power-saving");
    EXPECT_EQ(Stored(other), "GpuPreference=1;");
    EXPECT_EQ(Stored(client), "GpuPreference=2;");

    // Unknown text and no text both mean the default, which removes the value. The second round
    // finds nothing to remove and still logs that the preference was cleared.
    for (const std::optional<std::string_view> cleared :
         {std::optional<std::string_view>("anything"), std::optional<std::string_view>()}) {
        service.Apply(client, cleared);
        EXPECT_FALSE(Stored(client));
        EXPECT_EQ(Stored(other), "GpuPreference=1;");
    }
    EXPECT_THAT(log.Lines(), ElementsAre("GPU preference applied for ZorazedIviduz.exe: high-performance",
                                         "GPU preference applied for ZorazedIviduz.exe: power-saving",
                                         "GPU preference cleared for ZorazedIviduz.exe",
                                         "GPU preference cleared for ZorazedIviduz.exe"));
}

TEST_F(GameGpuPreferenceApply, FailuresAreLoggedAndNeverRaised) {
    const fs::path client = game / "ZorazedIviduz.exe";
    // Stores a value without any fault first, so there is something the failed calls below could
    // damage.
    service.Apply(client, "high-performance");
    WarningRecorder warnings;
    {
        // Only writes fail, and only inside this block. Removing a value needs a write too, so the
        // call with "default" fails like the other.
        Platform::ScopedFileFault full([](Platform::FileOperation operation, const fs::path&) {
            return operation == Platform::FileOperation::Write ? ENOSPC : 0;
        });
        EXPECT_NO_THROW(service.Apply(client, "power-saving"));
        EXPECT_NO_THROW(service.Apply(client, "default"));
    }
    // The fault is gone by now. The empty path fails by itself and makes the third warning, where
    // the name after "for" is blank.
    EXPECT_NO_THROW(service.Apply("", "power-saving"));
    EXPECT_EQ(Stored(client), "GpuPreference=2;");  // what was stored stays
    ASSERT_EQ(warnings.Lines().size(), 3u);
    EXPECT_THAT(warnings.Lines()[0], StartsWith("GPU preference failed for ZorazedIviduz.exe: "));
    EXPECT_THAT(warnings.Lines()[2], StartsWith("GPU preference failed for : "));
}

}  // namespace
}  // namespace QuendaLauncher
