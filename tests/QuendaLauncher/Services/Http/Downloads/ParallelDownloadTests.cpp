/*
 * Exercises the download of one large file as several byte ranges: planning the segments, joining
 * them, continuing kept parts, and answering false when the parallel route cannot be used. Content
 * comes from nginx or from a fault server whose handler reads variables that the tests change
 * between runs. A run probes for range support, fills one part file per segment beside the
 * destination, and joins them at the end. The tests judge it by the final bytes, the log, the
 * Range headers the server recorded and the files left behind. Cancelling keeps the parts, while a
 * failed run removes them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>

#include "DownloadTestBed.h"
#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher::Testing {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t MiB = 1024 * 1024;

// Finds siblings whose name is the destination's plus a dot and more. For client.pck that covers
// client.pck.part01 and client.pck.part.validator but not client.pck itself. The parent directory
// must exist, or the iterator throws.
std::vector<std::filesystem::path> LeftBeside(const std::filesystem::path& destination) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(destination.parent_path())) {
        if (entry.path().filename().string().starts_with(destination.filename().string() + ".")) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// Asking for the first byte alone is enough to learn whether ranges work and which total the
// server names.
bool IsRangeProbe(const FaultRequest& request) {
    return request.Header("range") == "bytes=0-0";
}

// Runs a parallel download that the caller cancels once stopWhen holds for a report.
void CancelParallelDownloadWhen(DownloadService& service, const std::string& url,
                                const std::filesystem::path& destination, std::int64_t total, int segments,
                                const std::function<bool(const DownloadProgress&)>& stopWhen) {
    std::stop_source stop;
    // Segments may report from different threads. The lock lets stopWhen keep plain state, such as
    // a set, without its own synchronisation. Asking for a stop again after the first time has no
    // effect.
    std::mutex mutex;
    ProgressCallback<DownloadProgress> progress([&](const DownloadProgress& report) {
        std::lock_guard lock(mutex);
        if (stopWhen(report)) {
            stop.request_stop();
        }
    });
    EXPECT_THROW(
        service.TryDownloadFileInParallel(url, destination, total, segments, &progress, stop.get_token()),
        CancelledError);
}

TEST(ParallelDownloadTest, SplitsLargeFilesIntoSegmentsAndJoinsThemIdentical) {
    DownloadTestBed bed;
    auto service = bed.Service();
    // Up to 8 segments are allowed below, yet the size decides: with one segment per started 16
    // MiB, 32 MiB gives 2 and 40 MiB gives 2.5, rounded up to 3.
    const std::pair<std::int64_t, int> plans[] = {{32 * MiB, 2}, {40 * MiB, 3}};
    for (const auto& [size, segments] : plans) {
        const std::string content =
            PatternContent(static_cast<std::size_t>(size), static_cast<unsigned>(segments));
        const std::string name = "large-" + std::to_string(segments) + ".pck";
        WriteText(OriginTestBed::Shared().Folder() / "primary" / "_game" / name, content);
        LogLines log;
        std::atomic<std::int64_t> reported{0};
        ProgressCallback<DownloadProgress> progress([&](const DownloadProgress& report) {
            std::int64_t seen = reported.load();
            // Keeps the highest total seen. Reports can arrive out of order, so a late smaller one
            // must not overwrite a larger one; when the exchange fails, seen is reloaded and
            // compared again.
            while (report.BytesDownloaded > seen &&
                   !reported.compare_exchange_weak(seen, report.BytesDownloaded)) {
            }
            EXPECT_EQ(report.TotalBytes, size);
        });
        const auto destination = bed.Folder() / "game" / name;
        ASSERT_TRUE(service->TryDownloadFileInParallel(DownloadTestBed::NginxUrl("/_game/" + name),
                                                       destination, size, 8, &progress, {}));
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing tens of megabytes of
        // content.
        EXPECT_TRUE(ReadText(destination) == content) << name;
        EXPECT_EQ(reported.load(), size);
        EXPECT_EQ(log.Containing("Parallel download started: " + name + " (" + std::to_string(size / MiB) +
                                 ".0 MB, " + std::to_string(segments) + " segments)")
                      .size(),
                  1u);
        EXPECT_EQ(log.Containing("Parallel download complete: " + name).size(), 1u);
        EXPECT_TRUE(LeftBeside(destination).empty());
    }
}

TEST(ParallelDownloadTest, AnswersFalseWithoutTouchingAnythingWhenRangesAreUnavailable) {
    const std::string content = PatternContent(32 * MiB);
    bool ignoreRange = false;
    // The handler captures ignoreRange by reference, so setting it later changes how the running
    // server answers.
    DownloadTestBed bed([&](const FaultRequest& request) {
        return ServeObject(request, content, {.IgnoreRange = ignoreRange});
    });
    LogLines log;
    auto service = bed.Service();
    const auto destination = bed.Folder() / "client.pck";
    const std::string url = bed.Url("/client.pck");

    // One byte under 32 MiB, or a limit of one segment, is turned down before any request is sent,
    // as the empty request list shows.
    EXPECT_FALSE(service->TryDownloadFileInParallel(url, destination, 32 * MiB - 1, 8, nullptr, {}));
    EXPECT_FALSE(service->TryDownloadFileInParallel(url, destination, 32 * MiB, 1, nullptr, {}));
    EXPECT_TRUE(bed.Server().Requests().empty());

    // A probe whose range names another total.
    EXPECT_FALSE(service->TryDownloadFileInParallel(url, destination, 33 * MiB, 8, nullptr, {}));
    EXPECT_EQ(log.Containing("Parallel download range probe failed for http_operation=download").size(), 1u);
    // The object has 33554432 bytes while the caller expects 34603008. The mismatch is logged as
    // an IoError and becomes a false answer, not an exception for the caller.
    EXPECT_EQ(log.Containing(": IoError").size(), 1u);

    ignoreRange = true;
    EXPECT_FALSE(service->TryDownloadFileInParallel(url, destination, 32 * MiB, 8, nullptr, {}));
    const auto ignored = log.Containing("Parallel download unavailable, server ignored byte range: ");
    ASSERT_EQ(ignored.size(), 1u);
    // OK is the phrase of status 200, a whole-body answer; an honoured range would give 206.
    EXPECT_TRUE(ignored[0].ends_with(" (OK)"));
    // Two requests are the two probes, one for each call that passed the size and segment checks.
    // No segment was asked for after a failed probe.
    EXPECT_EQ(bed.Server().Requests().size(), 2u);
    EXPECT_TRUE(LeftBeside(destination).empty());
    EXPECT_FALSE(std::filesystem::exists(destination));
}

TEST(ParallelDownloadTest, ACancelledRunKeepsItsPartsAndTheNextContinuesEachSegment) {
    const std::string content = PatternContent(32 * MiB);
    DownloadTestBed bed([&](const FaultRequest& request) {
        FaultResponse response = ServeObject(request, content, {});
        // The throttle leaves time for the cancellation to land while the segments are still under
        // way.
        response.ThrottleBytesPerSecond = 40 * MiB;
        return response;
    });
    LogLines log;
    auto service = bed.Service();
    const auto destination = bed.Folder() / "client.pck";
    const std::string url = bed.Url("/client.pck");
    CancelParallelDownloadWhen(*service, url, destination, 32 * MiB, 8, [](const DownloadProgress& report) {
        return report.BytesDownloaded >= 6 * MiB;
    });
    // A segment whose answer had not come yet when the run stopped has no part file.
    std::int64_t kept = 0;
    std::vector<std::int64_t> parts;
    for (int i = 0; i < 2; ++i) {
        const auto part = DownloadService::GetPartPath(destination, i);
        parts.push_back(
            std::filesystem::exists(part) ? static_cast<std::int64_t>(std::filesystem::file_size(part)) : 0);
        kept += parts.back();
    }
    EXPECT_EQ(DownloadService::GetPartPath(destination, 1).filename(), "client.pck.part01");
    // Progress may count only bytes that survive in the part files: having reported 6 MiB, the run
    // must leave at least that much on disk.
    EXPECT_GE(kept, 6 * MiB);
    // A cancellation is not a failed attempt, so it must not lead into a pause before a retry.
    EXPECT_TRUE(bed.Clock.Waits().empty());

    // The server's list spans both runs; this count lets the first run's requests be cut off
    // below.
    const std::size_t before = bed.Server().Requests().size();
    ASSERT_TRUE(service->TryDownloadFileInParallel(url, destination, 32 * MiB, 8, nullptr, {}));
    EXPECT_TRUE(ReadText(destination) == content);
    EXPECT_EQ(log.Containing(", resumed from ").size(), 1u);
    auto requests = bed.Server().Requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
    for (int i = 0; i < 2; ++i) {
        const std::int64_t start = i * 16 * MiB;
        // Each segment should ask only for what its part lacks. With 2 MiB kept in the second
        // part, the range would be bytes=18874368-33554431. An absent part counts as 0 and asks
        // for the whole segment.
        const std::string expected =
            "bytes=" + std::to_string(start + parts[i]) + "-" + std::to_string(start + 16 * MiB - 1);
        const auto asked = std::count_if(requests.begin(), requests.end(), [&](const FaultRequest& r) {
            return r.Header("range") == expected;
        });
        // A part that already holds its full 16 MiB needs no request at all, hence the expected
        // count of 0.
        EXPECT_EQ(asked, parts[i] < 16 * MiB ? 1 : 0) << expected;
    }
    EXPECT_TRUE(LeftBeside(destination).empty());
}

TEST(ParallelDownloadTest, PartsOfARunPlannedWithOtherSegmentsAreNotContinued) {
    const std::string content = PatternContent(48 * MiB);
    std::atomic<bool> stallFirstSegment{true};
    DownloadTestBed bed([&](const FaultRequest& request) {
        FaultResponse response = ServeObject(request, content, {});
        if (stallFirstSegment) {
            response.ThrottleBytesPerSecond = 8 * MiB;
            // This is the first 16 MiB segment, ending at 16 * 1048576 - 1. Stalling it keeps the
            // run from completing before it is cancelled.
            if (request.Header("range") == "bytes=0-16777215") {
                response.Behaviour = FaultResponse::Fault::StallAfterBytes;
            }
        }
        return response;
    });
    auto service = bed.Service();
    const auto destination = bed.Folder() / "client.pck";
    const std::string url = bed.Url("/client.pck");
    // Three segments of 16 MiB, stopped once the second and third have some of their bytes.
    std::set<std::string> started;
    CancelParallelDownloadWhen(*service, url, destination, 48 * MiB, 8, [&](const DownloadProgress& report) {
        // The set counts distinct file names, so repeated reports from one segment count once and
        // the stop waits for a second segment.
        started.insert(report.FileName);
        return started.size() == 2;
    });
    bed.Server().ReleaseStalls();
    stallFirstSegment = false;
    // Without a leftover third part, the later check that nothing remains would not show that a
    // part outside the new plan is removed.
    ASSERT_TRUE(std::filesystem::exists(DownloadService::GetPartPath(destination, 2)));

    // Two segments of 24 MiB: the second starts elsewhere than the old second part did, and
    // there is no third.
    ASSERT_TRUE(service->TryDownloadFileInParallel(url, destination, 48 * MiB, 2, nullptr, {}));
    // The old second part began at byte 16777216 and the new one begins at 25165824. Appending to
    // the old bytes would give a wrong join, which this comparison would reveal.
    EXPECT_TRUE(ReadText(destination) == content);
    EXPECT_TRUE(LeftBeside(destination).empty());
}

TEST(ParallelDownloadTest, SegmentsRetryTheirRemainderAndOversizedPartsStartOver) {
    const std::string content = PatternContent(32 * MiB);
    std::atomic<int> firstSegmentCalls{0};
    DownloadTestBed bed([&](const FaultRequest& request) {
        FaultResponse response = ServeObject(request, content, {});
        // The counter advances only for requests of the whole first range, because the comparison
        // comes first. Only the first such request is cut, so the retry can succeed.
        if (request.Header("range") == "bytes=0-16777215" && ++firstSegmentCalls == 1) {
            response.Behaviour = FaultResponse::Fault::CutAfterBytes;
            response.FaultBytes = 3 * MiB;
        }
        return response;
    });
    LogLines log;
    auto service = bed.Service();
    const auto destination = bed.Folder() / "client.pck";
    // A part longer than its segment cannot be trusted.
    WriteText(DownloadService::GetPartPath(destination, 1), std::string(16 * MiB + 5, 'q'));
    // The note holds the total size, the segment count and an entity tag. It makes the planted
    // part count as one from this same plan, so that its length is what gets it discarded.
    WriteText(destination.string() + ".part.validator", "33554432 2 \"object-1\"");
    ASSERT_TRUE(
        service->TryDownloadFileInParallel(bed.Url("/client.pck"), destination, 32 * MiB, 8, nullptr, {}));
    EXPECT_TRUE(ReadText(destination) == content);
    EXPECT_EQ(
        log.Containing("Discarding oversized parallel download part client.pck.part01: 16777221 > 16777216")
            .size(),
        1u);
    const auto retries = log.Containing("Retry 1/3 for range 0 0-16777215: ");
    ASSERT_EQ(retries.size(), 1u);
    const auto requests = bed.Server().Requests();

    // 3145728 is the 3 MiB received before the cut: the retry continues behind them rather than
    // starting the segment again.
    EXPECT_EQ(
        std::count_if(requests.begin(), requests.end(),
                      [](const FaultRequest& r) { return r.Header("range") == "bytes=3145728-16777215"; }),
        1);
    // A request for the full second range shows that none of the oversized part was reused.
    EXPECT_EQ(
        std::count_if(requests.begin(), requests.end(),
                      [](const FaultRequest& r) { return r.Header("range") == "bytes=16777216-33554431"; }),
        1);
}

TEST(ParallelDownloadTest, AFailedSegmentOrAChangedObjectCleansUpAndAnswersFalse) {
    std::string content = PatternContent(32 * MiB, 1);
    std::string etag = "\"v1\"";
    std::atomic<bool> missingSecondHalf{true};
    std::atomic<bool> changeAfterProbe{false};
    DownloadTestBed bed([&](const FaultRequest& request) {
        if (missingSecondHalf && request.Header("range") == "bytes=16777216-33554431") {
            FaultResponse response;
            response.Status = 404;
            return response;
        }
        FaultResponse response = ServeObject(request, content, {.ETag = etag});
        // The probe's response is already built with the old tag when the tag changes, so the
        // segments that follow meet a different object from the one probed.
        if (changeAfterProbe && IsRangeProbe(request)) {
            etag = "\"v3\"";
        }
        return response;
    });
    LogLines log;
    auto service = bed.Service();
    const auto destination = bed.Folder() / "client.pck";
    const std::string url = bed.Url("/client.pck");

    EXPECT_FALSE(service->TryDownloadFileInParallel(url, destination, 32 * MiB, 8, nullptr, {}));
    EXPECT_EQ(log.Containing("Parallel download failed for http_operation=download").size(), 1u);
    // The 404 concerns one segment only, the second, and is tried again before the whole run is
    // given up.
    EXPECT_EQ(log.Containing("Retry 2/3 for range 1 16777216-33554431: IoError").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(destination));
    EXPECT_TRUE(LeftBeside(destination).empty());

    // Parts kept from an object that has since changed are not continued.
    missingSecondHalf = false;
    // The planted part and its note agree with each other on "v1". Only the tag now served can
    // show that these 5 MiB belong to an older object.
    WriteText(DownloadService::GetPartPath(destination, 0), content.substr(0, 5 * MiB));
    WriteText(destination.string() + ".part.validator", "33554432 2 \"v1\"");
    content = PatternContent(32 * MiB, 2);
    etag = "\"v2\"";
    ASSERT_TRUE(service->TryDownloadFileInParallel(url, destination, 32 * MiB, 8, nullptr, {}));
    EXPECT_TRUE(ReadText(destination) == content);
    EXPECT_TRUE(log.Containing(", resumed from ").empty());

    // An object that changes while its segments download: they are refused, nothing spliced.
    changeAfterProbe = true;
    // The earlier successful file is removed so that its absence after the next run proves that no
    // new one was put in place.
    std::filesystem::remove(destination);
    EXPECT_FALSE(service->TryDownloadFileInParallel(url, destination, 32 * MiB, 8, nullptr, {}));
    // The log covers the whole test, so the count of 2 includes the failure from the first run.
    EXPECT_EQ(log.Containing("Parallel download failed for http_operation=download").size(), 2u);
    const auto requests = bed.Server().Requests();
    // Segments carry the tag the probe returned. The server now holds "v3", and an If-Range that
    // does not match makes it send the whole object instead of the range, which the segment must
    // refuse.
    EXPECT_EQ(requests.back().Header("if-range"), "\"v2\"");
    EXPECT_FALSE(std::filesystem::exists(destination));
    EXPECT_TRUE(LeftBeside(destination).empty());
}

}  // namespace
}  // namespace QuendaLauncher::Testing
