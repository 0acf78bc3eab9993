/*
 * Exercises the parts of the update service that can be tested without a server or game data: its
 * starting state, recording and clearing a failure, sharing that state between threads, and
 * deleting the verify folder. The service is built with null for several collaborators, so the
 * tests stay on calls that work without them. RecordFailure has two results, log lines and the
 * value LastFailure returns, and the tests compare both. A log recorder therefore has to exist
 * before the call whose lines it checks.
 */
#include "QuendaLauncher/Services/Update/GameUpdateService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Update/Common/HashService.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/TempDirectory.h"
#include "tests/QuendaLauncher/Services/Update/TestEngine.h"

namespace QuendaLauncher {
namespace {

// Sets the game folder alone; the other options, the verify folder among them, keep their
// defaults.
GameUpdateServiceOptions InFolder(std::filesystem::path folder) {
    GameUpdateServiceOptions options;
    options.GameDirectory = std::move(folder);
    return options;
}

// Returned as a temporary, so the caller's variable is constructed in place and the service need
// not be movable.
GameUpdateService NewService() {
    return GameUpdateService(nullptr, std::make_shared<HashService>(), nullptr, {}, nullptr, IClock::System(),
                             Testing::TestPayloadFetchPool(), InFolder("/games/client"));
}

std::exception_ptr WithItemTag(std::string item) {
    InvalidDataError error("Entry table is damaged.");
    // The tag has to be set before make_exception_ptr, which copies the error; data added
    // afterwards would not reach the copy.
    error.SetData(std::string(FailureTag::Item), std::move(item));
    return std::make_exception_ptr(error);
}

TEST(GameUpdateService, StartsWithTheDefaultSourceAndNoFailure) {
    GameUpdateService service = NewService();
    EXPECT_EQ(service.ServerUrl(), "http://localhost");
    EXPECT_EQ(service.GameDirectory(), std::filesystem::path("/games/client"));
    // An empty optional, not an empty string, means that nothing has been recorded.
    EXPECT_EQ(service.LastError(), std::nullopt);
    EXPECT_EQ(service.LastFailure(), std::nullopt);
    EXPECT_TRUE(service.Sources().Configured()->empty());
}

TEST(GameUpdateService, RecordFailureNamesKindAndItemInBrackets) {
    // `item` is what the caller passes and `expectedItem` what must be stored. With "models.pck"
    // in the error's data and "surfaces.pck" passed, the passed one is used; with neither, the
    // brackets hold the kind alone.
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::optional<std::string> item;
        std::string expectedLine;
        std::optional<std::string> expectedItem;
    };
    const std::vector<Case> cases = {
        {"item from the failure's data", WithItemTag("models.pck"), std::nullopt,
         "Sync failed [DAMAGED models.pck]", "models.pck"},
        {"given item wins over data", WithItemTag("models.pck"), "surfaces.pck",
         "Sync failed [DAMAGED surfaces.pck]", "surfaces.pck"},
        {"neither item nor data", std::make_exception_ptr(InvalidDataError("Bad header.")), std::nullopt,
         "Sync failed [DAMAGED]", std::nullopt},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        GameUpdateService service = NewService();
        Testing::LogRecorder errors(LogLevel::Error);
        service.RecordFailure("Sync failed", entry.error, entry.item);

        // A fatal check, because front() on an empty vector below would be undefined.
        ASSERT_FALSE(errors.At(LogLevel::Error).empty());
        // The logger appends the attached error after ": ".
        EXPECT_TRUE(errors.At(LogLevel::Error).front().starts_with(entry.expectedLine + ": "))
            << errors.At(LogLevel::Error).front();
        const std::optional<LauncherFailure> failure = service.LastFailure();
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->Kind, "DAMAGED");
        EXPECT_EQ(failure->Item, entry.expectedItem);
        // The detail is the bare message, without the brackets or the error text that the log line
        // carries.
        EXPECT_EQ(failure->Detail, "Sync failed");
        // Two exception pointers are equal when they refer to the same exception object, so the
        // service has to keep the pointer it was given.
        EXPECT_EQ(failure->Exception, entry.error);
    }
}

