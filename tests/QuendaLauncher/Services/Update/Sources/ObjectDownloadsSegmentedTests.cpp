// Large objects fetched in parallel segments from the update sources, end to end: from the real
// nginx, and from the fault server where a segment breaks. Either the exact object arrives (by
// its segments or, when they fail, in one stream) or a failure is raised.

#include <gtest/gtest.h>

#include <atomic>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Failures/LauncherFailures.h"
#include "QuendaLauncher/Services/Update/Sources/ObjectDownloads.h"
#include "tests/QuendaLauncher/Services/Http/Downloads/DownloadTestBed.h"
#include "tests/QuendaLauncher/Services/Update/RecordingDownloads.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;

// The download service splits nothing smaller than 32 MiB; this goes in three segments.
constexpr std::int64_t ObjectSize = 33 * 1024 * 1024;
// 33 MiB divides evenly by three, so each segment is 11534336 bytes and the second one covers
// bytes 11534336 to 23068671.
constexpr std::int64_t SegmentSize = ObjectSize / 3;

// The recorder wraps the real download service, so transfers really run while Calls() tells which
// kinds were tried and for which URL. Members are declared in the order they depend on each other,
// and the folder callback holds this, so a bed must stay where it was built.
struct SegmentBed {
    DownloadTestBed net;
    std::shared_ptr<RecordingDownloads> http = std::make_shared<RecordingDownloads>(net.Service());
    UpdateSources sources{UpdateSourceSettings{.PrimaryOrigin = "https://site.example",
                                               .MirrorOrigin = "https://mirror.example",
                                               .AllowPlainHttp = [] { return false; }},
                          net.Clock};
    ObjectDownloads objects{sources,
                            http,
                            net.Clock,
                            {},
                            [this] { return net.Folder(); },
                            [] {
                                ObjectDownloadsOptions options;
                                // Lowered so that a 33 MiB object qualifies for segments; with the
                                // default threshold of 128 MiB it would go straight to a stream.
                                options.SegmentedThreshold = 4 * 1024 * 1024;
                                return options;
                            }()};

    fs::path Destination() const { return net.Folder() / "objects" / "big.pck.full.tmp"; }
};

TEST(ObjectDownloadsSegmentedTest, ALargeObjectFromNginxArrivesExactInSegments) {
    const std::string content = PatternContent(ObjectSize, 11);
    WriteText(OriginTestBed::Shared().Folder() / "primary" / "_game" / "ridazar/full/ab/segmented.pck",
              content);
    SegmentBed bed;
    // With a single source there is no other mirror to hide a failed transfer.
    bed.sources.Initialize({DownloadTestBed::NginxUrl("/_game")});

    bed.objects.DownloadObjectFromSources("ridazar/full/ab/segmented.pck", bed.Destination(), ObjectSize,
                                          nullptr, {});

    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 33 MiB strings on a mismatch.
    EXPECT_TRUE(ReadText(bed.Destination()) == content);
    // Exactly one record, of the segmented kind, proves that the object did not arrive through the
    // fallback stream.
    EXPECT_EQ(bed.http->Calls(),
              std::vector<std::string>{"segments " +
                                       DownloadTestBed::NginxUrl("/_game/ridazar/full/ab/segmented.pck")});
}

