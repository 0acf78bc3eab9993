/*
 * Runs the origin handler against local servers and a scripted lower handler to pin down when a
 * request leaves the primary for the mirror and when it comes back. A request enters the handler,
 * goes to the origin that the OriginState currently prefers, and travels on through curl to ports
 * chosen by the test. An OriginRecorder collects the switches and log lines of a state, so it is
 * attached before the first request is sent. The state file in the temporary folder carries a
 * choice from one OriginState to the next; cases that must start on the primary therefore need a
 * folder without one.
 */
#include "QuendaLauncher/Services/Http/Origin/OriginHandler.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "QuendaLauncher/Base/Failures.h"
#include "fixtures/LogRecorder.h"
#include "tests/QuendaLauncher/Services/Http/OriginTestBed.h"

namespace QuendaLauncher::Testing {
namespace {

using namespace std::chrono_literals;

class OriginHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the tests need no check for nginx
        // of their own.
        if (!NginxServer::Available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
    }

    // An origin handler whose primary is reached at primaryPort and whose mirror is nginx.
    std::shared_ptr<OriginHandler> Handler(OriginState& state, int primaryPort) {
        return CreateOriginHandler(state, std::make_shared<CurlHttpHandler>(OriginTestBed::Shared().Options(
                                              primaryPort, OriginTestBed::Shared().MirrorPort())));
    }

    // Joins status and body into one string such as "200 v-mirror", so a single comparison shows
    // both that the request succeeded and which origin served it. The same token covers sending
    // and reading the body, and failures reach the caller as exceptions.
    static std::string GetText(IHttpHandler& handler, const std::string& url, std::stop_token token = {}) {
        HttpRequest request;
        request.Url = url;
        auto response = handler.Send(request, token);
        return std::to_string(response->Status) + " " + response->ReadBody(token);
    }

    TempDirectory folder_;
    // Being a fixture member, the queue is destroyed only after the states that a test body
    // creates with it.
    TimerQueue timers_{IClock::System()};
};

// Takes the request and then stalls before the headers, so the client sees neither an answer nor a
// connection error and only a time-out, a stop or a switch elsewhere can end its wait. Tests that
// serve it call ReleaseStalls at their end.
FaultResponse Silent(const FaultRequest&) {
    FaultResponse response;
    response.Behaviour = FaultResponse::Fault::StallBeforeHeaders;
    return response;
}

TEST_F(OriginHandlerTest, ConnectionLevelFailuresMoveTheProcessToTheMirrorAndRepeatTheRequest) {
    auto& bed = OriginTestBed::Shared();
    // The certificate is one the client does not accept, so the request ends in the TLS handshake
    // and the default answer given here is not what the caller sees.
    FaultServer untrusted(bed.Pki().UntrustedCertificate, bed.Pki().UntrustedKey,
                          [](const FaultRequest&) { return FaultResponse{}; });
    FaultServer silent(bed.Pki().ServerCertificate, bed.Pki().ServerKey, Silent);
    ClosedLoopbackPort closed;
    // Failures that come by themselves are watched with a silence time-out that a slow name
    // lookup or handshake on a busy machine cannot reach; only the silent primary needs it short.
    struct Case {
        const char* Reason;
        std::string PrimaryDomain;
        int PrimaryPort;
        std::chrono::milliseconds Silence = 60s;
    };
    // The .invalid top-level domain is reserved and does not resolve, so the first case fails at
    // the name lookup although its port belongs to a working primary. Each later case gets one
    // step further: to the connection, to the handshake, and to the wait for an answer.
    const Case cases[] = {
        {"dns", "tarnesk.invalid", bed.PrimaryPort()},
        {"connect", PrimaryDomain, closed.Port()},
        {"tls", PrimaryDomain, untrusted.Port()},
        {"silence", PrimaryDomain, silent.Port(), 1500ms},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.Reason);
        // A new folder for each case: the mirror choice saved by the case before would start this
        // one on the mirror, and there would be no failure left to observe.
        TempDirectory folder;
        auto settings = TestOriginSettings(folder.Path(), test.Silence);
        settings.Domains.Primary = test.PrimaryDomain;
        OriginState state(IClock::System(), timers_, settings);
        OriginRecorder recorder(state);
        auto handler = Handler(state, test.PrimaryPort);
        const std::string primaryHost = "download." + test.PrimaryDomain;

        // The caller sees only the mirror's answer; the failure of the first send is not thrown.
        EXPECT_EQ(GetText(*handler, "https://" + primaryHost + "/_game/version.txt"), "200 v-mirror");
        // An ASSERT, because the lines below index into the list and must not run when it is
        // empty.
        ASSERT_EQ(recorder.Switches().size(), 1u);
        EXPECT_EQ(recorder.Switches()[0].To, "mirror");
        EXPECT_EQ(recorder.Switches()[0].Reason, test.Reason);
        EXPECT_TRUE(state.IsMirrorActive());
        // Only the first line is compared, since the second holds the time of the switch.
        EXPECT_TRUE(ReadText(folder / "Tarnesk" / "origin-state.txt").starts_with("mirror\n"));
        const auto lines = recorder.Lines();
        // One request leaves four lines: the start on the primary, the switch, the start on the
        // mirror and the result. The failed send on the primary gets no result line of its own.
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], "origin_request_start host=" + primaryHost + " path=/_game/version.txt");
        // The waited time comes from the real clock and differs between runs, so the comparison
        // stops before its number.
        EXPECT_TRUE(lines[1].starts_with(std::string("origin_switch to=mirror reason=") + test.Reason +
                                         " waited_ms="))
            << lines[1];
        EXPECT_EQ(lines[2],
                  std::string("origin_request_start host=") + MirrorHost + " path=/_game/version.txt");
        EXPECT_EQ(lines[3], std::string("origin_request host=") + MirrorHost +
                                " path=/_game/version.txt status=200 "
                                "finalHost=" +
                                MirrorHost + " protocol=2.0");

        // Later requests go to the mirror directly, without another switch.
        EXPECT_EQ(GetText(*handler, "https://" + primaryHost + "/_game/version.txt"), "200 v-mirror");
        EXPECT_EQ(recorder.Switches().size(), 1u);
    }
    silent.ReleaseStalls();
}

