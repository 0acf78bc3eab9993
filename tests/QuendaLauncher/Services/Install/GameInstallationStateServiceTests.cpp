/*
 * Exercises the service that resolves the game folder, reads its game.manifest and saves a new
 * one, mostly on a fresh GameInstallationTestBed per test or case. Passing no path leads to the
 * folder in the settings, which the bed points at its own temporary game folder. The bed's clock
 * stands at 2026-12-06 09:00, so build ids, install times and the names of kept files can be
 * compared as exact text. The recording presets show whether a load or save went on to the presets
 * check and for which folder. Log recorders are set up before the call whose lines they count.
 */
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "GameInstallationTestBed.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/GameFolder/InstallationFolder.h"
#include "QuendaLauncher/Utils/TextEncoding.h"
#include "fixtures/LogRecorder.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using Testing::FileNames;
using Testing::GameInstallationTestBed;
using testing::IsEmpty;
using Testing::LogRecorder;
using Testing::ReadText;
using testing::StartsWith;
using Testing::WriteText;

constexpr std::string_view kCanonical = Testing::kCanonicalManifest;

// Compares the three facts that vary between cases; the two paths are checked apart. It answers a
// bare bool, so a failure does not say which fact differed, and looped callers add the case name.
bool SameState(const GameInstallationState& state, bool installed, std::int32_t version, bool canonical) {
    return state.IsInstalled == installed && state.Version == version &&
           state.HasCanonicalManifest == canonical;
}

