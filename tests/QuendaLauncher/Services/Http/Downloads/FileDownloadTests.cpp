/*
 * Downloads files into a temporary folder from a local server that misbehaves on cue, then checks
 * both what ended up on disk and which requests the server saw. Most tests follow one path: a
 * handler picks its answer by request or by call count, DownloadFile makes up to three attempts,
 * and the Range and If-Range headers of later requests show what was kept. The last DownloadFile
 * argument decides whether data already at the destination is continued. One test skips
 * DownloadFile and feeds ReadTransfer from a fake body on a manual clock, so that speed can be
 * judged without real time passing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <type_traits>

#include "DownloadTestBed.h"
#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher::Testing {
namespace {

using namespace std::chrono_literals;

// Signed, so that sizes compare with the signed progress counts and literals without a sign
// mismatch. It throws when the file is missing, which fails the calling test.
std::int64_t SizeOf(const std::filesystem::path& path) {
    return static_cast<std::int64_t>(std::filesystem::file_size(path));
}

// Only the first answer is broken. The second request gets a normal one, so two requests in total
// mean that a single retry finished the file.
TEST(FileDownloadTest, ABodyCutAnywhereResumesInPlaceAndEndsIdentical) {
    const std::string content = PatternContent(700'000);
    // The cuts cover both extremes: after 1 byte nearly everything is still to come, and after
    // 699,999 of 700,000 a single byte is. The reset ends the connection abruptly instead of
    // closing it after the data.
    const std::pair<FaultResponse::Fault, std::size_t> cuts[] = {
        {FaultResponse::Fault::CutAfterBytes, 1},
        {FaultResponse::Fault::CutAfterBytes, 262'144},
        {FaultResponse::Fault::CutAfterBytes, content.size() - 1},
        {FaultResponse::Fault::ResetAfterBytes, 300'000},
    };
    for (const auto& [fault, at] : cuts) {
        std::atomic<int> calls{0};
        DownloadTestBed bed([&](const FaultRequest& request) {
            FaultResponse response = ServeObject(request, content, {});
            if (++calls == 1) {
                response.Behaviour = fault;
                response.FaultBytes = at;
            }
            return response;
        });
        LogLines log;
        auto service = bed.Service();
        const auto destination = bed.Folder() / "files" / "client.pck";
        std::vector<DownloadProgress> reports;
        ProgressCallback<DownloadProgress> progress([&](const DownloadProgress& r) { reports.push_back(r); });
        // The false at the end rules out continuing data from before the call. It does not stop
        // the second attempt from continuing what the first attempt of this same call wrote.
        service->DownloadFile(bed.Url("/_game/objects/client.pck"), destination, &progress, {}, false);

        EXPECT_EQ(ReadText(destination), content) << at;
        const auto requests = bed.Server().Requests();
        ASSERT_EQ(requests.size(), 2u) << at;
        EXPECT_EQ(requests[0].Header("accept-encoding"), "identity");
        // The resume offset is exact only after a clean cut: cut at 1, the next request must ask
        // for "bytes=1-". A connection reset can discard bytes that were sent but not yet read, so
        // the offset after 300,000 sent bytes cannot be predicted.
        if (fault == FaultResponse::Fault::CutAfterBytes) {
            // Everything that arrived stays and the rest is asked for under the object's tag.
            EXPECT_EQ(requests[1].Header("range"), "bytes=" + std::to_string(at) + "-") << at;
            EXPECT_EQ(requests[1].Header("if-range"), "\"object-1\"") << at;
        }
        EXPECT_EQ(log.Containing("Resuming download from ").size(), 1u);
        ASSERT_FALSE(reports.empty());
        // Progress describes the whole file, not the current response. With the cut at 699,999 the
        // second response carries one byte, yet the last report must still say 700,000 of 700,000.
        EXPECT_EQ(reports.back().BytesDownloaded, static_cast<std::int64_t>(content.size()));
        EXPECT_EQ(reports.back().TotalBytes, static_cast<std::int64_t>(content.size()));
        EXPECT_EQ(reports.back().FileName, "client.pck");
        // Nothing is left beside a whole file.
        EXPECT_FALSE(std::filesystem::exists(DownloadService::GetValidatorPath(destination)));
    }
}

TEST(FileDownloadTest, AnObjectThatChangedBetweenAttemptsIsDownloadedAfreshNotSpliced) {
    const std::string first = PatternContent(500'000, 1);
    const std::string second = PatternContent(520'000, 2);
    struct Case {
        ObjectOptions Before;
        ObjectOptions After;
    };
    // The first two cases identify the object by entity tag, the last two by date alone. Where
    // IgnoreIfRange is set, the server cannot be relied on to send the whole new object, so the
    // client has to notice the changed validator in the response itself.
    const Case cases[] = {
        {{.ETag = "\"v1\""}, {.ETag = "\"v2\""}},
        {{.ETag = "\"v1\""}, {.ETag = "\"v2\"", .IgnoreIfRange = true}},
        {{.ETag = "", .LastModified = "Tue, 15 Dec 2026 10:00:00 GMT"},
         {.ETag = "", .LastModified = "Wed, 16 Dec 2026 10:00:00 GMT"}},
        {{.ETag = "", .LastModified = "Tue, 15 Dec 2026 10:00:00 GMT"},
         {.ETag = "", .LastModified = "Wed, 16 Dec 2026 10:00:00 GMT", .IgnoreIfRange = true}},
    };
    for (const auto& test : cases) {
        const std::string name =
            test.After.ETag + test.After.LastModified + std::to_string(test.After.IgnoreIfRange);
        std::atomic<int> calls{0};
        DownloadTestBed bed([&](const FaultRequest& request) {
            if (++calls == 1) {
                FaultResponse response = ServeObject(request, first, test.Before);
                // The first 200,000 bytes of the old object are on disk when the object changes.
                // Joined to the rest of the new one they would make 200,000 + 320,000 = 520,000
                // bytes, exactly the new length, so a size check alone would accept the splice.
                response.Behaviour = FaultResponse::Fault::CutAfterBytes;
                response.FaultBytes = 200'000;
                return response;
            }
            return ServeObject(request, second, test.After);
        });
        auto service = bed.Service();
        const auto destination = bed.Folder() / "game.manifest.gz.part";
        service->DownloadFile(bed.Url("/_game/game.manifest.gz"), destination, nullptr, {}, false);
        // Comparing inside EXPECT_TRUE makes a failure print the case name instead of two strings
        // of half a megabyte.
        EXPECT_TRUE(ReadText(destination) == second) << name;
        // The retry must name the object the partial data came from, so the validator is the one
        // from the first response: its tag if it had one, otherwise its date.
        EXPECT_EQ(bed.Server().Requests()[1].Header("if-range"),
                  test.Before.ETag.empty() ? test.Before.LastModified : test.Before.ETag)
            << name;
    }
}

TEST(FileDownloadTest, PartialDataOfAnEarlierRunResumesWithItsValidator) {
    const std::string content = PatternContent(400'000);
    DownloadTestBed bed([&](const FaultRequest& request) {
        return ServeObject(request, content, {.ETag = "", .LastModified = "Wed, 16 Dec 2026 10:00:00 GMT"});
    });
    LogLines log;
    auto service = bed.Service();
    const auto destination = bed.Folder() / "client.pck";
    WriteText(destination, content.substr(0, 150'000));
    // The validator file sits beside the partial file and ties its bytes to one version of the
    // object. The stored text ends in a newline while the expected If-Range value does not, so the
    // line end must be stripped before the value is sent.
    WriteText(DownloadService::GetValidatorPath(destination), "Wed, 16 Dec 2026 10:00:00 GMT\n");
    std::vector<DownloadProgress> reports;
    ProgressCallback<DownloadProgress> progress([&](const DownloadProgress& r) { reports.push_back(r); });
    service->DownloadFile(bed.Url("/client.pck"), destination, &progress, {}, true);

    EXPECT_EQ(ReadText(destination), content);
    ASSERT_EQ(bed.Server().Requests().size(), 1u);
    EXPECT_EQ(bed.Server().Requests()[0].Header("range"), "bytes=150000-");
    EXPECT_EQ(bed.Server().Requests()[0].Header("if-range"), "Wed, 16 Dec 2026 10:00:00 GMT");
    // Counting starts from the bytes already on disk. If it started at zero, the first report
    // could be far below 150,000 and the progress shown would jump backwards on a resume.
    EXPECT_GT(reports.front().BytesDownloaded, 150'000);
    // 150,000 / 1024 is 146.48, which the log rounds to 146.5 KB.
    EXPECT_EQ(log.Containing("Resuming download from 146.5 KB: http_operation=download").size(), 1u);

    // A file that is already whole is confirmed by the server's 416 without a transfer.
    service->DownloadFile(bed.Url("/client.pck"), destination, nullptr, {}, true);
    EXPECT_EQ(ReadText(destination), content);
    // One more request, not three: the 416 counts as success here because the local size equals
    // the object's 400,000 bytes.
    EXPECT_EQ(bed.Server().Requests().size(), 2u);

    // A 416 that names another length is a failure, retried and then raised.
    WriteText(destination, content + "tail");
    // The file now has 400,004 bytes against the object's 400,000, so it cannot be a complete
    // copy.
    try {
        service->DownloadFile(bed.Url("/client.pck"), destination, nullptr, {}, true);
        FAIL() << "expected a 416 failure";
    } catch (const HttpError& failure) {
        EXPECT_EQ(failure.Status(), 416);
        EXPECT_EQ(failure.Data().at("http_operation"), "download_file");
    }
    // Two requests from the steps above plus three attempts for this failure.
    EXPECT_EQ(bed.Server().Requests().size(), 5u);
}

TEST(FileDownloadTest, AServerThatIgnoresTheRangeRestartsTheFile) {
    const std::string content = PatternContent(300'000);
    DownloadTestBed bed(
        [&](const FaultRequest& request) { return ServeObject(request, content, {.IgnoreRange = true}); });
    LogLines log;
    auto service = bed.Service();
    const auto destination = bed.Folder() / "client.pck";
    // The old bytes differ from the object and have no validator beside them. The full answer must
    // replace them, because appending it would leave 400,000 bytes.
    WriteText(destination, std::string(100'000, 'z'));
    std::vector<DownloadProgress> reports;
    ProgressCallback<DownloadProgress> progress([&](const DownloadProgress& r) { reports.push_back(r); });
    service->DownloadFile(bed.Url("/client.pck"), destination, &progress, {}, true);
    EXPECT_EQ(ReadText(destination), content);
    EXPECT_EQ(log.Containing("Server doesn't support Range, restarting download: ").size(), 1u);
    // The total is the length of the new body alone. Adding the discarded 100,000 bytes would give
    // 400,000, and the count of downloaded bytes could then run past the real size.
    EXPECT_EQ(reports.front().TotalBytes, static_cast<std::int64_t>(content.size()));
    EXPECT_LE(reports.front().BytesDownloaded, static_cast<std::int64_t>(content.size()));
}

TEST(FileDownloadTest, WithoutResumeAnOldFileIsNotContinuedAfterAnAttemptThatNeverReachedIt) {
    const std::string content = PatternContent(300'000);
    // Both answers fail before any body byte arrives, so the destination still holds the caller's
    // old data when the retry begins. For the reset the status is never sent and only labels the
    // failure messages.
    const std::pair<int, FaultResponse::Fault> firstAnswers[] = {
        {503, FaultResponse::Fault::None},
        {200, FaultResponse::Fault::ResetBeforeHeaders},
    };
    for (const auto& [status, fault] : firstAnswers) {
        std::atomic<int> calls{0};
        DownloadTestBed bed([&](const FaultRequest& request) {
            if (++calls == 1) {
                FaultResponse response;
                response.Status = status;
                response.Behaviour = fault;
                return response;
            }
            return ServeObject(request, content, {});
        });
        auto service = bed.Service();
        const auto destination = bed.Folder() / "client.pck";
        // Data the caller does not want continued, with nothing recorded beside it.
        WriteText(destination, std::string(100'000, 'z'));
        service->DownloadFile(bed.Url("/client.pck"), destination, nullptr, {}, false);
        EXPECT_TRUE(ReadText(destination) == content) << status;
        ASSERT_EQ(bed.Server().Requests().size(), 2u) << status;
        // A retry that took the old file for its own partial data would ask for "bytes=100000-".
        // The result would have the right length of 300,000 but start with 100,000 wrong bytes.
        EXPECT_FALSE(bed.Server().Requests()[1].Header("range").has_value()) << status;
    }
}

TEST(FileDownloadTest, WrongLengthsAndRangesFailTheirAttempts) {
    const std::string content = PatternContent(200'000);
    // An empty Message means that the wording is not checked, only that the failure is transient.
    struct Case {
        const char* Name;
        std::function<FaultResponse(const FaultRequest&)> Answer;
        std::string Message;
    };
    const Case cases[] = {
        {"short body",
         [&](const FaultRequest&) {
             FaultResponse response;
             response.Body = content;
             // 200,000 bytes are sent under an announced length of 200,010, so the connection ends
             // ten bytes early.
             response.AnnouncedLength = content.size() + 10;
             return response;
         },
         ""},
        {"shifted range",
         [&](const FaultRequest& request) { return ServeObject(request, content, {.FalseRangeShift = 7}); },
         "Invalid Content-Range; expected bytes 1000-199999/200000."},
        {"no total",
         [&](const FaultRequest&) {
             // An asterisk is valid in Content-Range for an unknown total, but without the total
             // the client cannot tell when the file is whole, so the response is refused.
             FaultResponse response;
             response.Status = 206;
             response.Headers.emplace_back("Content-Range", "bytes 1000-199999/*");
             response.Body = content.substr(1000);
             return response;
         },
         "Range response is missing its total length."},
        {"length disagrees",
         [&](const FaultRequest&) {
             // The header matches the requested range exactly. It promises 199,000 bytes while the
             // body has 1,000, so the length has to be checked along with the header's text.
             FaultResponse response;
             response.Status = 206;
             response.Headers.emplace_back("Content-Range", "bytes 1000-199999/200000");
             response.Body = content.substr(1000, 1000);
             return response;
         },
         "Invalid Content-Range; expected bytes 1000-199999/200000."},
    };
    for (const auto& test : cases) {
        DownloadTestBed bed(test.Answer);
        auto service = bed.Service();
        const auto destination = bed.Folder() / "file.bin";
        WriteText(destination, content.substr(0, 1000));
        try {
            // The range cases need the resume flag so that their first request starts after the
            // 1,000 bytes on disk. The short body case starts from the beginning. Comparing with a
            // std::string compares the text rather than the pointers.
            service->DownloadFile(bed.Url("/file.bin"), destination, nullptr, {},
                                  test.Name != std::string("short body"));
            // FAIL records the failure and returns from the test without throwing, so the catch
            // below cannot mistake it for the expected exception.
            FAIL() << test.Name;
        } catch (const std::exception& failure) {
            if (!test.Message.empty()) {
                EXPECT_EQ(failure.what(), test.Message) << test.Name;
            }
            EXPECT_TRUE(DownloadService::IsTransientFailure(failure)) << test.Name;
        }
        EXPECT_EQ(bed.Server().Requests().size(), 3u) << test.Name;
    }
}

TEST(FileDownloadTest, ATransferBelowTheMinimumSpeedFailsWithItsTag) {
    const std::string content = PatternContent(400'000);
    DownloadTestBed bed([&](const FaultRequest& request) {
        FaultResponse response = ServeObject(request, content, {});
        // 60,000 bytes a second is well under the minimum of 262,144, and the 400,000 bytes would
        // take over six seconds, so no attempt can finish before its window is judged.
        response.ThrottleBytesPerSecond = 60'000;
        return response;
    });
    DownloadServiceOptions options;
    // The bed's clock follows real time, so each attempt really lasts about as long as the window.
    // One second keeps the three attempts short.
    options.ThroughputWindow = 1s;
    auto service = bed.Service(options);
    const auto destination = bed.Folder() / "slow.bin";
    try {
        service->DownloadFile(bed.Url("/slow.bin"), destination, nullptr, {}, false);
        FAIL() << "expected the throughput guard";
    } catch (const IoError& failure) {
        EXPECT_STREQ(failure.what(), "Transfer remained below 256 KiB/s for 1 seconds.");
        EXPECT_EQ(failure.Data().at("http_operation"), "download_file");
        EXPECT_EQ(failure.Data().at("http_attempt"), "3");
    }
    // Each attempt continued what the one before had written.
    const auto requests = bed.Server().Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].Header("range").has_value());
    EXPECT_TRUE(requests[2].Header("range").has_value());
    // One attempt brings in about 60,000 bytes, so more than 100,000 on disk is possible only if
    // later attempts add to the file instead of restarting it.
    EXPECT_GT(SizeOf(destination), 100'000);
}

// A body whose every read delivers a fixed number of bytes while the clock moves on by a step.
class MeteredBody final : public IHttpBodyStream {
public:
    MeteredBody(ManualClock& clock, std::size_t bytesPerRead) : clock_(clock), bytesPerRead_(bytesPerRead) {}
    // Reports a byte count without writing to the buffer, because only amount and time matter
    // here. It never returns 0 for a non-empty buffer, so the body has no end and the caller must
    // limit its reads.
    std::size_t Read(std::span<char> buffer, std::stop_token) override {
        clock_.Advance(1s);
        // A smaller buffer would lower the simulated speed. The case at exactly the minimum
        // therefore needs ReadBufferBytes to be at least 262,144.
        return std::min(buffer.size(), bytesPerRead_);
    }

private:
    ManualClock& clock_;
    std::size_t bytesPerRead_;
};

// Only the service starts a window, on its clock: none can measure from the clock's epoch.
static_assert(!std::is_default_constructible_v<TransferWindow>);

TEST(FileDownloadTest, TheThroughputGuardJudgesEachWindowOnTheServicesClock) {
    struct Case {
        const char* Name;
        std::size_t BytesPerRead;
        int FailingRead;  // 0: none of 40 reads fails
    };
    // The default window of 15 s against 256 KiB/s; every read takes 1 s of the clock.
    const Case cases[] = {
        {"below the minimum fails when the first window is over", 100'000, 15},
        {"at the minimum each window passes and the next begins", 262'144, 0},
    };
    // At 100,000 bytes a read, 15 seconds bring 1,500,000 bytes against the required 15 × 262,144
    // = 3,932,160, so read 15 fails. At 262,144 a read the window reaches exactly the required
    // amount, which must pass. Forty reads complete two such windows and begin a third.
    for (const auto& c : cases) {
        // Declared before the timers, the service and the body that use it, so it is destroyed
        // after them.
        ManualClock clock;
        TimerQueue originTimers(IClock::System());
        OriginState origin(IClock::System(), originTimers, {});
        TimerQueue timers(clock);
        DownloadServiceOptions options;
        options.Origin = &origin;
        DownloadService service(clock, timers, options);
        MeteredBody body(clock, c.BytesPerRead);
        std::vector<char> buffer(DownloadService::ReadBufferBytes);
        // The window must start before the first read, since that read already moves the clock on
        // by a second.
        TransferWindow window = service.StartTransferWindow();
        int failedAt = 0;
        for (int read = 1; read <= 40 && failedAt == 0; ++read) {
            try {
                // The same window goes into every call, so bytes and time add up across reads.
                // Calling ReadTransfer directly keeps retries out of the way, and the exception
                // shows exactly which read failed.
                service.ReadTransfer(body, buffer, window, DownloadService::MinimumBytesPerSecond, {});
            } catch (const IoError& failure) {
                EXPECT_STREQ(failure.what(), "Transfer remained below 256 KiB/s for 15 seconds.") << c.Name;
                failedAt = read;
            }
        }
        EXPECT_EQ(failedAt, c.FailingRead) << c.Name;
    }
}

TEST(FileDownloadTest, MissingFilesAreNotRetriedAndCancellationKeepsThePartialFile) {
    const std::string content = PatternContent(2'000'000);
    DownloadTestBed bed([&](const FaultRequest& request) {
        if (request.Target == "/missing") {
            FaultResponse response;
            response.Status = 404;
            return response;
        }
        FaultResponse response = ServeObject(request, content, {});
        // The whole body takes about a second at this rate, so the stop requested near 300,000
        // bytes arrives while most of it is still on its way.
        response.ThrottleBytesPerSecond = 2'000'000;
        return response;
    });
    auto service = bed.Service();
    EXPECT_THROW(service->DownloadFile(bed.Url("/missing"), bed.Folder() / "m", nullptr, {}, false),
                 HttpError);
    EXPECT_EQ(bed.Server().Requests().size(), 1u);

    std::stop_source stop;
    // The stop is requested from within the download's own progress report, which ties it to a
    // byte count instead of to a delay.
    ProgressCallback<DownloadProgress> progress([&](const DownloadProgress& r) {
        if (r.BytesDownloaded >= 300'000) {
            stop.request_stop();
        }
    });
    const auto destination = bed.Folder() / "big.bin";
    EXPECT_THROW(service->DownloadFile(bed.Url("/big.bin"), destination, &progress, stop.get_token(), false),
                 CancelledError);
    // Neither the 404 nor the cancellation may lead to a wait for another attempt.
    EXPECT_TRUE(bed.Clock.Waits().empty());
    const auto kept = SizeOf(destination);
    // Bytes that were reported must also be on disk after a cancellation, otherwise the progress
    // shown would promise more than a resume can use.
    EXPECT_GE(kept, 300'000);
    service->DownloadFile(bed.Url("/big.bin"), destination, nullptr, {}, true);
    EXPECT_EQ(ReadText(destination), content);
    // The resume starts at the exact size left on disk: an earlier offset would fetch bytes again,
    // a later one would leave a gap.
    EXPECT_EQ(bed.Server().Requests().back().Header("range"), "bytes=" + std::to_string(kept) + "-");
}

TEST(FileDownloadTest, DownloadsAFileServedByNginx) {
    DownloadTestBed bed;
    auto service = bed.Service();
    const auto destination = bed.Folder() / "big.bin";
    // The request goes to the shared primary server, not to the bed's own, so a plain download is
    // also checked against a real web server.
    service->DownloadFile(DownloadTestBed::NginxUrl("/_game/objects/big.bin"), destination, nullptr, {},
                          false);
    EXPECT_EQ(ReadText(destination), OriginTestBed::Shared().BigObject());
}

}  // namespace
}  // namespace QuendaLauncher::Testing
