/*
 * Pins down how a download request is labelled, sent and read: log text that carries hashes in
 * place of URLs, one repeat over HTTP/1.1 when an HTTP/2 handshake fails, and the tags attached to
 * failures. The labelling and retry rules run in process, the latter against a stub handler that
 * throws a chosen failure. The fixture's tests need nginx and send through curl to the shared
 * origin bed, a fault server or a closed port. Log checks create their WarningRecorder before
 * sending, so the lines under test fall within its life.
 */
#include "QuendaLauncher/Services/Http/Downloads/HttpDownloadRequest.h"

#include <gtest/gtest.h>

#include <future>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "fixtures/ClockDriving.h"
#include "tests/QuendaLauncher/Services/Http/OriginTestBed.h"

namespace QuendaLauncher::Testing {
namespace {

using namespace std::chrono_literals;

// Returns the value of the first tag with this name. A missing tag gives a visible marker instead
// of an exception, so a failed comparison shows what was lacking.
std::string Tag(const HttpDownloadRequest::Tags& tags, const std::string& name) {
    for (const auto& [key, value] : tags) {
        if (key == name) {
            return value;
        }
    }
    return "(absent)";
}

TEST(HttpDownloadRequestTest, ClassifiesRequestsWithoutRevealingTheirUrl) {
    // The rows fix precedence as well as kinds: versions.json is a version although it also ends
    // in .json, and an object path that matches nothing more specific is a payload. Letter case
    // and the query are ignored, so a.JSON?x=1 is still metadata and INDEX still counts as index.
    const std::pair<std::string, std::string> kinds[] = {
        {"https://download.tarnesk.com/_game/releases/current.json", "metadata"},
        {"https://download.tarnesk.com/_game/versions.json", "version"},
        {"https://download.tarnesk.com/_game/game.manifest", "manifest"},
        {"https://download.tarnesk.com/_game/full-archives-INDEX.bin", "index"},
        {"https://download.tarnesk.com/_game/objects/ab/ab12cd", "payload"},
        {"https://download.tarnesk.com/_game/a.JSON?x=1", "metadata"},
    };
    for (const auto& [url, kind] : kinds) {
        EXPECT_EQ(Tag(HttpDownloadRequest::BuildTags(Uri::Parse(url), "download_text", 1), "http_resource"),
                  kind)
            << url;
    }
    // The operation can outrank the path: the same manifest URL that gave "manifest" above is
    // reported as "optional_feed" once that is the operation.
    EXPECT_EQ(
        Tag(HttpDownloadRequest::BuildTags(Uri::Parse(kinds[2].first), "optional_feed", 1), "http_resource"),
        "optional_feed");

    // The host is lowercased before hashing, so spellings of one host share a label, and only the
    // first 12 hex digits are kept. The path is hashed without its query: "?t=5" leaves no trace,
    // and requests that differ only in such a value can be matched in a log.
    const std::string described = HttpDownloadRequest::Describe(
        "https://Download.Tarnesk.com/_game/versions.json?t=5", "download_text", 2);
    EXPECT_EQ(described, "http_operation=download_text http_resource=version http_source=host_" +
                             Sha256Hex("download.tarnesk.com").substr(0, 12) +
                             " http_path_sha256=" + Sha256Hex("/_game/versions.json") + " http_attempt=2");
    // Text that does not parse as a URL must still yield a full line rather than throw, because
    // descriptions are also built while a failure is being reported.
    EXPECT_EQ(HttpDownloadRequest::Describe("not a url", "x", 1),
              "http_operation=x http_resource=payload http_source=unknown http_path_sha256=" + Sha256Hex("") +
                  " http_attempt=1");

    const std::string report =
        "failed at HTTPS://cdn.example/a?b=1 'x' and <http://y.z/q>, not http:// or ftp://a";
    const auto match = HttpDownloadRequest::FindUrl(report);
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(report.substr(match->Position, match->Length), "HTTPS://cdn.example/a?b=1");
    EXPECT_EQ(HttpDownloadRequest::ReplaceUrls(report, "[url]"),
              "failed at [url] 'x' and <[url]>, not http:// or ftp://a");
    // Text far longer than a recursive matcher's stack allows.
    const std::string huge = "see https://" + std::string(2'000'000, 'a') + " end";
    EXPECT_EQ(HttpDownloadRequest::ReplaceUrls(huge, "[url]"), "see [url] end");
}

// A handler whose HTTP/2 sends fail with a given failure and whose HTTP/1.1 sends succeed.
class Http2FailingHandler final : public IHttpHandler {
public:
    explicit Http2FailingHandler(std::exception_ptr failure) : failure_(std::move(failure)) {}
    std::unique_ptr<HttpResponse> Send(HttpRequest& request, std::stop_token) override {
        // The request is copied before the throw, so failed attempts are counted too and later
        // changes to the request do not alter what was recorded.
        Seen.push_back(request);
        // The tests set no version themselves, so a first attempt arrives here with major version
        // 2 and fails. Only a repeat with a lower version reaches the response below.
        if (request.Version.Major >= 2) {
            std::rethrow_exception(failure_);
        }
        auto response = std::make_unique<HttpResponse>();
        response->Status = 200;
        // Echoing the version lets a test tell from the response alone which attempt was answered.
        response->Version = request.Version;
        return response;
    }
    std::vector<HttpRequest> Seen;

private:
    std::exception_ptr failure_;
};

TEST(HttpDownloadRequestTest, RetriesAGetOnceOverHttp11WhenTheHttp2HandshakeFailed) {
    const auto handshake = std::make_exception_ptr(
        HttpIoError("The HTTP/2 handshake with the server failed.", HttpRequestErrorKind::InvalidResponse));
    // The outer error equals the plain handshake failure in message and kind; only the nested TLS
    // error differs. The retry decision therefore has to walk the chain of inner failures, not
    // just look at the top one.
    const auto tlsBelow = std::make_exception_ptr(
        HttpIoError("The HTTP/2 handshake with the server failed.", HttpRequestErrorKind::InvalidResponse, 0,
                    std::make_exception_ptr(
                        HttpRequestError("bad certificate", HttpRequestErrorKind::SecureConnection))));
    const auto plain = std::make_exception_ptr(
        HttpIoError("The response ended prematurely.", HttpRequestErrorKind::ResponseEnded));
    struct Case {
        const char* Name;
        std::exception_ptr Failure;
        const char* Method;
        bool Retried;
    };
    const Case cases[] = {
        {"GET handshake", handshake, "GET", true},
        {"POST handshake", handshake, "POST", false},
        {"TLS in the chain", tlsBelow, "GET", false},
        {"other failure", plain, "GET", false},
    };
    // Handler, client and recorder are rebuilt for each case, so the counts of sends and warnings
    // below start from zero.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.Name);
        auto handler = std::make_shared<Http2FailingHandler>(test.Failure);
        TimerQueue timers(IClock::System());
        HttpClient client(handler, timers);
        HttpRequest request;
        request.Method = test.Method;
        request.Url = "https://download.tarnesk.com/_game/versions.json";
        request.Headers.Set("If-None-Match", "\"e1\"");
        WarningRecorder warnings;
        if (test.Retried) {
            const auto response = HttpDownloadRequest::Send(client, request, "download_text", 1, {});
            EXPECT_EQ(response->Version.ToString(), "1.1");
            ASSERT_EQ(handler->Seen.size(), 2u);
            // The exact policy holds the repeat to HTTP/1.1; a policy that allowed a higher
            // version could lead back into the same failed handshake.
            EXPECT_EQ(handler->Seen[1].VersionPolicy, HttpVersionPolicy::RequestVersionExact);
            // The repeat must keep the caller's headers. Without If-None-Match a conditional
            // request would turn into a full download.
            EXPECT_EQ(handler->Seen[1].Headers.Get("If-None-Match"), "\"e1\"");
            ASSERT_EQ(warnings.Lines().size(), 1u);
            EXPECT_EQ(warnings.Lines()[0],
                      "HTTP/2 handshake retry " +
                          HttpDownloadRequest::Describe(request.Url, "download_text", 1) +
                          " http_protocol=1.1");
        } else {
            try {
                HttpDownloadRequest::Send(client, request, "download_text", 1, {});
                ADD_FAILURE() << "no failure";
            } catch (const LauncherError& failure) {
                EXPECT_EQ(failure.Data().at("http_protocol"), "2.0");
                EXPECT_EQ(failure.Data().at("http_resource"), "version");
                // No response arrived, so the status tag has to be absent rather than filled with
                // a placeholder such as 0.
                EXPECT_EQ(failure.Data().count("http_status"), 0u);
            }
            // A single send shows that nothing was repeated. For POST this matters most, since a
            // second send could carry out the same action twice.
            EXPECT_EQ(handler->Seen.size(), 1u);
            ASSERT_EQ(warnings.Lines().size(), 1u);
            EXPECT_TRUE(warnings.Lines()[0].starts_with("HTTP send failed http_operation=download_text"));
            EXPECT_TRUE(warnings.Lines()[0].ends_with("http_protocol=2.0 error_type=HttpIoError"))
                << warnings.Lines()[0];
        }
    }
}

// Skipping in SetUp keeps the test body from running, so machines without nginx report these tests
// as skipped, not failed.
class HttpDownloadRequestNetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!NginxServer::Available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
    }
};