TEST(GameInstallationState, TheGameFolderComesFromTheCallerThenTheSettingsThenTheProfile) {
    GameInstallationTestBed t;
    const fs::path chosen = t.temp / "chosen";
    // std::filesystem::path treats "chosen/" and "chosen" as different, so this passes only if the
    // service drops the trailing separator.
    EXPECT_EQ(t.service.ResolveGamePath(chosen.string() + "/"), chosen);
    // No folder "a" was created, so the ".." has to be folded from the text of the path and not by
    // asking the disk.
    EXPECT_EQ(t.service.ResolveGamePath((t.temp / "a" / ".." / "chosen").string()), chosen);
    // A folder inside a client folder stands for the client folder.
    WriteText(t.temp / "client" / "ZorazedIviduz.exe", "client");
    EXPECT_EQ(t.service.ResolveGamePath((t.temp / "client" / "ridazar").string()), t.temp / "client");
    // A missing path and a blank one both count as no choice by the caller, and the settings
    // decide.
    for (const std::optional<std::string>& none :
         {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
        EXPECT_EQ(t.service.ResolveGamePath(none), t.game);
        EXPECT_EQ(t.service.GetManifestPath(none), t.game / "game.manifest");
    }

    t.settings->UpdateSettings([](SettingsModel& model) { model.installPath = "  "; });
    EXPECT_EQ(t.service.ResolveGamePath(std::nullopt), InstallationFolder::GetDefaultGamePath());
    // The service asks for the profile through a callback into the bed, so a change made here is
    // seen by the next call without building a new service. The settings are still blank at this
    // point.
    t.profile.Id = "dev";
    t.profile.IsDev = true;
    t.profile.ProfilePath = (t.temp / "dev-client").string();
    EXPECT_EQ(t.service.ResolveGamePath(std::nullopt), t.temp / "dev-client");
    EXPECT_EQ(t.service.ResolveGamePath(chosen.string()), chosen);
}

struct LoadCase {
    std::string name;
    std::optional<std::string> content;  // none: no game.manifest
    bool installed;
    std::int32_t version;
    bool canonical;
    std::vector<std::string> presetReasons;  // the reasons of the presets check, as logged on failure
    // Whether the read itself is logged as failed. The literal null parses as JSON, so it is an
    // invalid manifest without this warning.
    bool warned;
};

TEST(GameInstallationState, LoadStateAnswersEveryFormOfTheManifest) {
    // The byte order mark goes first so that the reader can tell the encoding. The case expects
    // the same state as the plain text, and the file is later compared byte for byte.
    const std::string utf16 = [] {
        std::string text(ByteOrderMark(TextEncoding::Utf16Le));
        text += EncodeText(FromUtf8(kCanonical), TextEncoding::Utf16Le);
        return text;
    }();
    // A manifest that exists means installed, even when it can't be read; the version is then 0. A
    // readable record keeps its version as written, even -2, and a blank build id costs it just
    // the canonical mark.
    const std::vector<LoadCase> cases = {
        {"absent", std::nullopt, false, 0, false, {}, false},
        {"null", "null", true, 0, false, {"state-load-invalid-manifest"}, false},
        {"brace", "{", true, 0, false, {"state-load-invalid-manifest"}, true},
        {"empty", "", true, 0, false, {"state-load-invalid-manifest"}, true},
        {"array", "[1]", true, 0, false, {"state-load-invalid-manifest"}, true},
        {"canonical", std::string(kCanonical), true, 125, true, {"state-load"}, false},
        {"utf16", utf16, true, 125, true, {"state-load"}, false},
        {"blank build id",
         R"({"version":7,"buildId":"","totalFiles":10,"totalSize":100})",
         true,
         7,
         false,
         {"state-load"},
         false},
        {"negative version",
         R"({"version":-2,"buildId":"b","totalFiles":1,"totalSize":1})",
         true,
         -2,
         false,
         {"state-load"},
         false},
    };
    for (const LoadCase& c : cases) {
        GameInstallationTestBed t;
        t.presets->Fail = true;  // every check that runs logs its reason
        if (c.content) {
            WriteText(t.Manifest(), *c.content);
        }
        LogRecorder log(LogLevel::Warning);
        const GameInstallationState state = t.service.LoadState(std::nullopt);
        EXPECT_TRUE(SameState(state, c.installed, c.version, c.canonical)) << c.name;
        EXPECT_EQ(state.GamePath, t.game) << c.name;
        EXPECT_EQ(state.ManifestPath, t.Manifest()) << c.name;
        // Counts the checks that ran: one for each manifest that exists, none when it is absent.
        EXPECT_EQ(t.presets->Folders.size(), c.presetReasons.size()) << c.name;
        EXPECT_EQ(log.Count(LogLevel::Warning, "Failed to read game manifest: "), c.warned ? 1 : 0) << c.name;
        for (const std::string& reason : c.presetReasons) {
            EXPECT_EQ(log.Count(LogLevel::Warning,
                                "Default character preset recovery failed after " + reason + " ("),
                      1)
                << c.name;
        }
        if (c.content) {
            EXPECT_EQ(ReadText(t.Manifest()), *c.content) << c.name << ": a load changes nothing";
        }
    }
}

TEST(GameInstallationState, AReadOnlyManifestIsReadButNeverReplaced) {
    GameInstallationTestBed t;
    WriteText(t.Manifest(), std::string(kCanonical));
    // On POSIX a rename over a file depends on the folder's permissions and not on the file's, so
    // the file's mode alone would not stop a save that moves a new file into place.
    fs::permissions(t.Manifest(), fs::perms::owner_read | fs::perms::group_read);
    EXPECT_TRUE(SameState(t.service.LoadState(std::nullopt), true, 125, true));

    LogRecorder errors(LogLevel::Error);
    EXPECT_FALSE(t.service.TrySaveManifest(std::nullopt, 126, 4, 400, "b-10").has_value());
    EXPECT_EQ(errors.Count(LogLevel::Error, "Failed to save game manifest"), 1);
    EXPECT_EQ(ReadText(t.Manifest()), kCanonical);
    EXPECT_THAT(FileNames(t.game), ElementsAre("game.manifest"));
    fs::permissions(t.Manifest(), fs::perms::owner_write, fs::perm_options::add);
}

TEST(GameInstallationState, ASaveWritesTheRecordAndAnswersItsState) {
    GameInstallationTestBed t;
    LogRecorder log(LogLevel::Info);
    // Without a build id the save makes one from the clock's date and the version, 2026-12-06-125
    // here. The log line shows a build id only when the caller gave one.
    const auto saved = t.service.TrySaveManifest(std::nullopt, 125, 3, 300, std::nullopt);
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(SameState(*saved, true, 125, true));
    EXPECT_EQ(
        ReadText(t.Manifest()),
        R"({"serverId":"tarnesk","version":125,"buildId":"2026-12-06-125","installedAt":"2026-12-06T09:00:00Z",)"
        R"("totalFiles":3,"totalSize":300,"gameExecutable":"ZorazedIviduz.exe"})");
    EXPECT_THAT(log.At(LogLevel::Info), ElementsAre("Game manifest saved: v125, 3 files, 300 B"));
    EXPECT_THAT(t.presets->Folders, ElementsAre(t.game));

    // Not canonical, but written all the same; the executable is the client's whatever the profile says.
    t.profile.GameExecutable = "Other.exe";
    const auto partial = t.service.TrySaveManifest(std::nullopt, 125, 0, 300, " ");
    ASSERT_TRUE(partial.has_value());
    EXPECT_TRUE(SameState(*partial, true, 125, false));
    EXPECT_TRUE(SameState(t.service.LoadState(std::nullopt), true, 125, false));
    EXPECT_EQ(log.At(LogLevel::Info).back(), "Game manifest saved: v125, 0 files, 300 B");

    // Neither "new" nor "deeper" exists yet, so the save has to create the whole chain of folders.
    const fs::path fresh = t.temp / "new" / "deeper";
    const auto elsewhere = t.service.TrySaveManifest(fresh.string(), 126, 5, 3 * 1024 * 1024, "b-12");
    ASSERT_TRUE(elsewhere.has_value());
    EXPECT_EQ(elsewhere->GamePath, fresh);
    EXPECT_TRUE(SameState(t.service.LoadState(fresh.string()), true, 126, true));
    EXPECT_EQ(log.At(LogLevel::Info).back(), "Game manifest saved: v126 (b-12), 5 files, 3.0 MB");
    // Parses the file directly, because the state carries neither the build id nor the executable.
    // The profile still says Other.exe here.
    const auto read = P2PJsonContext::Deserialize<GameManifest>(ReadText(fresh / "game.manifest"));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->BuildId(), "b-12");
    EXPECT_EQ(Json::Text(read->gameExecutable), "ZorazedIviduz.exe");
}