TEST_F(OriginHandlerTest, OriginsOnTheirOwnPortsFailOverLikeOriginsOnTheDefaultPort) {
    auto& bed = OriginTestBed::Shared();
    ClosedLoopbackPort closed;
    const std::string primaryPort = std::to_string(closed.Port());
    const std::string mirrorPort = std::to_string(bed.MirrorPort());
    auto settings = TestOriginSettings(folder_.Path(), 60s);
    // Once a domain names a port, a URL belongs to that origin only if its port matches as well,
    // so the URL requested below has to carry the primary's port.
    settings.Domains = {std::string(PrimaryDomain) + ":" + primaryPort,
                        std::string(MirrorDomain) + ":" + mirrorPort};
    OriginState state(IClock::System(), timers_, settings);
    OriginRecorder recorder(state);
    CurlHandlerOptions options;
    options.ExtraCaFile = bed.Pki().CaCertificate;
    // curl reads these entries as host:port:address:port. Both names are led to loopback on
    // unchanged ports, while the URL and the name checked against the certificate keep the
    // origin's host.
    options.ConnectTo = {std::string(PrimaryHost) + ":" + primaryPort + ":127.0.0.1:" + primaryPort,
                         std::string(MirrorHost) + ":" + mirrorPort + ":127.0.0.1:" + mirrorPort};
    auto handler = CreateOriginHandler(state, std::make_shared<CurlHttpHandler>(options));

    const std::string url = "https://" + std::string(PrimaryHost) + ":" + primaryPort + "/_game/version.txt";
    EXPECT_EQ(GetText(*handler, url), "200 v-mirror");
    ASSERT_EQ(recorder.Switches().size(), 1u);
    EXPECT_EQ(recorder.Switches()[0].Reason, "connect");
    const auto lines = recorder.Lines();
    ASSERT_EQ(lines.size(), 4u);
    // The log names the host without its port, though the request itself goes to the mirror's own
    // port.
    EXPECT_EQ(lines[2], std::string("origin_request_start host=") + MirrorHost + " path=/_game/version.txt");
    EXPECT_EQ(state.RewriteUri(url),
              "https://" + std::string(MirrorHost) + ":" + mirrorPort + "/_game/version.txt");
}