TEST_F(HttpDownloadRequestNetworkTest, ReturnsErrorStatusesAndTagsWhatFails) {
    auto& bed = OriginTestBed::Shared();
    TimerQueue timers(IClock::System());
    HttpClient client(std::make_shared<CurlHttpHandler>(bed.Options()), timers);
    WarningRecorder warnings;

    HttpRequest request;
    request.Url = PrimaryUrl("/_game/missing.json");
    auto response = HttpDownloadRequest::Send(client, request, "download_text", 3, {});
    // Send hands an error status back as an ordinary response and logs it as a warning. Turning it
    // into an exception is left to EnsureSuccess, which is why the caller passes the operation and
    // attempt number again below.
    EXPECT_EQ(response->Status, 404);
    ASSERT_EQ(warnings.Lines().size(), 1u);
    EXPECT_TRUE(
        warnings.Lines()[0].starts_with("HTTP response http_operation=download_text http_resource=metadata"));
    EXPECT_NE(warnings.Lines()[0].find(" http_attempt=3 http_status=404 http_protocol=2.0"),
              std::string::npos)
        << warnings.Lines()[0];
    try {
        HttpDownloadRequest::EnsureSuccess(*response, "download_text", 3);
        ADD_FAILURE() << "no failure";
    } catch (const HttpError& failure) {
        EXPECT_EQ(failure.Status(), 404);
        EXPECT_EQ(failure.Data().at("http_status"), "404");
        EXPECT_EQ(failure.Data().at("http_path_sha256"), Sha256Hex("/_game/missing.json"));
    }

    ClosedLoopbackPort closed;
    HttpClient refused(std::make_shared<CurlHttpHandler>(bed.Options(closed.Port(), bed.MirrorPort())),
                       timers);
    HttpRequest again;
    again.Url = PrimaryUrl("/_game/versions.json");
    try {
        HttpDownloadRequest::Send(refused, again, "download_text", 1, {});
        ADD_FAILURE() << "no failure";
    } catch (const HttpRequestError& failure) {
        // Nothing answers on the closed port, so 2.0 is the version that was asked for, not one
        // agreed with a server.
        EXPECT_EQ(failure.Data().at("http_protocol"), "2.0");
        EXPECT_EQ(failure.Data().at("http_source"), "host_" + Sha256Hex(PrimaryHost).substr(0, 12));
    }
}

