// A real child process downloads a file from nginx and is killed before each step of its file
// writes: the partial data it leaves is a prefix of the object, the destination is never there
// with other bytes, and the next download of the same URL ends with the exact object, resumed or
// restarted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "DownloadTestBed.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "tests/fixtures/StepKills.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t MiB = 1024 * 1024;

std::string ReadWhole(const fs::path& file) {
    return Platform::ReadFile(file, 64 * MiB);
}

// Whether the file holds the bytes of content from offset on, cut anywhere (absent counts as
// empty); its length goes to length.
bool HoldsPrefixOf(const fs::path& file, const std::string& content, std::size_t offset,
                   std::size_t& length) {
    length = 0;
    if (!fs::exists(file)) {
        return true;
    }
    const std::string held = ReadWhole(file);
    length = held.size();
    return offset + held.size() <= content.size() && content.compare(offset, held.size(), held) == 0;
}

class DownloadCrash : public testing::Test {
protected:
    DownloadTestBed bed;
    std::unique_ptr<DownloadService> service = bed.Service();
    fs::path folder = bed.Folder() / "downloads";

    // Puts content on the nginx origin and answers its URL.
    static std::string Serve(const std::string& name, const std::string& content) {
        WriteText(OriginTestBed::Shared().Folder() / "primary" / "_game" / "crash" / name, content);
        return DownloadTestBed::NginxUrl("/_game/crash/" + name);
    }

    static std::vector<std::string> Arguments(std::vector<std::string> arguments, long stopAt) {
        arguments.insert(arguments.begin() + 4, std::to_string(stopAt));
        return arguments;
    }

    // A fresh folder, then the child killed at the step.
    void KillAt(const std::vector<std::string>& arguments, long stopAt, const fs::path& destination) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        KillAtStop("DownloadChild", Arguments(arguments, stopAt), destination.string() + ".stopped");
    }

    std::vector<std::string> RunToTheEnd(const std::vector<std::string>& arguments) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        return RunStepsToTheEnd("DownloadChild", Arguments(arguments, 999999));
    }
};

TEST_F(DownloadCrash, SingleStreamKilledAtEveryStepLeavesAPrefixThatTheNextDownloadCompletes) {
    const std::string content = PatternContent(3 * MiB, 11);
    const std::string url = Serve("stream.bin", content);
    // Callers give a single-stream download a partial name and move it into place themselves.
    const fs::path destination = folder / "stream.bin.part";
    const std::vector<std::string> arguments = {
        "stream", url, OriginTestBed::Shared().Pki().CaCertificate.string(), destination.string()};
    const std::vector<std::string> steps = RunToTheEnd(arguments);
    ASSERT_TRUE(ReadWhole(destination) == content);
    ASSERT_THAT(steps, testing::Contains("write stream.bin.part #2"));
    ASSERT_EQ(steps.back(), "done");

    int cutSeen = 0;
    int wholeSeen = 0;
    for (long stopAt = 1; stopAt <= static_cast<long>(steps.size()); ++stopAt) {
        KillAt(arguments, stopAt, destination);
        const std::string point = "before " + steps[stopAt - 1];
        std::size_t length = 0;
        EXPECT_TRUE(HoldsPrefixOf(destination, content, 0, length)) << point;
        cutSeen += length > 0 && length < content.size();
        wholeSeen += length == content.size();

        ASSERT_NO_THROW(service->DownloadFile(url, destination, nullptr, {}, true)) << point;
        EXPECT_TRUE(ReadWhole(destination) == content) << point;
        EXPECT_FALSE(fs::exists(DownloadService::GetValidatorPath(destination))) << point;
    }
    // Kills fell inside the file and after its last byte, so the next run resumed both.
    EXPECT_GT(cutSeen, 0);
    EXPECT_GT(wholeSeen, 0);
}

}  // namespace
}  // namespace QuendaLauncher::Testing
