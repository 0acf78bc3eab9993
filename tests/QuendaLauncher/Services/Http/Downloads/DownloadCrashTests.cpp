// A real child process downloads a file from nginx and is killed before each step of its file
// writes: the partial data it leaves is a prefix of the object, the destination is never there
// with other bytes, and the next download of the same URL ends with the exact object, resumed or
// restarted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DownloadTestBed.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "tests/fixtures/StepKills.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t MiB = 1024 * 1024;

// How many bytes the file holds when they are content's bytes from offset on, cut anywhere (0
// when it is absent); nothing when it holds other bytes. Read in blocks: the objects are large.
std::optional<std::size_t> PrefixLength(const fs::path& file, const std::string& content,
                                        std::size_t offset) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return fs::exists(file) ? std::nullopt : std::optional<std::size_t>(0);
    }
    std::vector<char> block(1024 * 1024);
    std::size_t length = 0;
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (offset + length + got > content.size() ||
            content.compare(offset + length, got, block.data(), got) != 0) {
            return std::nullopt;
        }
        length += got;
    }
    return length;
}

bool HoldsExactly(const fs::path& file, const std::string& content) {
    return fs::exists(file) && PrefixLength(file, content, 0) == content.size();
}

class DownloadCrash : public testing::Test {
protected:
    DownloadTestBed bed;
    std::unique_ptr<DownloadService> service = bed.Service();
    fs::path folder = bed.Folder() / "downloads";

    // Puts content on the nginx origin and answers its URL. Each call gives the object a time of
    // its own, whole seconds apart, so that its entity tag (time and size) is new.
    static std::string Serve(const std::string& name, const std::string& content) {
        static int served = 0;
        const fs::path file = OriginTestBed::Shared().Folder() / "primary" / "_game" / "crash" / name;
        WriteText(file, content);
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1) +
                                      std::chrono::seconds(2 * ++served));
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

TEST_F(DownloadCrash, SingleStreamKilledAtEveryStepLeavesAPrefixThatTheNextDownloadResumesOrRestarts) {
    const std::string content = PatternContent(3 * MiB, 11);
    const std::string url = Serve("stream.bin", content);
    // Callers give a single-stream download a partial name and move it into place themselves.
    const fs::path destination = folder / "stream.bin.part";
    const std::vector<std::string> arguments = {
        "stream", url, OriginTestBed::Shared().Pki().CaCertificate.string(), destination.string()};
    const std::vector<std::string> steps = RunToTheEnd(arguments);
    ASSERT_TRUE(HoldsExactly(destination, content));
    ASSERT_THAT(steps, testing::Contains("write stream.bin.part #2"));
    ASSERT_EQ(steps.back(), "done");

    // Another object at the same URL, as after a release between the two runs.
    const std::string changed = PatternContent(2 * MiB + 4096, 13);
    int cutSeen = 0;
    int wholeSeen = 0;
    for (long stopAt = 1; stopAt <= static_cast<long>(steps.size()); ++stopAt) {
        for (const bool objectChanged : {false, true}) {
            // Before "done" the download has returned: the file is whole and the caller's to move.
            if (objectChanged && steps[stopAt - 1] == "done") {
                continue;
            }
            KillAt(arguments, stopAt, destination);
            const std::string point =
                "before " + steps[stopAt - 1] + (objectChanged ? ", object changed" : "");
            const auto length = PrefixLength(destination, content, 0);
            EXPECT_TRUE(length) << point;
            cutSeen += length.value_or(0) > 0 && length < content.size();
            wholeSeen += length == content.size();

            const std::string& expected = objectChanged ? changed : content;
            if (objectChanged) {
                Serve("stream.bin", changed);
            }
            ASSERT_NO_THROW(service->DownloadFile(url, destination, nullptr, {}, true)) << point;
            EXPECT_TRUE(HoldsExactly(destination, expected)) << point;
            EXPECT_FALSE(fs::exists(DownloadService::GetValidatorPath(destination))) << point;
            if (objectChanged) {
                Serve("stream.bin", content);
            }
        }
    }
    // Kills fell inside the file and after its last byte, so the next run resumed both, or
    // restarted them where the object had changed.
    EXPECT_GT(cutSeen, 0);
    EXPECT_GT(wholeSeen, 0);
}