TEST_F(OriginHandlerTest, HttpErrorStatusesAndCancellationNeverSwitch) {
    auto& bed = OriginTestBed::Shared();
    // An HTTP error is still an answer from a reachable origin, so a 503 must go to the caller as
    // it is. The one silent target exists for the cancellation below.
    FaultServer server(bed.Pki().ServerCertificate, bed.Pki().ServerKey, [](const FaultRequest& request) {
        if (request.Target == "/silent") {
            return Silent(request);
        }
        FaultResponse response;
        response.Status = 503;
        response.Body = "busy";
        return response;
    });
    OriginState state(IClock::System(), timers_, TestOriginSettings(folder_.Path(), 30s));
    OriginRecorder recorder(state);
    auto handler = Handler(state, server.Port());

    EXPECT_EQ(GetText(*handler, PrimaryUrl("/busy")), "503 busy");
    // The second request is answered by the same server, which shows that the first 503 did not
    // move later requests to the mirror.
    EXPECT_EQ(GetText(*handler, PrimaryUrl("/missing")), "503 busy");

    std::stop_source stop;
    auto pending = std::async(std::launch::async,
                              [&] { return GetText(*handler, PrimaryUrl("/silent"), stop.get_token()); });
    // Two requests were answered above, so the third to arrive is the silent one. Stopping before
    // it arrives would test a request that had not yet reached the primary; stopping must also
    // come well within the 30 s silence time-out, which would cause a switch by itself.
    ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() == 3; }));
    stop.request_stop();
    // The caller's own stop comes out as CancelledError instead of being taken for a failure of
    // the primary and repeated on the mirror.
    EXPECT_THROW(pending.get(), CancelledError);

    EXPECT_TRUE(recorder.Switches().empty());
    EXPECT_FALSE(state.IsMirrorActive());
    EXPECT_FALSE(std::filesystem::exists(folder_ / "Tarnesk" / "origin-state.txt"));
    server.ReleaseStalls();
}

TEST_F(OriginHandlerTest, TenRequestsFailingAtOnceSwitchOnceAndAllReachTheMirror) {
    OriginState state(IClock::System(), timers_, TestOriginSettings(folder_.Path()));
    OriginRecorder recorder(state);
    ClosedLoopbackPort closed;
    auto handler = Handler(state, closed.Port());
    std::latch go(10);
    std::vector<std::future<std::string>> results;
    for (int i = 0; i < 10; ++i) {
        results.push_back(std::async(std::launch::async, [&] {
            // Holds each task until the tenth arrives, so that the failures overlap. The latch
            // count has to equal the number of tasks: with fewer tasks the wait would not end.
            go.arrive_and_wait();
            return GetText(*handler, PrimaryUrl("/_game/version.txt"));
        }));
    }
    for (auto& result : results) {
        EXPECT_EQ(result.get(), "200 v-mirror");
    }
    // The first failure reported makes the switch; the other requests find it already made and
    // just repeat on the mirror.
    ASSERT_EQ(recorder.Switches().size(), 1u);
    EXPECT_EQ(recorder.Switches()[0].Reason, "connect");
}

// The watchdog has to measure the gap between pieces of data and not the length of the whole
// transfer: 300,000 bytes at 150,000 a second take 2 s against a time-out of 1 s, yet data keep
// arriving. A limit on the total time would cause a switch here.
TEST_F(OriginHandlerTest, ASlowButSteadyBodyIsNeverTakenForASilentOne) {
    auto& bed = OriginTestBed::Shared();
    const std::string content(300'000, 's');
    FaultServer slow(bed.Pki().ServerCertificate, bed.Pki().ServerKey, [&](const FaultRequest& request) {
        FaultResponse response = ServeObject(request, content, {});
        response.ThrottleBytesPerSecond = 150'000;  // two seconds in all, twice the silence time-out
        return response;
    });
    OriginState state(IClock::System(), timers_, TestOriginSettings(folder_.Path(), 1000ms));
    OriginRecorder recorder(state);
    auto handler = Handler(state, slow.Port());
    EXPECT_EQ(GetText(*handler, PrimaryUrl("/_game/objects/slow")), "200 " + content);
    EXPECT_TRUE(recorder.Switches().empty());
}

TEST_F(OriginHandlerTest, ASilentRequestGivesUpSoonAfterAnotherRequestSwitched) {
    auto& bed = OriginTestBed::Shared();
    FaultServer server(bed.Pki().ServerCertificate, bed.Pki().ServerKey, [](const FaultRequest& request) {
        // Starts from the stalling answer and replaces the fault for one target: big.bin has its
        // connection reset, which is the failure that triggers the switch, while other targets
        // stay silent.
        FaultResponse response = Silent(request);
        if (request.Target == "/_game/objects/big.bin") {
            response.Behaviour = FaultResponse::Fault::ResetBeforeHeaders;
        }
        return response;
    });
    // The silence time-out is far longer than the test may take: only the shortened
    // watchdog after the switch lets the silent request finish.
    OriginState state(IClock::System(), timers_, TestOriginSettings(folder_.Path(), 10min));
    OriginRecorder recorder(state);
    auto handler = Handler(state, server.Port());

    std::stop_source guard;
    auto silent = std::async(std::launch::async, [&] {
        return GetText(*handler, PrimaryUrl("/_game/version.txt"), guard.get_token());
    });
    // The silent request must already be waiting on the primary when the switch happens. Begun
    // later, it would go straight to the mirror and the shortened watchdog would not be tested.
    ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() == 1; }));
    // This request is reset on the primary, switches the process and is repeated on the mirror.
    // Only the status is compared, because the content of the object does not matter here.
    EXPECT_EQ(GetText(*handler, PrimaryUrl("/_game/objects/big.bin")).substr(0, 3), "200");
    ASSERT_EQ(silent.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(silent.get(), "200 v-mirror");
    // The silent request also gave up on the primary, but by then the switch had been made, so it
    // must not report a second one.
    ASSERT_EQ(recorder.Switches().size(), 1u);
    server.ReleaseStalls();
}