TEST_F(HttpDownloadRequestNetworkTest, AFailedHttp2SetUpIsRepeatedOverHttp11) {
    auto& bed = OriginTestBed::Shared();
    FaultServer server(bed.Pki().ServerCertificate, bed.Pki().ServerKey, [](const FaultRequest& request) {
        FaultResponse response;
        response.Body = request.Method + " answered";
        return response;
    });
    // This has to precede the first send: it makes the server agree to HTTP/2 and then fail the
    // set-up, producing with curl the failure that the stub handler only imitates.
    server.AcceptHttp2Falsely();
    TimerQueue timers(IClock::System());
    HttpClient client(std::make_shared<CurlHttpHandler>(bed.Options(server.Port(), bed.MirrorPort())),
                      timers);
    WarningRecorder warnings;

    HttpRequest get;
    get.Url = PrimaryUrl("/_game/versions.json");
    auto response = HttpDownloadRequest::Send(client, get, "download_text", 1, {});
    EXPECT_EQ(response->Version.ToString(), "1.1");
    // The body is built from the method the server saw, so it proves that the repeated request was
    // still a GET.
    EXPECT_EQ(response->ReadBody({}), "GET answered");
    ASSERT_FALSE(warnings.Lines().empty());
    EXPECT_TRUE(warnings.Lines()[0].starts_with("HTTP/2 handshake retry ")) << warnings.Lines()[0];

    HttpRequest post;
    post.Method = "POST";
    post.Url = PrimaryUrl("/api/logs.php");
    post.Content = std::make_shared<HttpContent>("{}");
    // The same broken set-up reaches the caller when the method is POST. The predicate must
    // recognise curl's own error here, which ties the stub's hand-made failure to the real one.
    try {
        HttpDownloadRequest::Send(client, post, "remote_log", 1, {});
        ADD_FAILURE() << "no failure";
    } catch (const HttpIoError& failure) {
        EXPECT_TRUE(HttpDownloadRequest::IsHttp2HandshakeFailure(failure)) << failure.what();
    }
}

