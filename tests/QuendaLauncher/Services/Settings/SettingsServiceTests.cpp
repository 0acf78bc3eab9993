/*
 * Checks how launcher settings are loaded, normalised, migrated and saved, using real files in
 * temporary folders. A Fixture wires a SettingsService to such a folder, a manual clock, a fake
 * game location and a server profile, and the profile decides which normalisation rules apply.
 * Typical tests put text in the settings file, call LoadSettings, then compare the published
 * settings, the bytes left on disk and the recorded log lines. Injected file faults show what
 * survives when a write or a move fails.
 */
#include "QuendaLauncher/Services/Settings/SettingsService.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <thread>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Testing::LogRecorder;
using Testing::ReadText;
using Testing::TempDirectory;
using Testing::WriteText;

ServerProfile Production() {
    return ServerProfile::BuiltIn().front();
}

// ProfilePath is where the migration looks for a legacy settings.json. IsDev lifts the production
// restrictions that would otherwise change the values under test.
ServerProfile Developer(const fs::path& root) {
    ServerProfile profile;
    profile.Id = "dev";
    profile.ProfilePath = root.string();
    profile.IsDev = true;
    return profile;
}

// The UTC time as the set-aside name writes it.
std::string Stamp(const IClock& clock) {
    const std::time_t now = std::chrono::system_clock::to_time_t(clock.UtcNow());
    std::tm utc{};
    gmtime_r(&now, &utc);
    // A four-digit year and five two-digit fields make 14 characters, 15 with the terminating
    // zero.
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
    return text;
}

// The callbacks capture this, so a copied Fixture would leave its service reading the old object.
// The service is declared last because its constructor uses temp and clock, and because it must be
// destroyed before the members its callbacks touch.
struct Fixture {
    explicit Fixture(ServerProfile profile = Production())
        : profile_(std::move(profile)),
          service(
              temp.Path(), SettingsMigrationService::CreateDefault(),
              GameInstallLocation{[](const std::string& path) {
                                      return path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
                                  },
                                  [this] { return registered; },
                                  [this](const std::string& path) { recorded.push_back(path); }},
              [this] { return profile_; }, clock) {}

    ServerProfile profile_;
    TempDirectory temp;
    ManualClock clock;
    std::optional<std::string> registered = "/games/Tarnesk";
    std::vector<std::string> recorded;
    SettingsService service;

    fs::path File() const { return service.SettingsPath(); }
};

// A missing file is not an error: the defaults are completed with the folder from the registered
// callback, and the load does not save them.
TEST(SettingsService, NoFileGivesDefaultsWithTheRecordedGameFolderAndWritesNothing) {
    LogRecorder log;
    Fixture f;
    f.service.LoadSettings();
    const auto settings = f.service.Settings();
    EXPECT_EQ(Json::Text(settings->installPath), "/games/Tarnesk");
    EXPECT_EQ(Json::Text(settings->preferredAuthMode), "none");
    EXPECT_FALSE(fs::exists(f.File()));
    EXPECT_EQ(log.Count(LogLevel::Info, "Settings file not found, using defaults"), 1);
    EXPECT_EQ(log.Count(LogLevel::Info, "Settings loaded successfully"), 0);
}

TEST(SettingsService, WritesEveryKeyInOrderIndentedAsPlainAscii) {
    Fixture f;
    SettingsModel settings;
    settings.discordInvitationUrl = "https://x.example/?a=1&b=\xD0\x96";
    settings.gameDiscordPresenceEnabledFor = std::vector<std::string>{"C:\\Games\\A", "/b"};
    settings.pendingOperationInstallPath.reset();
    // A legacy value that must not reach the file: the text expected below has cdnOverride as
    // null.
    settings.cdnOverride = std::vector<std::string>{"https://old.example"};
    f.service.SaveSettings(settings);
    const std::string text = ReadText(f.File());
    // 62 characters reach into the third key, enough to pin the CRLF line ends, the two-space
    // indent and the order of the first keys.
    EXPECT_EQ(text.substr(0, 62),
              "{\r\n  \"startOnBoot\": false,\r\n  \"enableP2P\": false,\r\n  \"maxP2PDo");
    EXPECT_NE(text.find("  \"discordInvitationUrl\": \"https://x.example/?a=1\\u0026b=\\u0416\",\r\n"),
              std::string::npos);
    EXPECT_NE(
        text.find(
            "  \"gameDiscordPresenceEnabledFor\": [\r\n    \"C:\\\\Games\\\\A\",\r\n    \"/b\"\r\n  ],\r\n"),
        std::string::npos);
    EXPECT_NE(text.find("  \"gameUpdateServerOverride\": [],\r\n  \"cdnOverride\": null,\r\n"),
              std::string::npos);
    EXPECT_TRUE(text.ends_with("  \"pendingOperationInstallPath\": null\r\n}"));
    std::size_t keys = 0;
    // Top-level keys follow a line end and exactly two spaces. Array items are indented by four,
    // so the two folders set above are not counted.
    for (std::size_t at = text.find("\r\n  \""); at != std::string::npos;
         at = text.find("\r\n  \"", at + 1)) {
        ++keys;
    }
    EXPECT_EQ(keys, 31u);
    EXPECT_EQ(f.recorded, std::vector<std::string>{});  // blank install path: nothing recorded
}