// A lower handler that plays a slow writer of the request body.
class SlowUploadHandler final : public IHttpHandler {
public:
    // Reports the start of the write, waits, and reports its end, which are the events the
    // watchdog goes by. A stop during the wait throws before the end is reported, as a write that
    // was cut off would.
    std::unique_ptr<HttpResponse> Send(HttpRequest& request, std::stop_token token) override {
        // Only the primary send writes slowly; the repeat on the mirror is quick.
        if (request.Content && request.Options.contains(OriginRequestOptions::UploadStarted)) {
            request.Content->OnWriteStarted();
            // A large body takes longer than the silence time-out; a small one is written until
            // the watchdog ends it (however late a busy machine runs its timer).
            const bool large = request.Content->Body().size() > OriginHandler::LargeUploadBytes;
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock lock(mutex);
            // The predicate stays false, so only the stop or the end of the time ends the wait; a
            // spurious wake-up goes back to waiting.
            never.wait_for(lock, token, large ? 2500ms : 60000ms, [] { return false; });
            // The wait returns normally in both cases. Without this check a stopped upload would
            // go on to report success.
            ThrowIfStopRequested(token);
            request.Content->OnWriteCompleted();
        }
        ++Sent;
        auto response = std::make_unique<HttpResponse>();
        response->Status = 200;
        response->Headers.Set("Content-Length", "0");
        // Keeps the URL that was really sent, from which the test learns whether the primary or
        // the mirror took the request.
        response->RequestUrl = request.Url;
        return response;
    }
    std::atomic<int> Sent{0};
};

