/*
 * Checks how RetryFileOp reacts to failures of different kinds, by running it on an operation that
 * throws a scripted list of errors and then succeeds. The outcome is judged four ways: whether it
 * threw, how often the operation ran, which pauses the clock was asked for, and which lines the
 * log received. Each case has its own clock and log, so pauses and lines do not carry over.
 */
#include "QuendaUpdater/FileRetry.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaUpdater/UpdaterLog.h"
#include "fixtures/InstantClock.h"
#include "fixtures/TempDirectory.h"

namespace QuendaUpdater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The messages of the log file, without their time stamps and the opening line.
std::vector<std::string> Messages(const fs::path& file) {
    // Counts on each line having a "] " after its stamp and ending in CR LF; the two characters
    // skipped at each place are those separators.
    std::vector<std::string> messages;
    std::string content = QuendaLauncher::Testing::ReadText(file);
    for (std::size_t start = 0; start < content.size();) {
        const std::size_t end = content.find("\r\n", start);
        const std::string line = content.substr(start, end - start);
        const std::string message = line.substr(line.find("] ") + 2);
        if (message != UpdaterLog::OpeningLine) {
            messages.push_back(message);
        }
        start = end + 2;
    }
    return messages;
}

TEST(FileRetryTests, RetriesInputOutputAndAccessFailuresWithGrowingPauses) {
    enum class Kind { Io, Denied, Other };
    struct Case {
        std::string Name;
        std::vector<Kind> Failures;  // of the attempts before the one that succeeds
        int Attempts;
        bool Succeeds;
        std::size_t Calls;
        std::vector<std::chrono::milliseconds> Pauses;
        std::vector<std::string> Lines;
    };
    const std::string io = "Injected failure at 'a'";
    // The pause after attempt n is n times 500 ms. Attempts therefore fall at 0, 0.5, 1.5 and 3
    // seconds, so a file held for two seconds is free by the fourth. The last permitted attempt
    // gets neither a pause nor a retry line: three attempts give two of each.
    const std::vector<Case> cases = {
        {"first attempt", {}, 5, true, 1, {}, {}},
        {"held for two seconds",
         {Kind::Io, Kind::Io, Kind::Io},
         8,
         true,
         4,
         {500ms, 1000ms, 1500ms},
         {"copy a: attempt 1 failed (" + io + "), retrying...",
          "copy a: attempt 2 failed (" + io + "), retrying...",
          "copy a: attempt 3 failed (" + io + "), retrying...", "copy a: succeeded on attempt 4"}},
        {"denied once",
         {Kind::Denied},
         5,
         true,
         2,
         {500ms},
         {"copy a: attempt 1 access denied (" + io + "), retrying...", "copy a: succeeded on attempt 2"}},
        {"held past the last attempt",
         {Kind::Io, Kind::Io, Kind::Io},
         3,
         false,
         3,
         {500ms, 1000ms},
         {"copy a: attempt 1 failed (" + io + "), retrying...",
          "copy a: attempt 2 failed (" + io + "), retrying..."}},
        {"another kind is not retried", {Kind::Other}, 8, false, 1, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        QuendaLauncher::Testing::TempDirectory temp;
        QuendaLauncher::Testing::InstantClock clock;
        UpdaterLog log(clock);
        ASSERT_TRUE(log.TryOpen(temp / "logs", temp / "fallback"));
        std::size_t calls = 0;
        const auto operation = [&] {
            // The call number picks the failure to throw; calls beyond the list succeed, and the
            // count itself is compared with Calls later.
            const std::size_t call = calls++;
            if (call < c.Failures.size()) {
                // No break is needed, since every branch leaves by an exception.
                switch (c.Failures[call]) {
                    case Kind::Io:
                        QuendaLauncher::ThrowSystemError(EBUSY, io, "a");
                    case Kind::Denied:
                        QuendaLauncher::ThrowSystemError(EACCES, io, "a");
                    case Kind::Other:
                        throw QuendaLauncher::InvalidDataError("not a file failure");
                }
            }
        };
        bool succeeded = true;
        try {
            RetryFileOp(operation, "copy a", c.Attempts, log, clock);
        } catch (const std::exception&) {
            succeeded = false;
        }
        EXPECT_EQ(succeeded, c.Succeeds);
        EXPECT_EQ(calls, c.Calls);
        EXPECT_EQ(clock.Pauses(), c.Pauses);
        EXPECT_EQ(Messages(*log.FilePath()), c.Lines);
    }
}

}  // namespace
}  // namespace QuendaUpdater