TEST(GameUpdateService, RecordFailureLogsEachCauseOnceAndTheStack) {
    GameUpdateService service = NewService();
    // Built from the inside out, since each error takes its cause as an argument: the outer one
    // wraps the middle one, which wraps the root.
    const auto root = std::make_exception_ptr(IoError("Disk went away."));
    const auto middle = std::make_exception_ptr(InvalidDataError("Could not read the index.", root));
    const auto outer = std::make_exception_ptr(LauncherError("Repair failed.", middle));
    Testing::LogRecorder log;
    service.RecordFailure("Repair of models.pck failed", outer);

    const std::vector<std::string> causes = log.StartingWith("  caused by ");
    // Three errors give two lines: the outermost is the failure being logged, and only those
    // beneath it count as causes, nearest first.
    ASSERT_EQ(causes.size(), 2u);
    EXPECT_NE(causes[0].find("Could not read the index."), std::string::npos);
    EXPECT_NE(causes[1].find("Disk went away."), std::string::npos);
    EXPECT_FALSE(log.StartingWith("  at ").empty());
    // However deep the stack, no more than 26 of its lines may be logged.
    EXPECT_LE(log.StartingWith("  at ").size(), 26u);
}

TEST(GameUpdateService, RecordFailureOfAKindCarriesNoErrorAndClears) {
    GameUpdateService service = NewService();
    Testing::LogRecorder errors(LogLevel::Error);
    // With a kind in place of an exception there is no error text to append, so the line ends at
    // the bracket and is compared whole. The stored exception is null.
    service.RecordFailure(FailureKind::State, "Delta base does not match", std::string("v41"));
    EXPECT_EQ(errors.At(LogLevel::Error), std::vector<std::string>{"Delta base does not match [STATE v41]"});
    EXPECT_EQ(service.LastFailure(), (LauncherFailure{"STATE", std::string("v41"),
                                                      std::string("Delta base does not match"), nullptr}));

    service.RecordFailure(FailureKind::Damaged, "Archive check failed");
    // A new failure replaces the earlier one entirely; "v41" must not linger when the second call
    // names no item.
    EXPECT_EQ(service.LastFailure()->Item, std::nullopt);
    service.ClearLastFailure();
    EXPECT_EQ(service.LastFailure(), std::nullopt);
}

// Transfers of one synchronisation set these from many threads while the view reads them: every
// value read is one that was written whole.
TEST(GameUpdateService, LastErrorAndFailureAreSafeToShareBetweenTasks) {
    GameUpdateService service = NewService();
    // Filled before any thread starts and only read afterwards, so the reader can search it
    // without a lock. The texts are 98 characters long, beyond usual small-string buffers, which
    // makes a half-written value likelier to show.
    std::set<std::string> written;
    for (int writer = 0; writer < 4; ++writer) {
        written.insert("Failed to download object number " + std::to_string(writer) + std::string(64, 'x'));
    }
    std::atomic<bool> torn = false;
    {
        // Leaving this block destroys the vector, which joins its threads, so the expectations
        // after it see finished work.
        std::vector<std::jthread> threads;
        for (const std::string& text : written) {
            threads.emplace_back([&service, text] {
                for (int round = 0; round < 150; ++round) {
                    service.SetLastError(text);
                    service.RecordFailure(FailureKind::Network, text);
                    service.SetGameDirectory("/games/" + text);
                }
            });
        }
        threads.emplace_back([&] {
            for (int round = 0; round < 600; ++round) {
                // Takes one copy and tests that same copy. An empty result just means that no
                // writer has got there yet.
                if (auto text = service.LastError(); text && !written.contains(*text)) {
                    torn = true;
                }
                // Detail can be dereferenced without a test because the writers always pass a text
                // to RecordFailure.
                if (auto failure = service.LastFailure(); failure && !written.contains(*failure->Detail)) {
                    torn = true;
                }
                (void)service.GameDirectory();
            }
        });
    }
    EXPECT_FALSE(torn);
    // Which writer finishes last is open, so the final value may be any of the four texts.
    EXPECT_TRUE(written.contains(*service.LastError()));
}

TEST(GameUpdateService, InvalidatingTheHashCacheDeletesTheVerifyFolder) {
    Testing::TempDirectory folder;
    GameUpdateServiceOptions options = InFolder(folder / "client");
    // A sibling of the client folder, so deleting it touches no game files.
    options.VerifyDirectory = folder / "verify";
    GameUpdateService service(nullptr, std::make_shared<HashService>(), nullptr, {}, nullptr,
                              IClock::System(), Testing::TestPayloadFetchPool(), std::move(options));
    Testing::LogRecorder log;

    // With no folder yet, the call must neither throw nor log.
    service.InvalidateHashCache();
    EXPECT_TRUE(log.Lines().empty());

    // Two different files, to show that the whole folder goes and not just the hash database.
    Testing::WriteText(folder / "verify" / "local_hashes_sha256.db", "cache");
    Testing::WriteText(folder / "verify" / "release_current.json", "{}");
    service.InvalidateHashCache();
    EXPECT_FALSE(std::filesystem::exists(folder / "verify"));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Hash cache invalidated"});
}

}  // namespace
}  // namespace QuendaLauncher
