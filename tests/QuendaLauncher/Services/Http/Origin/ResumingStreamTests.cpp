/*
 * These tests break a response from the primary origin part way and check what the reader of the
 * body gets. A handler built over real curl requests sends the request, the response body comes
 * back as a ResumingStream, and reading it to the end runs into the fault and may turn to the
 * mirror. The test then compares the joined body, the recorded origin switch and the Range header
 * that the mirror saw. Two further tests cover which bodies can be resumed at all and what a
 * stream does after its mirror request has failed.
 */
#include "QuendaLauncher/Services/Http/Origin/ResumingStream.h"

#include <gtest/gtest.h>

#include <random>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Http/Origin/OriginHandler.h"
#include "tests/QuendaLauncher/Services/Http/OriginTestBed.h"

namespace QuendaLauncher::Testing {
namespace {

using namespace std::chrono_literals;

// Gives the same 2 MiB on each run, since the generator has a fixed seed and the text is built
// once. Random bytes make a continuation joined at the wrong offset differ from the original,
// which a repeated pattern could hide.
std::string Object() {
    static const std::string content = [] {
        std::string text(2 * 1024 * 1024, '\0');
        std::mt19937 random(11);
        for (auto& c : text) {
            c = static_cast<char>(random());
        }
        return text;
    }();
    return content;
}

// One interrupted download. Fields left out of a case keep the defaults below: no Range header, a
// body that arrives whole, the switch reason "connect", and a mirror that serves the full object.
struct ResumeCase {
    const char* Name;
    ObjectOptions Primary;
    FaultResponse::Fault Fault = FaultResponse::Fault::ResetAfterBytes;
    std::size_t FaultBytes = 700'000;
    ObjectOptions Mirror;
    std::string RequestRange;     // the caller's own Range header
    std::string ExpectedFailure;  // empty: the whole body arrives
    std::string ExpectedReason = "connect";
    int MirrorStatus = 0;        // answer the mirror with this status instead
    bool MirrorShorter = false;  // the mirror serves a different, shorter object
};

// The cases talk only to fault servers, but the shared bed that lends them its certificates also
// builds an nginx in its constructor, so they are skipped without nginx.
class ResumingStreamTest : public ::testing::TestWithParam<ResumeCase> {
protected:
    void SetUp() override {
        if (!NginxServer::Available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
    }
    TempDirectory folder_;
    TimerQueue timers_{IClock::System()};
};

TEST_P(ResumingStreamTest, ContinuesAnInterruptedPrimaryBodyFromTheMirrorOnlyWhenItIsTheSameObject) {
    const ResumeCase& test = GetParam();
    auto& bed = OriginTestBed::Shared();
    FaultServer primary(bed.Pki().ServerCertificate, bed.Pki().ServerKey, [&](const FaultRequest& request) {
        FaultResponse response = ServeObject(request, Object(), test.Primary);
        // The fault is laid over whatever answer the object got, so a 206 for the caller's own
        // range is interrupted after FaultBytes as well.
        response.Behaviour = test.Fault;
        response.FaultBytes = test.FaultBytes;
        return response;
    });
    FaultServer mirror(bed.Pki().ServerCertificate, bed.Pki().ServerKey, [&](const FaultRequest& request) {
        if (test.MirrorStatus != 0) {
            FaultResponse missing;
            missing.Status = test.MirrorStatus;
            return missing;
        }
        // Dropping the first 10 bytes leaves 2,097,142 instead of 2,097,152, so the length no
        // longer fits the one the primary announced, although the tag is the same.
        return ServeObject(request, test.MirrorShorter ? Object().substr(10) : Object(), test.Mirror);
    });
    // Only a stalled body needs the silence time-out short; with a broken one a busy machine's
    // slow read must not be taken for a stall.
    OriginState state(IClock::System(), timers_,
                      TestOriginSettings(folder_.Path(), test.ExpectedReason == "stall" ? 1500ms : 60s));
    OriginRecorder recorder(state);
    auto handler = CreateOriginHandler(
        state, std::make_shared<CurlHttpHandler>(bed.Options(primary.Port(), mirror.Port())));

    HttpRequest request;
    request.Url = PrimaryUrl("/_game/objects/ab/object");
    if (!test.RequestRange.empty()) {
        request.Headers.Set("Range", test.RequestRange);
    }
    auto response = handler->Send(request, {});
    // The pointer only borrows the body. The response keeps owning it and must live until the last
    // check on the stream.
    auto* stream = dynamic_cast<ResumingStream*>(response->Body.get());
    ASSERT_NE(stream, nullptr);
    char empty[1];
    // A read into an empty buffer gives 0 without meaning the end of the body, as the whole
    // content still has to arrive afterwards.
    EXPECT_EQ(stream->Read(std::span<char>(empty, 0), {}), 0u);

    std::string body;
    std::string failure;
    try {
        body = response->ReadBody({});
    } catch (const LauncherError& error) {
        failure = error.what();
        // Only an HttpError carries a status, so for other launcher errors the message alone is
        // compared, further down.
        if (const auto* http = dynamic_cast<const HttpError*>(&error)) {
            EXPECT_EQ(http->Status(), test.MirrorStatus);
        }
    }
    // Stalled answers are held until the read has finished or failed. Releasing them earlier would
    // take away the silence that the stall cases need.
    primary.ReleaseStalls();
    ASSERT_EQ(recorder.Switches().size(), 1u);
    EXPECT_EQ(recorder.Switches()[0].Reason, test.ExpectedReason);
    EXPECT_EQ(failure, test.ExpectedFailure);

    // The one case with a Range header of its own asks for "bytes=1000-", so its expected body and
    // the resume offset both count from 1000.
    const std::int64_t base = test.RequestRange.empty() ? 0 : 1000;
    if (test.ExpectedFailure.empty()) {
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print two binary strings of about 2
        // MiB on a mismatch. The size is enough to tell a short body from a wrong one.
        EXPECT_TRUE(body == Object().substr(static_cast<std::size_t>(base))) << body.size();
        EXPECT_TRUE(stream->OnMirror());
    }
    const auto mirrorRequests = mirror.Requests();
    // With this failure the stream gives up by itself: the mirror must not have received any
    // request.
    if (test.ExpectedFailure.starts_with("Origin download interrupted")) {
        EXPECT_TRUE(mirrorRequests.empty());
        return;
    }
    ASSERT_EQ(mirrorRequests.size(), 1u);
    // The mirror is asked for the first byte the reader has not had yet. If all 700,000 bytes were
    // delivered, the header is "bytes=700000-". For the caller's range with 500 bytes delivered it
    // is "bytes=1500-2097151", with the end written out. Fewer bytes than were sent may have
    // reached the reader before the break, hence the upper bound and the use of Delivered() rather
    // than FaultBytes.
    if (stream->Delivered() > 0) {
        EXPECT_LE(stream->Delivered(), static_cast<std::int64_t>(test.FaultBytes));
        const std::string end = test.RequestRange.empty() ? "" : std::to_string(Object().size() - 1);
        EXPECT_EQ(mirrorRequests[0].Header("range"),
                  "bytes=" + std::to_string(base + stream->Delivered()) + "-" + end);
    } else {
        // With nothing delivered there is nothing to join, so the request goes out without a Range
        // header and even a mirror with a different tag can supply the whole body.
        EXPECT_EQ(mirrorRequests[0].Header("range"), std::nullopt);
    }
}

// An empty string leaves that validator blank, which lets a case rely on the date alone.
ObjectOptions Tagged(std::string etag, std::string lastModified = {}) {
    ObjectOptions options;
    options.ETag = std::move(etag);
    options.LastModified = std::move(lastModified);
    return options;
}

ObjectOptions Ignoring(ObjectOptions options) {
    options.IgnoreRange = true;
    return options;
}

ObjectOptions Shifted(ObjectOptions options) {
    options.FalseRangeShift = 7;
    return options;
}

// Expected wherever the mirror's answer cannot be joined to the bytes already delivered: a changed
// tag, a changed date, an ignored range or a falsified one.
constexpr const char* Mismatch = "Mirror object does not match the interrupted response.";
constexpr const char* Monday = "Mon, 07 Dec 2026 10:00:00 GMT";

// The weak tag case fails even though both sides send the same tag, because a weak tag does not
// promise identical bytes and so cannot justify joining two parts. The cases with 0 fault bytes
// stall before any body byte, where the tags no longer decide and the mirror's length and status
// do.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResumingStreamTest,
    ::testing::Values(
        ResumeCase{"reset, strong tag", Tagged("\"v1\""), FaultResponse::Fault::ResetAfterBytes, 700'000,
                   Tagged("\"v1\"")},
        ResumeCase{"silence, strong tag", Tagged("\"v1\""), FaultResponse::Fault::StallAfterBytes, 700'000,
                   Tagged("\"v1\""), "", "", "stall"},
        ResumeCase{"last modified only", Tagged("", Monday), FaultResponse::Fault::ResetAfterBytes, 700'000,
                   Tagged("", Monday)},
        ResumeCase{"206 from byte 1000", Tagged("\"v1\""), FaultResponse::Fault::StallAfterBytes, 500,
                   Tagged("\"v1\""), "bytes=1000-", "", "stall"},
        ResumeCase{"weak tag", Tagged("W/\"v1\""), FaultResponse::Fault::CutAfterBytes, 700'000,
                   Tagged("W/\"v1\""), "", "Origin download interrupted; retry through the selected mirror.",
                   "connect"},
        ResumeCase{"changed tag", Tagged("\"v1\""), FaultResponse::Fault::CutAfterBytes, 700'000,
                   Tagged("\"v2\""), "", Mismatch, "connect"},
        ResumeCase{"changed date", Tagged("", Monday), FaultResponse::Fault::CutAfterBytes, 700'000,
                   Tagged("", "Tue, 08 Dec 2026 10:00:00 GMT"), "", Mismatch, "connect"},
        ResumeCase{"range ignored", Tagged("\"v1\""), FaultResponse::Fault::CutAfterBytes, 700'000,
                   Ignoring(Tagged("\"v1\"")), "", Mismatch, "connect"},
        ResumeCase{"range falsified", Tagged("\"v1\""), FaultResponse::Fault::CutAfterBytes, 700'000,
                   Shifted(Tagged("\"v1\"")), "", Mismatch, "connect"},
        ResumeCase{"nothing delivered, mirror whole", Tagged("W/\"v1\""),
                   FaultResponse::Fault::StallAfterBytes, 0, Tagged("\"other\""), "", "", "stall"},
        ResumeCase{"nothing delivered, mirror shorter", Tagged("\"v1\""),
                   FaultResponse::Fault::StallAfterBytes, 0, Tagged("\"v1\""), "",
                   "Mirror response length does not match the announced body.", "stall", 0, true},
        ResumeCase{"nothing delivered, mirror 404", Tagged("\"v1\""), FaultResponse::Fault::StallAfterBytes,
                   0, Tagged("\"v1\""), "", "Mirror request failed.", "stall", 404}),
    [](const ::testing::TestParamInfo<ResumeCase>& info) {
        // GoogleTest accepts only letters, digits and underscores here and needs unique names, so
        // "weak tag" becomes "weak_tag". Two cases must not differ in punctuation alone.
        std::string name = info.param.Name;
        for (auto& c : name) {
            // Passing a negative char to isalnum is undefined, hence the cast.
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST(ResumingStreamOriginTest, EncodedAndWeakBodiesAreNotResumableAndCompleteBodiesEndTheMirrorPeriod) {
    if (!NginxServer::Available()) {
        GTEST_SKIP() << "nginx is not installed";
    }
    auto& bed = OriginTestBed::Shared();
    TempDirectory folder;
    ManualClock clock;
    TimerQueue timers(clock);
    auto settings = TestOriginSettings(folder.Path());
    // The file puts the state on the mirror since a moment well before the manual clock's present,
    // so that the mirror period has already run out when the requests are sent.
    WriteText(folder / "Tarnesk" / "origin-state.txt",
              "mirror\n" + std::to_string(UtcTicks(clock.UtcNow()) - 3 * 36'000'000'000));
    OriginState state(clock, timers, settings);
    OriginRecorder recorder(state);
    auto handler = CreateOriginHandler(state, std::make_shared<CurlHttpHandler>(bed.Options()));

    HttpRequest json;
    json.Url = PrimaryUrl("/_game/releases/current.json");
    auto encoded = handler->Send(json, {});
    auto* encodedStream = dynamic_cast<ResumingStream*>(encoded->Body.get());
    ASSERT_NE(encodedStream, nullptr);
    EXPECT_FALSE(encodedStream->Resumable());
    // The JSON body has not been read at this point. Getting a response is not enough to end the
    // mirror period.
    EXPECT_TRUE(recorder.Switches().empty()) << "the expiry is reported once a body completes";

    HttpRequest big;
    big.Url = PrimaryUrl("/_game/objects/big.bin");
    auto whole = handler->Send(big, {});
    auto* wholeStream = dynamic_cast<ResumingStream*>(whole->Body.get());
    ASSERT_NE(wholeStream, nullptr);
    EXPECT_TRUE(wholeStream->Resumable());
    // Reading to the end is what triggers the switch back to the primary and the removal of the
    // state file, both checked below.
    EXPECT_EQ(whole->ReadBody({}).size(), bed.BigObject().size());
    ASSERT_EQ(recorder.Switches().size(), 1u);
    EXPECT_EQ(recorder.Switches()[0].To, "primary");
    EXPECT_EQ(recorder.Switches()[0].Reason, "state_expired");
    EXPECT_FALSE(std::filesystem::exists(folder / "Tarnesk" / "origin-state.txt"));
}

// A primary body that breaks at its first read.
class BrokenBody final : public IHttpBodyStream {
public:
    std::size_t Read(std::span<char>, std::stop_token) override {
        throw HttpIoError("The connection was reset while the response was read.",
                          HttpRequestErrorKind::ResponseEnded);
    }
};

TEST(ResumingStreamFailureTest, AStreamThatCouldNotContinueKeepsFailingOnLaterReads) {
    TempDirectory folder;
    ManualClock clock;
    TimerQueue timers(clock);
    OriginState state(clock, timers, TestOriginSettings(folder.Path()));
    HttpResponse first;
    first.Status = 200;
    first.Headers.Set("Content-Length", "10");
    int mirrorRequests = 0;
    // The callback stands in for the mirror and answers 404 however often it is called, so the
    // counter shows whether a later read asks again.
    ResumingStream stream(state, std::make_unique<BrokenBody>(), first, "GET", true,
                          state.GetState().Generation, clock.SteadyNow(),
                          [&](std::optional<std::int64_t>, std::stop_token) {
                              ++mirrorRequests;
                              auto missing = std::make_unique<HttpResponse>();
                              missing->Status = 404;
                              return missing;
                          });
    char buffer[16];
    // The first read meets the broken primary, asks the mirror and fails on its 404. The second
    // must throw as well, without another mirror request; returning 0 instead would make the cut
    // body look complete.
    EXPECT_THROW(stream.Read(buffer, {}), HttpError);
    EXPECT_THROW(stream.Read(buffer, {}), LauncherError);
    EXPECT_EQ(mirrorRequests, 1);
}

}  // namespace
}  // namespace QuendaLauncher::Testing