TEST(SettingsService, LoadNormalisesAndRewritesOnlyWhenSomethingChanged) {
    // rewritten says whether the load must save its normalised result over the file.
    // productionWarnings counts log lines, not removed settings.
    struct Case {
        const char* name;
        bool production;
        std::string file;
        bool rewritten;
        int productionWarnings;
        std::function<void(const SettingsModel&)> check;
    };
    const Case cases[] = {
        {"unchanged file stays", true, R"({"language":"ru","installPath":"/g","unknown":{"a":[1]}})", false,
         0, [](const SettingsModel& s) { EXPECT_EQ(Json::Text(s.language), "ru"); }},
        {"architecture", false, R"({"gameClientArchitecture":"x64"})", true, 0,
         [](const SettingsModel& s) { EXPECT_EQ(Json::Text(s.gameClientArchitecture), "x32"); }},
        {"mode none in any case clears the account", false,
         R"({"preferredAuthMode":"NONE","preferredAccountId":"acc-1"})", true, 0,
         [](const SettingsModel& s) {
             // The mode is matched without regard to case and stored in lower case.
             EXPECT_EQ(Json::Text(s.preferredAuthMode), "none");
             EXPECT_EQ(Json::Text(s.preferredAccountId), "");
         }},
        {"other modes are account", false, R"({"preferredAuthMode":null,"preferredAccountId":"acc-1"})", true,
         0,
         [](const SettingsModel& s) {
             // A null mode is not "none", so it becomes "account" and the account id is kept.
             EXPECT_EQ(Json::Text(s.preferredAuthMode), "account");
             EXPECT_EQ(Json::Text(s.preferredAccountId), "acc-1");
         }},
        {"production forbids peers, overrides and accounts", true,
         R"({"enableP2P":true,"gameUpdateServerOverride":["https://o.example"],"preferredAuthMode":"account"})",
         true, 1,
         [](const SettingsModel& s) {
             // Three forbidden settings in one file give a single warning.
             EXPECT_FALSE(s.enableP2P);
             EXPECT_TRUE(Json::Items(s.gameUpdateServerOverride).empty());
             EXPECT_EQ(Json::Text(s.preferredAuthMode), "none");
         }},
        {"legacy override key", false,
         R"({"cdnOverride":["https://cdn.example"],"gameUpdateServerOverride":null})", false, 0,
         [](const SettingsModel& s) {
             // The old cdnOverride list fills gameUpdateServerOverride when that is null. The move
             // happens in memory and does not count as a change, so the file keeps its old key.
             ASSERT_EQ(Json::Items(s.gameUpdateServerOverride).size(), 1u);
             EXPECT_EQ(Json::Items(s.gameUpdateServerOverride)[0], "https://cdn.example");
             EXPECT_FALSE(s.cdnOverride);
         }},
        {"install path normalised", true, R"({"installPath":"/games/x/"})", true, 0,
         [](const SettingsModel& s) { EXPECT_EQ(Json::Text(s.installPath), "/games/x"); }},
        {"legacy dev channel", false,
         R"({"updateChannel":"DEV","launcherUpdateChannel":"Stable","gameUpdateChannel":"stable"})", true, 0,
         [](const SettingsModel& s) {
             // DEV in the old single channel is spread to both newer channels and then reset to
             // "stable", so a later load does not spread it again. In the next row
             // gameUpdateChannel is already "dev", so nothing is spread and the file stays as it
             // was.
             EXPECT_EQ(Json::Text(s.updateChannel), "stable");
             EXPECT_EQ(Json::Text(s.launcherUpdateChannel), "dev");
             EXPECT_EQ(Json::Text(s.gameUpdateChannel), "dev");
         }},
        {"dev channel already split", false, R"({"updateChannel":"dev","gameUpdateChannel":"dev"})", false, 0,
         [](const SettingsModel& s) { EXPECT_EQ(Json::Text(s.launcherUpdateChannel), "stable"); }},
        {"null document", false, "null", false, 0,
         [](const SettingsModel& s) { EXPECT_EQ(s, SettingsModel{}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder log;
        TempDirectory profileRoot;
        Fixture f(c.production ? Production() : Developer(profileRoot.Path()));
        WriteText(f.File(), c.file);
        f.service.LoadSettings();
        c.check(*f.service.Settings());
        // Comparing bytes also catches a needless save: an equal model written back would come out
        // in the writer's indented layout.
        EXPECT_EQ(ReadText(f.File()) != c.file, c.rewritten);
        EXPECT_EQ(log.Count(LogLevel::Warning,
                            "Removed settings that are incompatible with the Tarnesk production profile"),
                  c.productionWarnings);
        EXPECT_EQ(log.Count(LogLevel::Info, "Settings loaded successfully"), 1);
        if (c.rewritten) {
            // What was written must read back as the model in memory, so the next load starts from
            // the same values.
            EXPECT_EQ(SettingsContext::Deserialize(ReadText(f.File())), *f.service.Settings());
        }
    }
}

TEST(SettingsService, UnreadableFilesFailTheLoadUntouchedAndAreSetAside) {
    // These cover truncated or non-strict JSON, wrong types, a number too large for 32 bits, a
    // fraction, a root that is not an object, and broken encodings. The FE FF entry is half a
    // surrogate pair in big-endian UTF-16 and needs its explicit length because it contains a zero
    // byte.
    const std::string cases[] = {
        "{",
        "{\"startOnBoot\":true,}",
        "{// comment\n}",
        "{\"chunkSize\":\"262144\"}",
        "{\"enableP2P\":null}",
        "{\"chunkSize\":99999999999}",
        "{\"maxP2PUploadSpeed\":1.5}",
        "{\"language\":[\"en\"]}",
        "[]",
        std::string("\xFE\xFF\xD8\x00", 4),
        "{\"language\":\"\xC3\x28\"}",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        LogRecorder log;
        Fixture f;
        WriteText(f.File(), text);
        // Caught by hand because the message is checked as well as the type.
        try {
            f.service.LoadSettings();
            ADD_FAILURE() << "accepted";
        } catch (const IoError& failure) {
            EXPECT_STREQ(
                failure.what(),
                "The launcher could not read or update saved settings. Check the file and folder access; "
                "the existing settings have been preserved.");
        }
        EXPECT_EQ(ReadText(f.File()), text);
        EXPECT_EQ(log.Count(LogLevel::Error, "Failed to load saved settings; preserving the original file"),
                  1);

        // Moving the file away is a separate step after the failed load. The expected name uses
        // the same manual clock the service was given, so the stamps agree.
        f.service.SetAsideUnreadableSettings();
        const fs::path aside = f.File().string() + ".unreadable-" + Stamp(f.clock);
        EXPECT_EQ(ReadText(aside), text);
        EXPECT_FALSE(fs::exists(f.File()));
        EXPECT_EQ(log.Count(LogLevel::Warning, "Unreadable settings kept as settings.json.unreadable-"), 1);
        EXPECT_EQ(Json::Text(f.service.Settings()->installPath), "/games/Tarnesk");

        f.service.UpdateSettings([](SettingsModel& s) { s.language = "es"; });
        EXPECT_EQ(Json::Text(SettingsContext::Deserialize(ReadText(f.File())).language), "es");
    }
}

// profileRoot outlives both blocks while each Fixture starts with its own settings folder, so the
// second start differs by having a current file.
TEST(SettingsService, FileMigrationCopiesTheLegacyFileOnlyWhenTheCurrentOneIsMissing) {
    TempDirectory profileRoot;
    WriteText(profileRoot / "settings.json", R"({"language":"id"})");
    {
        LogRecorder log;
        Fixture f(Developer(profileRoot.Path()));
        f.service.LoadSettings();
        EXPECT_EQ(Json::Text(f.service.Settings()->language), "id");
        EXPECT_TRUE(fs::exists(profileRoot / "settings.json"));
        const auto messages = log.Lines();
        const auto migrated = std::find(messages.begin(), messages.end(),
                                        "Migrated settings from " + (profileRoot / "settings.json").string());
        // Both asserts must stop the test before migrated + 1 is read, since find returns end() on
        // no match and the match could be the last line.
        ASSERT_NE(migrated, messages.end());
        ASSERT_NE(migrated + 1, messages.end());
        EXPECT_EQ(*(migrated + 1), "Settings file migration applied: legacy-profile-settings-file");
    }
    {
        LogRecorder log;
        Fixture f(Developer(profileRoot.Path()));
        WriteText(f.File(), R"({"language":"ru"})");
        f.service.LoadSettings();
        EXPECT_EQ(Json::Text(f.service.Settings()->language), "ru");
        EXPECT_EQ(log.Count(LogLevel::Info, "Settings file migration applied"), 0);
    }
}

TEST(SettingsService, ALegacyCopyThatFailsPartWayLeavesNoSettingsFile) {
    // A legacy "file" that opens but cannot be read to its end: the copy fails after it began.
    TempDirectory profileRoot;
    fs::create_directory(profileRoot / "settings.json");
    LogRecorder log;
    Fixture f(Developer(profileRoot.Path()));
    f.service.LoadSettings();  // no half-copied settings.json makes the load fail
    EXPECT_EQ(log.Count(LogLevel::Warning, "Settings migration failed: "), 1);
    EXPECT_EQ(log.Count(LogLevel::Info, "Settings file not found, using defaults"), 1);
    // Not even a partial file may stay: a later load would take it for the current settings.json
    // and skip the migration.
    EXPECT_TRUE(fs::is_empty(f.temp.Path()));

    // The next start still migrates the legacy file once it can be read.
    fs::remove(profileRoot / "settings.json");
    WriteText(profileRoot / "settings.json", R"({"language":"id"})");
    // The same service loads again, so the failed attempt must not be remembered as done.
    f.service.LoadSettings();
    EXPECT_EQ(Json::Text(f.service.Settings()->language), "id");
}

// A changing update adds 1 to the download limit and 2 to the upload limit. From zero, 4 threads
// with 25 changes each must end at 100; a lost update shows as a smaller number.
TEST(SettingsService, ConcurrentChangesAreAllKeptAndTheFileHoldsTheLast) {
    Fixture f;
    f.service.LoadSettings();
    constexpr int kThreads = 4;
    constexpr int kChanges = 25;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        // Readers hold published copies that never change under them.
        while (!stop.load()) {
            // Both fields come from one snapshot. Two calls to Settings() could straddle an update
            // and break the two-to-one check.
            const auto settings = f.service.Settings();
            const std::int64_t down = settings->maxP2PDownloadSpeed;
            EXPECT_EQ(settings->maxP2PUploadSpeed, down * 2);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kChanges; ++i) {
                // Thread 0 does this at i = 0, 5, 10, 15 and 20. A no-change update that put back
                // an older copy would wipe out increments from other threads.
                if (t == 0 && i % 5 == 0) {
                    // Saves that change nothing, interleaved with the others.
                    f.service.UpdateSettings([](SettingsModel&) {});
                }
                f.service.UpdateSettings([](SettingsModel& s) {
                    s.maxP2PDownloadSpeed += 1;
                    s.maxP2PUploadSpeed += 2;
                });
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    // Set after the writers have finished, so the reader keeps checking while they work.
    stop = true;
    reader.join();
    EXPECT_EQ(f.service.Settings()->maxP2PDownloadSpeed, kThreads * kChanges);
    EXPECT_EQ(SettingsContext::Deserialize(ReadText(f.File())).maxP2PDownloadSpeed, kThreads * kChanges);
    // A temporary file left by one of the saves would show up here with another extension.
    for (const auto& entry : fs::directory_iterator(f.temp.Path())) {
        EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
    }
}

TEST(SettingsService, AFailedSaveKeepsTheFileAndTheCallersSettings) {
    LogRecorder log;
    Fixture f;
    f.service.UpdateSettings([](SettingsModel& s) { s.language = "ru"; });
    const std::string before = ReadText(f.File());
    {
        // The callback returns the errno to inject, or 0 to let the operation through, and the
        // fault ends with this block.
        Platform::ScopedFileFault denied([](Platform::FileOperation operation, const fs::path&) {
            return operation == Platform::FileOperation::Create ? EACCES : 0;
        });
        SettingsModel settings = *f.service.Settings();
        settings.language = "fil";
        settings.preferredAccountId = "acc";
        EXPECT_THROW(f.service.SaveSettings(settings), AccessDeniedError);
    }
    EXPECT_EQ(log.Count(LogLevel::Error,
                        "Cannot save settings: insufficient permissions to write to launcher folder (" +
                            f.temp.Path().string() + ")"),
              1);
    EXPECT_EQ(ReadText(f.File()), before);
    // A failed save still publishes the caller's values, so the session runs with "fil" while the
    // disk keeps "ru".
    EXPECT_EQ(Json::Text(f.service.Settings()->language), "fil");
    EXPECT_EQ(Json::Text(f.service.Settings()->preferredAccountId), "");  // normalised before use
    {
        // Failing at the move lets the file creation before it succeed, so this case also covers
        // cleaning up the new file; the loop at the end finds nothing but settings.json.
        Platform::ScopedFileFault full([](Platform::FileOperation operation, const fs::path&) {
            return operation == Platform::FileOperation::Move ? ENOSPC : 0;
        });
        EXPECT_THROW(f.service.UpdateSettings([](SettingsModel& s) { s.language = "es"; }), IoError);
    }
    EXPECT_EQ(log.Count(LogLevel::Error, "Failed to save settings"), 1);
    EXPECT_EQ(ReadText(f.File()), before);
    for (const auto& entry : fs::directory_iterator(f.temp.Path())) {
        EXPECT_EQ(entry.path().filename(), "settings.json");
    }
}

// enableP2P is forbidden in production, which forces a rewrite that the fault refuses. The load
// still succeeds because the settings were read: memory holds the normalised values, the file
// keeps its text, and a warning is logged instead of an exception.
TEST(SettingsService, AReadableFileThatCannotBeRewrittenStaysInUse) {
    LogRecorder log;
    Fixture f;
    const std::string text = R"({"language":"ru","enableP2P":true})";
    WriteText(f.File(), text);
    Platform::ScopedFileFault denied([](Platform::FileOperation operation, const fs::path&) {
        return operation == Platform::FileOperation::Create ? EACCES : 0;
    });
    f.service.LoadSettings();
    EXPECT_EQ(Json::Text(f.service.Settings()->language), "ru");
    EXPECT_FALSE(f.service.Settings()->enableP2P);
    EXPECT_EQ(ReadText(f.File()), text);
    EXPECT_EQ(log.Count(LogLevel::Warning, "Normalised settings could not be written back"), 1);
}

TEST(SettingsService, ReadsTheEncodingsAByteOrderMarkNames) {
    const std::string json = R"({"language":"ru","discordInvitationUrl":"\u0416"})";
    // Pads each character with zeros to unit bytes, its value last for big-endian and first for
    // little-endian. With unit 2, '{' (7B) becomes 00 7B or 7B 00.
    const auto encode = [&](std::string_view mark, std::size_t unit, bool bigEndian) {
        std::string bytes(mark);
        for (const char c : json) {
            std::string code(unit, '\0');
            code[bigEndian ? unit - 1 : 0] = c;
            bytes += code;
        }
        return bytes;
    };
    // Marks containing zero bytes need explicit lengths. The UTF-32 little-endian mark begins with
    // the same FF FE as the UTF-16 one, so a reader that tried the shorter mark first would
    // misread that entry.
    const std::string files[] = {
        "\xEF\xBB\xBF" + json,
        encode(std::string_view("\xFF\xFE", 2), 2, false),
        encode(std::string_view("\xFE\xFF", 2), 2, true),
        encode(std::string_view("\xFF\xFE\0\0", 4), 4, false),
        encode(std::string_view("\0\0\xFE\xFF", 4), 4, true),
    };
    for (const std::string& file : files) {
        const SettingsModel settings = SettingsContext::Deserialize(file);
        EXPECT_EQ(Json::Text(settings.language), "ru");
        EXPECT_EQ(Json::Text(settings.discordInvitationUrl), "\xD0\x96");
    }
}

}  // namespace
}  // namespace QuendaLauncher