TEST(GameInstallationState, AFailedSaveKeepsTheOldRecordAndLeavesNothingBeside) {
    for (const auto operation :
         {Platform::FileOperation::Create, Platform::FileOperation::Write, Platform::FileOperation::Move}) {
        GameInstallationTestBed t;
        WriteText(t.Manifest(), std::string(kCanonical));
        LogRecorder errors(LogLevel::Error);
        {
            // Fails one kind of operation, and only for paths directly in the game folder; 0 lets
            // the others through. The inner block ends the fault before the checks read the folder
            // again.
            Platform::ScopedFileFault full([&](Platform::FileOperation done, const fs::path& path) {
                return done == operation && path.parent_path() == t.game ? ENOSPC : 0;
            });
            EXPECT_FALSE(t.service.TrySaveManifest(std::nullopt, 126, 4, 400, "b-10").has_value());
        }
        EXPECT_EQ(errors.Count(LogLevel::Error, "Failed to save game manifest"), 1);
        EXPECT_EQ(ReadText(t.Manifest()), kCanonical);
        EXPECT_THAT(FileNames(t.game), ElementsAre("game.manifest"));
        // A failed save must stop before the presets check.
        EXPECT_THAT(t.presets->Folders, IsEmpty());
    }

    // A record that would read back as damaged is never written.
    GameInstallationTestBed t;
    WriteText(t.Manifest(), std::string(kCanonical));
    LogRecorder errors(LogLevel::Error);
    EXPECT_FALSE(t.service.TrySaveManifest(std::nullopt, 126, 4, 400, "../b-10").has_value());
    EXPECT_EQ(errors.Count(LogLevel::Error, "Failed to save game manifest"), 1);
    EXPECT_EQ(ReadText(t.Manifest()), kCanonical);
}

TEST(GameInstallationState, ADamagedManifestIsKeptUnderANewNameBeforeASaveReplacesIt) {
    GameInstallationTestBed t;
    // The text ends inside the buildId member, so it can't be parsed. Loading reports version 0
    // and leaves the file where it is.
    WriteText(t.Manifest(), R"({"version":12,"buildId":)");
    EXPECT_TRUE(SameState(t.service.LoadState(std::nullopt), true, 0, false));

    LogRecorder warnings(LogLevel::Warning);
    ASSERT_TRUE(t.service.TrySaveManifest(std::nullopt, 125, 3, 300, "b-9").has_value());
    // The stamp is the clock's time, 2026-12-06 09:00:00. What follows the last dash is not fixed,
    // so the name is matched by its start.
    EXPECT_EQ(warnings.Count(LogLevel::Warning,
                             "Damaged game manifest kept as game.manifest.damaged-20261206090000-"),
              1);
    const std::vector<std::string> names = FileNames(t.game);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "game.manifest");
    EXPECT_THAT(names[1], StartsWith("game.manifest.damaged-20261206090000-"));
    EXPECT_EQ(ReadText(t.game / names[1]), R"({"version":12,"buildId":)");
    EXPECT_TRUE(SameState(t.service.LoadState(std::nullopt), true, 125, true));

    // A readable record, even the literal null, is simply replaced.
    WriteText(t.Manifest(), "null");
    ASSERT_TRUE(t.service.TrySaveManifest(std::nullopt, 126, 3, 300, "b-10").has_value());
    // Still two files: the new manifest and the copy kept earlier. Replacing null kept no second
    // copy.
    EXPECT_EQ(FileNames(t.game).size(), 2u);
}

TEST(GameInstallationState, ThePresetsCheckReportsWhatIsMissingAndNeverFailsItsCaller) {
    GameInstallationTestBed t;
    WriteText(t.Manifest(), std::string(kCanonical));
    // Four created, sixteen preserved and two names unavailable; the warning gives the number of
    // names, not the names.
    t.presets->Result = {4, 16, {"character00.ini", "character01.ini"}};
    LogRecorder warnings(LogLevel::Warning);
    EXPECT_TRUE(SameState(t.service.LoadState(std::nullopt), true, 125, true));
    EXPECT_THAT(warnings.At(LogLevel::Warning),
                ElementsAre("Default character presets incomplete after state-load: created=4, preserved=16, "
                            "unavailable=2"));

    // From here EnsureDefaults throws. The save still answers a state, and the log names the
    // exception's type instead of its message.
    t.presets->Fail = true;
    EXPECT_TRUE(t.service.TrySaveManifest(std::nullopt, 126, 3, 300, "b").has_value());
    EXPECT_EQ(warnings.At(LogLevel::Warning).back(),
              "Default character preset recovery failed after manifest-save (runtime_error)");
}

}  // namespace
}  // namespace QuendaLauncher
