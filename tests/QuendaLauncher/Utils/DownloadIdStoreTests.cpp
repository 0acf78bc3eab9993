// The download id from the setup command line: only 32 hexadecimal digits count, they are stored
// once in lower case, and the first id stored wins, also against a setup racing this one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/DownloadIdStore.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Testing::FileNames;
using Testing::ReadText;
using Testing::TempDirectory;
using Testing::WriteText;

// The first half is in upper case and the second in lower, so a mixed spelling is covered too;
// kLower is the form it must be stored in.
constexpr std::string_view kUpper = "0123456789ABCDEF0123456789abcdef";
constexpr std::string_view kLower = "0123456789abcdef0123456789abcdef";
// A valid id that differs from kLower, so it is plain to see which of two writers won.
constexpr std::string_view kOther = "ffffffffffffffffffffffffffffffff";

TEST(DownloadIdStore, NormalizeKeepsOnlyThirtyTwoHexadecimalDigitsInLowerCase) {
    struct Case {
        std::optional<std::string> Text;
        std::optional<std::string> Expected;
    };
    // Besides lengths of 31 and 33, some rows have 32 bytes with a wrong character at the end. The
    // accented letter takes two bytes after 30 digits, so a check of the byte count alone would
    // let it through.
    const std::vector<Case> cases = {
        {std::string(kUpper), std::string(kLower)},
        {std::string(kLower), std::string(kLower)},
        {std::string(kLower.substr(1)), std::nullopt},
        {std::string(kLower) + "0", std::nullopt},
        {std::string(kLower.substr(1)) + "g", std::nullopt},
        {std::string(kLower.substr(1)) + " ", std::nullopt},
        {std::string(kLower.substr(2)) + "\xC3\xA9", std::nullopt},
        {std::string(), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // Keeps a missing text apart from an empty one. The view points into the case's own
        // string, which outlives the call.
        const std::optional<std::string_view> text =
            c.Text ? std::optional<std::string_view>(*c.Text) : std::nullopt;
        EXPECT_EQ(DownloadIdStore::Normalize(text), c.Expected) << c.Text.value_or("(none)");
    }
}

TEST(DownloadIdStore, FromArgumentsNeedsSetupAndLogsAValueThatIsNotAnId) {
    struct Case {
        std::vector<std::string> Arguments;
        std::optional<std::string> Expected;
        bool Logged;
    };
    const std::string id(kUpper);
    // The setup option may stand before or after the id; without it a good id is ignored silently.
    // Another letter case or the form with "=" is not taken for the option, so nothing is logged.
    // A missing or bad value is logged. The path-like value is exactly 32 characters long, so it
    // has to be refused for its characters.
    const std::vector<Case> cases = {
        {{"--setup-source", "--quiet", "--download-id", id}, std::string(kLower), false},
        {{"--download-id", id, "--setup-source"}, std::string(kLower), false},
        {{"--quiet", "--download-id", id}, std::nullopt, false},
        {{"--setup-source", "--download-id"}, std::nullopt, true},
        {{"--setup-source", "--Download-Id", id}, std::nullopt, false},
        {{"--setup-source", "--download-id=" + id}, std::nullopt, false},
        {{"--setup-source", "--download-id", id.substr(1)}, std::nullopt, true},
        {{"--setup-source", "--download-id", "../../etc/passwd/0123456789abcde"}, std::nullopt, true},
        // The first option counts, even when a later one holds a good id.
        {{"--setup-source", "--download-id", "bad", "--download-id", id}, std::nullopt, true},
    };
    for (const Case& c : cases) {
        // A new recorder for each case keeps the lines of one case out of the next one's count.
        Testing::LogRecorder log(LogLevel::Warning);
        EXPECT_EQ(DownloadIdStore::FromArguments(c.Arguments), c.Expected)
            << testing::PrintToString(c.Arguments);
        const std::vector<std::string> lines = log.Containing("--download-id");
        EXPECT_EQ(lines.size(), c.Logged ? 1u : 0u) << testing::PrintToString(c.Arguments);
        for (const std::string& line : lines) {
            // The warning may name the option but must not repeat the refused value, which comes
            // from outside.
            EXPECT_THAT(line, testing::Not(testing::HasSubstr("passwd")));
        }
    }
}

TEST(DownloadIdStore, TryReadAcceptsExactlyThirtyTwoDigits) {
    struct Case {
        std::string Content;
        std::optional<std::string> Expected;
    };
    // Reading is strict: even a line break after a good id makes it invalid, while upper case is
    // accepted and lowered.
    const std::vector<Case> cases = {
        {std::string(kUpper), std::string(kLower)},
        {std::string(kLower) + "\n", std::nullopt},
        {std::string(kLower.substr(1)), std::nullopt},
        {std::string(kLower.substr(1)) + "x", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        TempDirectory folder;
        WriteText(folder / "download-id", c.Content);
        EXPECT_EQ(DownloadIdStore::TryRead(folder.Path()), c.Expected) << c.Content;
    }
    TempDirectory empty;
    EXPECT_EQ(DownloadIdStore::TryRead(empty / "missing"), std::nullopt);
}

TEST(DownloadIdStore, WriteStoresTheFirstGoodIdOnceInLowerCase) {
    TempDirectory work;
    // Neither folder exists yet, so a successful write has to make both.
    const fs::path folder = work / "data" / "analytics";
    // With 31 digits this is no id, and nothing may be stored that would block the good one after
    // it.
    DownloadIdStore::Write(folder, kUpper.substr(1));
    EXPECT_FALSE(fs::exists(folder / "download-id"));

    DownloadIdStore::Write(folder, kUpper);
    EXPECT_EQ(ReadText(folder / "download-id"), kLower);
    EXPECT_EQ(DownloadIdStore::TryRead(folder), std::string(kLower));

    // The first id stays although this one is just as valid; the second write also leaves no
    // temporary file.
    DownloadIdStore::Write(folder, kOther);
    EXPECT_EQ(ReadText(folder / "download-id"), kLower);
    EXPECT_THAT(FileNames(folder), testing::ElementsAre("download-id"));
}

TEST(DownloadIdStore, ASetupThatStoresFirstWinsAndAFailedWriteLeavesNothing) {
    TempDirectory work;
    const fs::path racing = work / "racing";
    {
        // Another setup stores its id while this one writes its temporary file.
        Platform::ScopedFileFault fault([&](Platform::FileOperation operation, const fs::path& path) {
            // The hook serves as a point in time here, not as a failure: it returns 0. The name
            // check picks the temporary file out of other things being created, and by then the
            // folder exists, which the stream below needs.
            if (operation == Platform::FileOperation::Create &&
                path.filename().string().starts_with(".download-id-")) {
                // The unnamed stream is closed at the end of the statement, so the rival id is on
                // disk before the write goes on.
                std::ofstream(racing / "download-id") << kOther;
            }
            return 0;
        });
        DownloadIdStore::Write(racing, kLower);
    }
    // The last step must not replace a file that appeared since the write began.
    EXPECT_EQ(DownloadIdStore::TryRead(racing), std::string(kOther));
    EXPECT_THAT(FileNames(racing), testing::ElementsAre("download-id"));

    const fs::path failing = work / "failing";
    {
        Platform::ScopedFileFault fault([](Platform::FileOperation operation, const fs::path&) {
            return operation == Platform::FileOperation::Move ? ENOSPC : 0;
        });
        // A store that fails is not the caller's problem: Write swallows the full disk, and the
        // check below shows that the temporary file is gone too.
        EXPECT_NO_THROW(DownloadIdStore::Write(failing, kLower));
    }
    EXPECT_TRUE(FileNames(failing).empty());
}

}  // namespace
}  // namespace QuendaLauncher