TEST_F(HttpDownloadRequestNetworkTest, ABodySlowerThanTheClientTimeOutFailsAsATimedOutResponse) {
    auto& bed = OriginTestBed::Shared();
    // The reply promises 1000 bytes and stops after 10, so the headers arrive and Send returns,
    // while reading the body cannot finish.
    FaultServer slow(bed.Pki().ServerCertificate, bed.Pki().ServerKey, [](const FaultRequest&) {
        FaultResponse response;
        response.Body = std::string(1000, 'x');
        response.Behaviour = FaultResponse::Fault::StallAfterBytes;
        response.FaultBytes = 10;
        return response;
    });
    // The time-outs run on the test's clock: only the test moves it, once the headers are in.
    ManualClock clock;
    TimerQueue timers(clock);
    HttpClient client(std::make_shared<CurlHttpHandler>(bed.Options(slow.Port(), bed.MirrorPort())), timers);
    HttpRequest request;
    request.Url = PrimaryUrl("/_game/release.txt");
    auto response = HttpDownloadRequest::Send(client, request, "download_text", 1, {});
    // GetString blocks until the time-out fires, and only this thread moves the clock, so the read
    // needs a thread of its own. The future is declared after the client and response it refers
    // to; if it still holds the task when destroyed, it waits for it before they go.
    auto body = std::async(std::launch::async, [&] {
        return HttpDownloadRequest::GetString(client, *response, "download_text", 1, {});
    });
    try {
        AdvanceUntilDone(clock, body, client.Timeout);
        ADD_FAILURE() << "no failure";
    } catch (const CancelledError& failure) {
        EXPECT_STREQ(failure.what(), "The update service response timed out.");
        // The text is written for the user; the inner failure keeps the underlying cause for
        // diagnosis.
        EXPECT_NE(failure.Inner(), nullptr);
        EXPECT_EQ(failure.Data().at("http_status"), "200");
        EXPECT_EQ(failure.Data().at("http_protocol"), "1.1");
    }
    slow.ReleaseStalls();

    HttpRequest text;
    text.Url = PrimaryUrl("/_game/version.txt");
    // The manual clock stands still unless the test moves it, so the healthy download gets a queue
    // on the system clock, where its time-outs can run.
    TimerQueue systemTimers(IClock::System());
    HttpClient fine(std::make_shared<CurlHttpHandler>(bed.Options()), systemTimers);
    auto ok = HttpDownloadRequest::Send(fine, text, "download_text", 1, {});
    EXPECT_EQ(HttpDownloadRequest::GetString(fine, *ok, "download_text", 1, {}), "v-primary");
}

}  // namespace
}  // namespace QuendaLauncher::Testing
