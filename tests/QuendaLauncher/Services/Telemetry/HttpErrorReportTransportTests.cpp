/*
 * Drives the error reporting service end to end: a report made from an exception goes through the
 * HTTP transport to a loopback HTTPS server, and the tests look at what the server received, what
 * the caller was told and what was logged. The fixture's server answers from two flags, status and
 * stall, so a test picks the answer before it reports. The timeout test calls the transport
 * directly, on timers bound to a manual clock.
 */
#include "QuendaLauncher/Services/Telemetry/HttpErrorReportTransport.h"

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Http/Client/CurlHttpHandler.h"
#include "QuendaLauncher/Services/Http/Origin/TarneskOrigin.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/ThreadPool.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "fixtures/ClockDriving.h"
#include "fixtures/FaultServer.h"
#include "fixtures/RecordedLog.h"
#include "fixtures/TempDirectory.h"
#include "fixtures/TestPki.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace QuendaLauncher {
namespace {
using testing::ElementsAre;
using testing::StartsWith;

// A report endpoint on loopback over HTTPS, and the service delivering to it through the
// launcher's own HTTP stack.
class HttpErrorReportTransportTest : public testing::Test {
protected:
    HttpErrorReportTransportTest() {}

    // Without an endpoint the service posts to the fixture's server, whose port is known only at
    // run time. The test CA goes into curl's options because the server's certificate comes from
    // the test's own PKI. The transport gets timers on the system clock, so requests made here do
    // not depend on a test moving the manual clock.
    std::unique_ptr<ErrorReportingService> Make(std::string endpoint = {}) {
        CurlHandlerOptions curl;
        curl.ExtraCaFile = pki.CaCertificate;
        ErrorReportingService::Options options;
        options.Endpoint =
            endpoint.empty() ? "https://127.0.0.1:" + std::to_string(server.Port()) + "/api/error-report.php"
                             : endpoint;
        options.LauncherVersion = "1.2.3";
        options.ReportingId = [] { return std::string("install-1234"); };
        options.Folders = [] { return RedactedFolders{.Profile = "/home/ann"}; };
        options.Log = &log.Writer;
        return std::make_unique<ErrorReportingService>(
            std::make_shared<HttpErrorReportTransport>(origin, "1.2.3",
                                                       std::make_shared<CurlHttpHandler>(curl), systemTimers),
            clock, pool, options);
    }

    std::vector<std::string> Debug() const { return log.Messages(); }

    Testing::TempDirectory directory;
    Testing::TestPki pki = Testing::TestPki::Create(directory / "pki", {"localhost"});
    std::atomic<int> status = 200;
    std::atomic<bool> stall = false;
    // Declared after the PKI and both flags, because the certificate is needed here and the
    // handler reads the flags through this. They are atomic since the handler can run while a test
    // writes them.
    Testing::FaultServer server{pki.ServerCertificate, pki.ServerKey, [this](const Testing::FaultRequest&) {
                                    Testing::FaultResponse response;
                                    response.Status = status.load();
                                    if (stall) {
                                        response.Behaviour =
                                            Testing::FaultResponse::Fault::StallBeforeHeaders;
                                    }
                                    return response;
                                }};
    ManualClock clock;
    TimerQueue timers{clock};
    TimerQueue systemTimers{IClock::System()};
    ThreadPool pool{2};
    OriginState origin{IClock::System(), systemTimers, {}};
    Testing::RecordedLog log{LogLevel::Debug};
};

TEST_F(HttpErrorReportTransportTest, ReportsReachTheEndpointRedacted) {
    const auto service = Make();
    // The message carries a path under the configured profile folder and a URL with a query, the
    // two things redaction must replace. The ENOSPC failure is expected as kind DISK.
    const auto failure = std::make_exception_ptr(IoError(
        "Could not write /home/ann/game/ridazar.pck, see https://tarnesk.com/help?u=ann", nullptr, ENOSPC));
    EXPECT_TRUE(service->Report(failure, "game-update").get());

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "POST");
    EXPECT_EQ(requests[0].Target, "/api/error-report.php");
    EXPECT_EQ(requests[0].Header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(requests[0].Header("user-agent"), "TarneskLauncher/1.2.3");
    const auto report = nlohmann::json::parse(requests[0].Body);
    EXPECT_EQ(report["message"], "Could not write <profile>/game/ridazar.pck, see <http-url>");
    EXPECT_EQ(report["kind"], "DISK");
    EXPECT_EQ(report["stage"], "game-update");
    EXPECT_EQ(requests[0].Body.find("/home/ann"), std::string::npos);
    EXPECT_EQ(requests[0].Body.find("u=ann"), std::string::npos);
    EXPECT_THAT(Debug(), ElementsAre("Error report sent: OK"));
}

TEST_F(HttpErrorReportTransportTest, FailedDeliveriesAreLoggedAndNotClaimed) {
    status = 503;
    // The temporary service lives until the end of the full expression, so get() returns before it
    // is destroyed. The request does arrive, yet a 503 makes the result false while the log still
    // says sent.
    EXPECT_FALSE(Make()->Report(std::make_exception_ptr(IoError("a", nullptr, ENOSPC)), "game-update").get());
    EXPECT_EQ(server.Requests().size(), 1u);

    // Nothing listens on port 1 of loopback.
    EXPECT_FALSE(Make("https://127.0.0.1:1/api/error-report.php")
                     ->Report(std::make_exception_ptr(IoError("b", nullptr, ENOSPC)), "game-update")
                     .get());
    EXPECT_THAT(Debug(), ElementsAre("Error report sent: ServiceUnavailable",
                                     StartsWith("Error report failed without notification: ")));
}

TEST_F(HttpErrorReportTransportTest, ASilentEndpointTimesOutOnTheTransportsClock) {
    stall = true;
    CurlHandlerOptions curl;
    curl.ExtraCaFile = pki.CaCertificate;
    // This transport waits on the manual clock's timers, so its limit of 10 seconds passes in
    // one-second steps of test time rather than in real time.
    HttpErrorReportTransport transport(origin, "1.2.3", std::make_shared<CurlHttpHandler>(curl), timers);
    // post is declared after the transport, and a future from std::async waits in its destructor,
    // so the thread is done before the transport goes away.
    auto post = std::async(std::launch::async, [&] {
        return transport.Post("https://127.0.0.1:" + std::to_string(server.Port()) + "/api/error-report.php",
                              "{}");
    });
    try {
        Testing::AdvanceUntilDone(clock, post, std::chrono::seconds(1));
        ADD_FAILURE() << "the post did not time out";
    } catch (const CancelledError& failure) {
        EXPECT_THAT(failure.what(), testing::HasSubstr("Timeout of 10 seconds elapsing"));
    }
    server.ReleaseStalls();
}

}  // namespace
}  // namespace QuendaLauncher