TEST_F(OriginHandlerTest, TheWatchdogPausesWhileALargeBodyIsWritten) {
    // One size above LargeUploadBytes and one below it, with the same time-out, so that the size
    // alone decides whether the watchdog pauses.
    for (const std::size_t size : {std::size_t(1'000'000), std::size_t(10'000)}) {
        SCOPED_TRACE(size);
        TempDirectory folder;
        OriginState state(IClock::System(), timers_, TestOriginSettings(folder.Path(), 800ms));
        OriginRecorder recorder(state);
        auto inner = std::make_shared<SlowUploadHandler>();
        auto handler = CreateOriginHandler(state, inner);
        HttpRequest post;
        post.Method = "POST";
        post.Url = PrimaryUrl("/api/logs.php");
        post.Content = std::make_shared<HttpContent>(std::string(size, 'x'));
        const auto response = handler->Send(post, {});
        EXPECT_EQ(response->Status, 200);
        // For the large body the watchdog rests between start and end of the write, and the 2500
        // ms pass without a switch. For the small one it keeps running, stops the send after about
        // 800 ms, and the handler repeats the request on the mirror.
        if (size > OriginHandler::LargeUploadBytes) {
            EXPECT_TRUE(recorder.Switches().empty());
            EXPECT_EQ(response->RequestUrl, PrimaryUrl("/api/logs.php"));
        } else {
            ASSERT_EQ(recorder.Switches().size(), 1u);
            EXPECT_EQ(recorder.Switches()[0].Reason, "connect") << "no request headers were reported";
            EXPECT_EQ(response->RequestUrl, MirrorUrl("/api/logs.php"));
        }
    }
}

TEST_F(OriginHandlerTest, OtherHostsPassThroughAndMirrorUrlsGoToThePrimary) {
    auto& bed = OriginTestBed::Shared();
    OriginState state(IClock::System(), timers_, TestOriginSettings(folder_.Path()));
    OriginRecorder recorder(state);
    auto handler = CreateOriginHandler(state, std::make_shared<CurlHttpHandler>(bed.Options()));

    // localhost belongs to neither domain, so the request is sent unchanged and leaves no origin
    // line in the log, even though the server behind it is the mirror.
    EXPECT_EQ(
        GetText(*handler, "https://localhost:" + std::to_string(bed.MirrorPort()) + "/_game/version.txt"),
        "200 v-mirror");
    EXPECT_TRUE(recorder.Lines().empty());

    // While the primary is active, a URL that names the mirror is mapped back before it is sent;
    // both the answer and the logged host show the primary.
    EXPECT_EQ(GetText(*handler, MirrorUrl("/_game/version.txt")), "200 v-primary");
    ASSERT_FALSE(recorder.Lines().empty());
    EXPECT_EQ(recorder.Lines()[0],
              std::string("origin_request_start host=") + PrimaryHost + " path=/_game/version.txt");
}

TEST_F(OriginHandlerTest, ASavedMirrorChoiceIsHonouredByTheNextProcess) {
    {
        // The inner scope ends the first state before the second is created, as one process ends
        // before the next begins. Only the file in the shared folder passes between them.
        OriginState first(IClock::System(), timers_, TestOriginSettings(folder_.Path()));
        ClosedLoopbackPort closed;
        auto handler = Handler(first, closed.Port());
        EXPECT_EQ(GetText(*handler, PrimaryUrl("/_game/version.txt")), "200 v-mirror");
    }
    OriginState next(IClock::System(), timers_, TestOriginSettings(folder_.Path()));
    OriginRecorder recorder(next);
    // The primary can be reached this time, so an answer from the mirror can come only from the
    // saved choice.
    auto handler = Handler(next, OriginTestBed::Shared().PrimaryPort());
    EXPECT_EQ(GetText(*handler, PrimaryUrl("/_game/version.txt")), "200 v-mirror");
    // The test does not publish the restored switch itself. It is announced while the handler is
    // created or used, so the recorder has to be connected before that.
    EXPECT_EQ(recorder.Switches(), (std::vector<OriginSwitch>{{"mirror", "state_file", 0}}));
}

// While the process is switched to the mirror, a mirror that refuses connections hands each
// request to the primary, which answers it; the log says so, and the switch keeps its rules: the
// next request tries the mirror first again, an HTTP answer of the mirror is its answer, and the
// period ends on time.
TEST_F(OriginHandlerTest, AMirrorUnreachableDuringTheSwitchHandsTheRequestToThePrimary) {
    auto& bed = OriginTestBed::Shared();
    ManualClock clock;
    TimerQueue timers(clock);
    // A tick is 100 ns, so an hour is 3600 x 10,000,000 ticks.
    constexpr std::int64_t TicksPerHour = 36'000'000'000;
    // Written before the state is created, and dated one hour back. Of the two hours on the mirror
    // one is left, which the clock is moved by further down.
    WriteText(folder_ / "Tarnesk" / "origin-state.txt",
              "mirror\n" + std::to_string(UtcTicks(clock.UtcNow()) - TicksPerHour));
    OriginState state(clock, timers, TestOriginSettings(folder_.Path()));
    OriginRecorder recorder(state);
    // Published before the loop so that its log line is already counted in the starting position
    // of the first round and does not mix with the lines compared there.
    state.PublishRestoredSwitch();
    ClosedLoopbackPort closed;
    // Builds handlers that share one state but lead to different ports, so an origin can go down
    // or come back while the switch itself stays as it is.
    const auto through = [&](int primaryPort, int mirrorPort) {
        return CreateOriginHandler(state,
                                   std::make_shared<CurlHttpHandler>(bed.Options(primaryPort, mirrorPort)));
    };
    auto mirrorDown = through(bed.PrimaryPort(), closed.Port());
    const std::string path = "/_game/version.txt";
    const std::vector<std::string> fallbackLines = {
        std::string("origin_request_start host=") + MirrorHost + " path=" + path,
        "origin_fallback to=primary reason=connect path=" + path,
        std::string("origin_request_start host=") + PrimaryHost + " path=" + path,
        std::string("origin_request host=") + PrimaryHost + " path=" + path +
            " status=200 finalHost=" + PrimaryHost + " protocol=2.0",
    };
    // The second round proves that the fallback left nothing behind: the mirror is asked first
    // again and the same four lines appear.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        LogRecorder log(LogLevel::Warning);
        // The recorder keeps adding to its lines, so each round compares only those after this
        // position.
        const std::size_t before = recorder.Lines().size();
        EXPECT_EQ(GetText(*mirrorDown, PrimaryUrl(path)), "200 v-primary");
        const auto lines = recorder.Lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()), fallbackLines);
        const auto warnings = log.Lines();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].starts_with("Mirror origin failed (connect) for " + path + ": "))
            << warnings[0];
        EXPECT_TRUE(warnings[0].ends_with("; trying the primary origin")) << warnings[0];
        EXPECT_TRUE(state.IsMirrorActive());
    }
    // Falling back to the primary is no switch: the list still holds just the restored one, and
    // the file remains for the next process.
    EXPECT_EQ(recorder.Switches(), (std::vector<OriginSwitch>{{"mirror", "state_file", 0}}));
    EXPECT_TRUE(std::filesystem::exists(folder_ / "Tarnesk" / "origin-state.txt"));

    {
        // A mirror that answers, even with an error status, keeps the request.
        LogRecorder log(LogLevel::Warning);
        // The primary's port is closed here, so an attempt to fall back would fail and leave
        // warnings; the 404 and the empty log show that none was made.
        EXPECT_EQ(
            GetText(*through(closed.Port(), bed.MirrorPort()), PrimaryUrl("/_game/none.txt")).substr(0, 4),
            "404 ");
        EXPECT_TRUE(log.Lines().empty());
    }
    {
        // When the primary cannot be reached either, the request fails as the mirror failed.
        LogRecorder log(LogLevel::Warning);
        EXPECT_THROW(GetText(*through(closed.Port(), closed.Port()), PrimaryUrl(path)), HttpRequestError);
        // The first warning reports the mirror's failure, the second that of the primary tried
        // after it.
        ASSERT_EQ(log.Lines().size(), 2u);
        EXPECT_EQ(log.Lines()[1], "Primary origin failed as well (connect) for " + path);
    }

    // One hour before the start plus this one makes two hours, and the period on the mirror is
    // over.
    clock.Advance(1h);
    LogRecorder log(LogLevel::Warning);
    const std::size_t before = recorder.Lines().size();
    // The mirror is still unreachable for this handler. The absence of warnings below shows that
    // it was not tried first.
    EXPECT_EQ(GetText(*mirrorDown, PrimaryUrl(path)), "200 v-primary");
    EXPECT_EQ(recorder.Lines()[before],
              std::string("origin_request_start host=") + PrimaryHost + " path=" + path)
        << "the period has ended: the primary is asked first";
    EXPECT_TRUE(log.Lines().empty());
    // The success on the primary is what reports the end of the period and removes the state file.
    ASSERT_EQ(recorder.Switches().size(), 2u);
    EXPECT_EQ(recorder.Switches()[1].To, "primary");
    EXPECT_EQ(recorder.Switches()[1].Reason, "state_expired");
    EXPECT_FALSE(std::filesystem::exists(folder_ / "Tarnesk" / "origin-state.txt"));
}

