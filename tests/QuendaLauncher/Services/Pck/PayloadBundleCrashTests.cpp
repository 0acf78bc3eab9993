// A real child process fetches a payload bundle from nginx into the bundle store's work folder and
// is killed before each step of its download and store: the bundle file is then absent, cut short
// or whole, and the next run reuses a whole one after its checks or fetches it again, and serves
// every payload with its exact bytes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "QuendaLauncher/Services/Pck/PckPayloadBundleStore.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "tests/QuendaLauncher/Services/Http/Downloads/DownloadTestBed.h"
#include "tests/fixtures/StepKills.h"
#include "tests/fixtures/ZipWriter.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;

TEST(PayloadBundleCrash, KilledAtEveryStepTheNextRunReusesAWholeBundleOrFetchesItAgain) {
    DownloadTestBed bed;
    auto service = bed.Service();
    const fs::path work = bed.Folder() / "payloads";

    // Payloads that do not compress, so the zip is 2.5 MiB: its download writes at least three
    // blocks of at most 1 MiB, the number of writes the child counts in each file.
    std::vector<ZipEntry> entries;
    for (unsigned i = 0; i < 40; ++i) {
        std::string payload = PatternContent(64 * 1024 + i * 97, 100 + i);
        entries.push_back({Sha256Hex(payload), std::move(payload), true});
    }
    const fs::path served = OriginTestBed::Shared().Folder() / "primary" / "_game" / "crash" / "bundle.zip";
    fs::create_directories(served.parent_path());
    WriteZip(served, entries);
    const std::string zip = ReadText(served);
    PckPayloadBundle bundle;
    bundle.path = DownloadTestBed::NginxUrl("/_game/crash/bundle.zip");
    bundle.size = static_cast<std::int64_t>(zip.size());
    bundle.hash = Sha256Hex(zip);
    bundle.fileCount = static_cast<std::int32_t>(entries.size());
    const fs::path bundleFile = work / PckPayloadBundleStore::BundleFileName(bundle);

    const auto arguments = [&](long stopAt) {
        return std::vector<std::string>{"bundle",
                                        std::string(Json::Text(bundle.path)),
                                        OriginTestBed::Shared().Pki().CaCertificate.string(),
                                        work.string(),
                                        std::to_string(stopAt),
                                        std::to_string(bundle.size),
                                        std::string(Json::Text(bundle.hash)),
                                        std::to_string(bundle.fileCount)};
    };
    const auto freshWork = [&] {
        fs::remove_all(work);
        fs::create_directories(work);
    };
    freshWork();
    const std::vector<std::string> steps = RunStepsToTheEnd("DownloadChild", arguments(999999));
    ASSERT_TRUE(ReadText(bundleFile) == zip);
    ASSERT_THAT(steps,
                testing::Contains(testing::StartsWith("write " + bundleFile.filename().string() + " #2")));
    ASSERT_EQ(steps.back(), "done");

    int cutSeen = 0;
    int reusedSeen = 0;
    for (long stopAt = 1; stopAt <= static_cast<long>(steps.size()); ++stopAt) {
        freshWork();
        KillAtStop("DownloadChild", arguments(stopAt), work.string() + ".stopped");
        const std::string point = "before " + steps[stopAt - 1];
        const std::string left = fs::exists(bundleFile) ? ReadText(bundleFile) : std::string();
        EXPECT_TRUE(zip.starts_with(left)) << point;
        cutSeen += !left.empty() && left.size() < zip.size();

        // The next run, as the payload prefetcher makes it.
        int downloads = 0;
        const auto download = [&](const std::string& path, const fs::path& target, std::stop_token token) {
            ++downloads;
            service->DownloadFile(path, target, nullptr, std::move(token), false);
        };
        const auto store = PckPayloadBundleStore::Create(bundle, work, download, {}, {}, true);
        ASSERT_NE(store, nullptr) << point;
        EXPECT_EQ(downloads, left.size() == zip.size() ? 0 : 1) << point;
        reusedSeen += downloads == 0;
        for (const auto& entry : entries) {
            const auto payload = store->TryGet(entry.Name, static_cast<std::int64_t>(entry.Data.size()));
            ASSERT_TRUE(payload) << point;
            EXPECT_TRUE(std::string(payload->begin(), payload->end()) == entry.Data) << point;
        }
    }
    EXPECT_GT(cutSeen, 0);
    EXPECT_GT(reusedSeen, 0);
}

}  // namespace
}  // namespace QuendaLauncher::Testing