TEST(ObjectDownloadsSegmentedTest, ABrokenSegmentEndsInTheExactObjectOrAFailure) {
    const std::string content = PatternContent(ObjectSize, 12);
    // The second segment's range, also when a retry continues it from further on.
    const std::string secondSegmentEnd = "-" + std::to_string(2 * SegmentSize - 1);
    struct Case {
        const char* Name;
        // The answer to a GET of the object; `calls` counts the second segment's requests.
        std::function<FaultResponse(const FaultRequest&, int calls)> Answer;
        std::vector<std::string> Kinds;  // the kinds of transfer tried, in order
        bool Arrives;
    };
    // The break comes after 1 MiB, well inside an 11 MiB segment, so part of the range has already
    // arrived when the connection drops. The response is taken by value, which leaves the caller's
    // copy whole.
    const auto broken = [](FaultResponse response, FaultResponse::Fault fault) {
        response.Behaviour = fault;
        response.FaultBytes = 1024 * 1024;
        return response;
    };
    const std::vector<Case> cases = {
        {"reset inside the second segment once",
         [&](const FaultRequest& request, int calls) {
             // Only the first request for the second segment is cut. The retry ends at the same
             // byte, so it is counted as call 2 and served whole, and no stream is needed.
             auto response = ServeObject(request, content, {});
             return calls == 1 ? broken(response, FaultResponse::Fault::ResetAfterBytes) : response;
         },
         {"segments"},
         true},
        {"second segment reset every time",
         [&](const FaultRequest& request, int calls) {
             // Each request for the second segment is cut, retries included, until the segments
             // are given up. The stream's request does not end at that byte, so it has calls at 0
             // and gets through.
             auto response = ServeObject(request, content, {});
             return calls > 0 ? broken(response, FaultResponse::Fault::ResetAfterBytes) : response;
         },
         {"segments failed", "stream"},
         true},
        {"ranges answered with other bytes",
         [&](const FaultRequest& request, int) {
             // The ranges are answered, but with bytes from the wrong place, so the segmented
             // result must be rejected and the object fetched again as one stream.
             return ServeObject(request, content, {.FalseRangeShift = 7});
         },
         {"segments failed", "stream"},
         true},
        {"every transfer reset",
         [&](const FaultRequest& request, int) {
             auto response = ServeObject(request, content, {});
             // A request for the first byte alone is answered whole, so the resets hit only the
             // transfers that carry the object, both segments and stream.
             return request.Header("range") == "bytes=0-0"
                        ? response
                        : broken(response, FaultResponse::Fault::ResetAfterBytes);
         },
         {"segments failed", "stream"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Atomic because segments are requested in parallel, and declared before the bed so that
        // it outlives the server whose handler uses it.
        std::atomic<int> calls = 0;
        SegmentBed bed;
        bed.net.Server().SetHandler([&](const FaultRequest& request) {
            // Counting starts at 1 for the second segment; other ranges, and requests without a
            // Range header, pass 0.
            return c.Answer(request,
                            request.Header("range").value_or("").ends_with(secondSegmentEnd) ? ++calls : 0);
        });
        bed.sources.Initialize({bed.net.Url("/_game")});
        const std::string url = bed.net.Url("/_game/ridazar/full/ab/big.pck");

        if (c.Arrives) {
            bed.objects.DownloadObjectFromSources("ridazar/full/ab/big.pck", bed.Destination(), ObjectSize,
                                                  nullptr, {});
            EXPECT_TRUE(ReadText(bed.Destination()) == content);
        } else {
            try {
                bed.objects.DownloadObjectFromSources("ridazar/full/ab/big.pck", bed.Destination(),
                                                      ObjectSize, nullptr, {});
                ADD_FAILURE() << "the object arrived";
            } catch (const std::exception& error) {
                // Whatever type is thrown, it has to classify as a network failure, since resets
                // say nothing about the object itself.
                EXPECT_EQ(LauncherFailures::ClassifyKind(&error), "NETWORK") << error.what();
            }
            // What stays is the resumable start of the object, never bytes of another.
            if (fs::exists(bed.Destination())) {
                const std::string left = ReadText(bed.Destination());
                EXPECT_LT(left.size(), content.size());
                EXPECT_TRUE(content.starts_with(left));
            }
        }
        std::vector<std::string> kinds;
        for (const std::string& call : bed.http->Calls()) {
            // A record is the kind, a space and the URL, so "segments failed <url>" yields
            // "segments failed". This has to be an ASSERT: with another URL the length computed
            // below would be wrong or wrap around.
            ASSERT_TRUE(call.ends_with(" " + url)) << call;
            kinds.push_back(call.substr(0, call.size() - url.size() - 1));
        }
        EXPECT_EQ(kinds, c.Kinds);
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