TEST_F(OriginHandlerTest, ASubscriberMaySendThroughTheOriginHandlerItself) {
    OriginState state(IClock::System(), timers_, TestOriginSettings(folder_.Path()));
    ClosedLoopbackPort closed;
    auto handler = Handler(state, closed.Port());
    std::string subscriberResult;
    // Runs in the middle of the outer request, after the switch has taken effect. The inner
    // request therefore goes straight to the mirror and causes no further switch; otherwise this
    // callback would be entered again and again.
    state.OriginSwitched.Connect([&](const OriginSwitch&) {
        // Analytics sends its own event from another thread and waits a while for it.
        auto sent = std::async(std::launch::async,
                               [&] { return GetText(*handler, PrimaryUrl("/_game/version.txt")); });
        ASSERT_EQ(sent.wait_for(20s), std::future_status::ready) << "the subscriber's request is blocked";
        subscriberResult = sent.get();
    });
    EXPECT_EQ(GetText(*handler, PrimaryUrl("/_game/version.txt")), "200 v-mirror");
    // Relies on the switch being announced synchronously: the subscriber has finished, and its
    // result is set, before the outer request returns.
    EXPECT_EQ(subscriberResult, "200 v-mirror");
}

}  // namespace
}  // namespace QuendaLauncher::Testing