TEST_F(DownloadCrash, ParallelKilledAtEveryStepLeavesPartsThatTheNextDownloadJoinsExactly) {
    // The smallest object the parallel way takes: two segments of 16 MiB.
    const std::int64_t size = 32 * MiB;
    const std::size_t segment = static_cast<std::size_t>(size / 2);
    const std::string content = PatternContent(static_cast<std::size_t>(size), 12);
    const std::string url = Serve("parallel.bin", content);
    const fs::path destination = folder / "parallel.bin";
    const std::vector<std::string> arguments = {"parallel", url,
                                                OriginTestBed::Shared().Pki().CaCertificate.string(),
                                                destination.string(), std::to_string(size)};
    const std::vector<std::string> steps = RunToTheEnd(arguments);
    ASSERT_TRUE(HoldsExactly(destination, content));
    ASSERT_THAT(steps, testing::Contains("write parallel.bin.part01 #2"));
    ASSERT_THAT(steps, testing::Contains("read parallel.bin.part01"));
    ASSERT_EQ(steps.back(), "done");

    // Another object of the same size at the same URL: the parts record, not the split, tells it.
    const std::string changed = PatternContent(static_cast<std::size_t>(size), 14);
    int cutSeen = 0;
    int wholeSeen = 0;
    // Kills the child at the step and checks what it left; answers how many bytes the parts hold.
    const auto killAt = [&](long stopAt, const std::string& point) {
        KillAt(arguments, stopAt, destination);
        const bool present = fs::exists(destination);
        EXPECT_TRUE(!present || HoldsExactly(destination, content)) << point;
        wholeSeen += present;
        std::size_t held = 0;
        for (int index = 0; index < 2; ++index) {
            const auto length =
                PrefixLength(DownloadService::GetPartPath(destination, index), content, index * segment);
            EXPECT_TRUE(length && *length <= segment) << point << ", part " << index;
            cutSeen += length.value_or(0) > 0 && length < segment;
            held += length.value_or(0);
        }
        return held;
    };
    // The next download ends with the exact object and leaves nothing beside it but, at most, a
    // parts record's write stopped before its rename.
    const auto downloadAgain = [&](const std::string& expected, const std::string& point) {
        ASSERT_TRUE(service->TryDownloadFileInParallel(url, destination, size, 8, nullptr, {})) << point;
        EXPECT_TRUE(HoldsExactly(destination, expected)) << point;
        const fs::path record = folder / "parallel.bin.part.validator";
        for (const auto& entry : fs::directory_iterator(folder)) {
            EXPECT_TRUE(entry.path() == destination || IsTemporarySiblingOf(record, entry.path()))
                << point << ": " << entry.path().filename();
        }
    };
    // Parts of the old object must not be continued with bytes of the new one. One kill of each
    // kind tells it (parts cut, parts whole): the parts record decides alike for every kill of a
    // kind, and each costs a whole download.
    std::set<bool> changedTried;
    for (long stopAt = 1; stopAt <= static_cast<long>(steps.size()); ++stopAt) {
        const std::string point = "before " + steps[stopAt - 1];
        const std::size_t held = killAt(stopAt, point);
        downloadAgain(content, point);
        if (held > 0 && changedTried.insert(held == content.size()).second) {
            killAt(stopAt, point);
            Serve("parallel.bin", changed);
            downloadAgain(changed, point + ", object changed");
            Serve("parallel.bin", content);
        }
    }
    // Kills fell inside the parts, so the next run continued them, and after the join.
    EXPECT_GT(cutSeen, 0);
    EXPECT_GT(wholeSeen, 0);
    EXPECT_EQ(changedTried.size(), 2u);
}

}  // namespace
}  // namespace QuendaLauncher::Testing
