/*
 * Runs CurlHttpHandler over real sockets and checks what callers see: status, version, headers,
 * decoded body, and the kind of error when no response comes. Ordinary downloads go to the nginx
 * behind the shared OriginTestBed, while stalls, redirects and uploads go to a FaultServer whose
 * answer is scripted in the test. Such a server takes the primary host's place by its port in the
 * bed's options, so the URLs stay the same. Blocking sends that must be cancelled or timed out run
 * in std::async, and the test waits for the request to arrive before it acts.
 */
#include "QuendaLauncher/Services/Http/Client/CurlHttpHandler.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "fixtures/ClockDriving.h"
#include "tests/QuendaLauncher/Services/Http/OriginTestBed.h"

namespace QuendaLauncher::Testing {
namespace {

// Each test of this fixture is skipped without nginx, even one that talks only to a FaultServer,
// because all of them take their options from the shared bed. The CA bundle look-up test needs no
// server, so it is a plain TEST and still runs.
class CurlHttpHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!NginxServer::Available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
    }

    // The token covers only the Send. Reading the body is a separate step, for which the tests
    // pass a token of their own.
    static std::unique_ptr<HttpResponse> Get(CurlHttpHandler& handler, const std::string& url,
                                             HttpVersion version = HttpVersion::Http2(),
                                             std::stop_token token = {}) {
        HttpRequest request;
        request.Url = url;
        request.Version = version;
        return handler.Send(request, token);
    }
};

TEST_F(CurlHttpHandlerTest, SpeaksHttp2WithNginxAndHttp11WhenAskedAndDecodesGzip) {
    auto& bed = OriginTestBed::Shared();
    CurlHttpHandler handler(bed.Options());

    auto h2 = Get(handler, PrimaryUrl("/_game/version.txt"));
    EXPECT_EQ(h2->Status, 200);
    EXPECT_EQ(h2->Version.ToString(), "2.0");
    EXPECT_EQ(h2->ReadBody({}), "v-primary");
    EXPECT_EQ(h2->RequestUrl, PrimaryUrl("/_game/version.txt"));

    auto h1 = Get(handler, MirrorUrl("/_game/version.txt"), HttpVersion::Http11());
    EXPECT_EQ(h1->Version.ToString(), "1.1");
    EXPECT_EQ(h1->ReadBody({}), "v-mirror");

    auto json = Get(handler, PrimaryUrl("/_game/releases/current.json"));
    EXPECT_EQ(json->Headers.Get("Content-Encoding"), "gzip");
    // The body is decoded while it is read, yet the Content-Encoding header stays visible. A
    // length taken from the compressed answer would mislead a caller who counts decoded bytes, so
    // none is reported.
    EXPECT_FALSE(json->ContentLength().has_value()) << "the encoded length says nothing of the decoded body";
    const std::string text = json->ReadBody({});
    EXPECT_TRUE(text.starts_with("{\"releases\":[{\"version\":0,\"origin\":\"primary\"}"))
        << text.substr(0, 60);

    // An HTTP error status is an ordinary response here. Exceptions are kept for sends that yield
    // no response at all.
    auto missing = Get(handler, PrimaryUrl("/_game/missing.txt"));
    EXPECT_EQ(missing->Status, 404);
}

TEST_F(CurlHttpHandlerTest, ReadsRangesAndLargeBodiesThroughASlowReader) {
    auto& bed = OriginTestBed::Shared();
    CurlHttpHandler handler(bed.Options());

    HttpRequest ranged;
    ranged.Url = PrimaryUrl("/_game/objects/big.bin");
    // Both ends of an HTTP range are inclusive, so 1000-1999 is 1000 bytes, which matches
    // substr(1000, 1000) below.
    ranged.Headers.Set("Range", "bytes=1000-1999");
    auto partial = handler.Send(ranged, {});
    EXPECT_EQ(partial->Status, 206);
    EXPECT_EQ(partial->Headers.Get("Content-Range"),
              "bytes 1000-1999/" + std::to_string(bed.BigObject().size()));
    EXPECT_EQ(partial->ReadBody({}), bed.BigObject().substr(1000, 1000));

    // Small reads leave the transfer paused behind its buffer and resumed again.
    auto whole = Get(handler, PrimaryUrl("/_game/objects/big.bin"));
    EXPECT_EQ(whole->ContentLength(), static_cast<std::int64_t>(bed.BigObject().size()));
    std::string body;
    char buffer[4096];
    // A read of zero bytes marks the end of the body and stops the loop. Shorter reads than the
    // buffer are fine, since only the returned count is appended.
    while (const std::size_t count = whole->Body->Read(buffer, {})) {
        body.append(buffer, count);
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print two large binary strings.
    EXPECT_TRUE(body == bed.BigObject());
}

TEST_F(CurlHttpHandlerTest, ClassifiesFailuresBeforeAResponse) {
    auto& bed = OriginTestBed::Shared();
    // The answer callback is only a filler: the client has to give up during the TLS handshake,
    // before it sends a request.
    FaultServer untrusted(bed.Pki().UntrustedCertificate, bed.Pki().UntrustedKey,
                          [](const FaultRequest&) { return FaultResponse{}; });
    ClosedLoopbackPort closed;
    const int closedPort = closed.Port();
    struct Case {
        const char* Name;
        std::string Url;
        // The port that the handler uses for the primary host. The URL and the host name in it
        // stay the same, so only the peer behind them changes.
        int Port;
        HttpRequestErrorKind Kind;
    };
    // The .invalid top-level domain is reserved and does not resolve, so the first case fails at
    // the name look-up and its port plays no part. The other two use the primary host's name and
    // fail one step later each: at the TCP connection, then at the certificate.
    const Case cases[] = {
        {"unknown host", "https://download.tarnesk.invalid/_game/version.txt", 0,
         HttpRequestErrorKind::NameResolution},
        {"refused", PrimaryUrl("/_game/version.txt"), closedPort, HttpRequestErrorKind::Connection},
        {"untrusted certificate", PrimaryUrl("/_game/version.txt"), untrusted.Port(),
         HttpRequestErrorKind::SecureConnection},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.Name);
        CurlHttpHandler handler(bed.Options(test.Port, bed.MirrorPort()));
        try {
            Get(handler, test.Url);
            ADD_FAILURE() << "no failure";
        } catch (const HttpIoError& failure) {
            // Catch clauses are tried in order, so an HttpIoError ends here and is not judged by
            // its kind below. That error belongs to a body that breaks off after the response has
            // begun.
            ADD_FAILURE() << "body failure before a response: " << failure.what();
        } catch (const HttpRequestError& failure) {
            EXPECT_EQ(failure.Kind(), test.Kind) << failure.what();
        }
    }
}

TEST_F(CurlHttpHandlerTest, ACaBundleFromTheEnvironmentIsTrustedInsteadOfTheSystemsBundle) {
    auto& bed = OriginTestBed::Shared();
    CurlHandlerOptions options = bed.Options();
    // The bed's options name the test CA as an extra file. Without it nothing vouches for nginx's
    // certificate, so the first handler must fail with SecureConnection.
    options.ExtraCaFile.clear();
    {
        CurlHttpHandler systemOnly(options);
        try {
            Get(systemOnly, PrimaryUrl("/_game/version.txt"));
            ADD_FAILURE() << "the test CA was trusted without being named";
        } catch (const HttpRequestError& failure) {
            EXPECT_EQ(failure.Kind(), HttpRequestErrorKind::SecureConnection) << failure.what();
        }
    }
    // The one setting that differs from the failed attempt. The same URL now succeeds, so the
    // success is due to CaBundle alone.
    options.CaBundle = bed.Pki().CaCertificate;
    CurlHttpHandler handler(options);
    auto response = Get(handler, PrimaryUrl("/_game/version.txt"));
    EXPECT_EQ(response->Status, 200);
    EXPECT_EQ(response->ReadBody({}), "v-primary");
}

TEST(CaBundleFromEnvironment, CurlsOwnVariableComesFirstAndEmptyValuesCountAsUnset) {
    struct Case {
        const char* CurlBundle;
        const char* SslFile;
        const char* Expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, ""},
        {nullptr, "/demo/ca.pem", "/demo/ca.pem"},
        {"/curl/ca.pem", "/demo/ca.pem", "/curl/ca.pem"},
        {"", "/demo/ca.pem", "/demo/ca.pem"},
        {"", "", ""},
    };
    for (const auto& test : cases) {
        // Stands in for the process environment, so the test neither depends on it nor changes it.
        // A name other than the two expected ones yields /elsewhere.pem, so a result taken from
        // some third variable would fail the comparison. With an empty CURL_CA_BUNDLE and
        // /demo/ca.pem in SSL_CERT_FILE, the answer is /demo/ca.pem.
        const auto lookup = [&test](const char* name) -> const char* {
            return std::string_view(name) == "CURL_CA_BUNDLE"  ? test.CurlBundle
                   : std::string_view(name) == "SSL_CERT_FILE" ? test.SslFile
                                                               : "/elsewhere.pem";
        };
        // A null pointer must not be streamed as a C string, so unset values are printed as a word
        // instead.
        EXPECT_EQ(CaBundleFromEnvironment(lookup), std::filesystem::path(test.Expected))
            << (test.CurlBundle ? test.CurlBundle : "(unset)") << " / "
            << (test.SslFile ? test.SslFile : "(unset)");
    }
}

TEST_F(CurlHttpHandlerTest, CancelsAWaitingSendAndTimesOutThroughTheClient) {
    auto& bed = OriginTestBed::Shared();
    FaultServer silent(bed.Pki().ServerCertificate, bed.Pki().ServerKey, [](const FaultRequest&) {
        FaultResponse response;
        response.Behaviour = FaultResponse::Fault::StallBeforeHeaders;
        return response;
    });
    auto handler = std::make_shared<CurlHttpHandler>(bed.Options(silent.Port(), bed.MirrorPort()));

    std::stop_source stop;
    // Send blocks until the headers arrive, which this server withholds, so it needs a thread of
    // its own.
    auto pending = std::async(std::launch::async, [&] {
        return Get(*handler, PrimaryUrl("/x"), {2, 0}, stop.get_token());
    });
    // Waits until the server has the request. Otherwise the stop could come before the send had
    // started, and the test would not show that a waiting send is woken.
    ASSERT_TRUE(WaitUntil([&] { return !silent.Requests().empty(); }));
    stop.request_stop();
    EXPECT_THROW(pending.get(), CancelledError);

    // The client's time-out runs on the test's clock, which only the test moves.
    ManualClock clock;
    TimerQueue timers(clock);
    HttpClient client(handler, timers);
    HttpRequest request;
    request.Url = PrimaryUrl("/y");
    auto sent = std::async(std::launch::async, [&] { return client.Send(request, {}); });
    try {
        AdvanceUntilDone(clock, sent, client.Timeout);
        ADD_FAILURE() << "no time-out";
    } catch (const CancelledError& failure) {
        // A caller's stop and a time-out both surface as CancelledError. The text naming
        // HttpClient.Timeout and the inner failure are what tell a time-out apart.
        EXPECT_TRUE(std::string(failure.what()).find("HttpClient.Timeout") != std::string::npos);
        EXPECT_NE(failure.Inner(), nullptr);
    }
    silent.ReleaseStalls();
}

TEST_F(CurlHttpHandlerTest, SendsRequestBodiesAndReportsTheirWrite) {
    auto& bed = OriginTestBed::Shared();
    // Echoes the method and the body size, so the reply itself shows how much of the upload
    // arrived.
    FaultServer server(bed.Pki().ServerCertificate, bed.Pki().ServerKey, [](const FaultRequest& request) {
        FaultResponse response;
        response.Body = request.Method + ":" + std::to_string(request.Body.size());
        return response;
    });
    CurlHttpHandler handler(bed.Options(server.Port(), bed.MirrorPort()));

    // Counts the two write notifications. The counters are plain ints and are read only after Send
    // has returned and the response has been read.
    struct Watched : HttpContent {
        using HttpContent::HttpContent;
        int Started = 0;
        int Completed = 0;
        void OnWriteStarted() override { ++Started; }
        void OnWriteCompleted() override { ++Completed; }
    };
    // A TLS record holds at most 16384 bytes, so this body needs many writes. Both counters must
    // still end at 1: they report the body as a whole, not its pieces.
    auto content = std::make_shared<Watched>(std::string(300000, 'x'));
    content->Headers.Set("Content-Type", "application/octet-stream");
    HttpRequest post;
    post.Method = "POST";
    post.Url = PrimaryUrl("/api/upload");
    post.Content = content;
    auto response = handler.Send(post, {});
    EXPECT_EQ(response->ReadBody({}), "POST:300000");
    EXPECT_EQ(content->Started, 1);
    EXPECT_EQ(content->Completed, 1);
    ASSERT_EQ(server.Requests().size(), 1u);
    // The type was set on the content and not on the request, so this shows that the handler sends
    // the content's headers too.
    EXPECT_EQ(server.Requests()[0].Header("content-type"), "application/octet-stream");
    EXPECT_TRUE(server.Requests()[0].Body == content->Body());
}

TEST_F(CurlHttpHandlerTest, FollowsRedirectsAndSendsARequestBodyAgainWhenTheStackMustRepeatIt) {
    auto& bed = OriginTestBed::Shared();
    FaultServer server(bed.Pki().ServerCertificate, bed.Pki().ServerKey, [](const FaultRequest& request) {
        FaultResponse response;
        if (request.Target == "/api/old" || request.Target == "/_game/old.txt") {
            // 307 obliges the client to repeat the method and the body. After a 301 a client may
            // turn a POST into a GET and drop the body, so that status is used for the GET only.
            response.Status = request.Method == "POST" ? 307 : 301;
            response.Headers.emplace_back("Location",
                                          request.Method == "POST" ? "/api/new" : "/_game/new.txt");
            response.Body = "moved";
            return response;
        }
        response.Body = request.Target + ":" + std::to_string(request.Body.size());
        return response;
    });
    CurlHttpHandler handler(bed.Options(server.Port(), bed.MirrorPort()));

    // The answer is the one at the end of the redirect, with its own headers and body.
    auto moved = Get(handler, PrimaryUrl("/_game/old.txt"));
    EXPECT_EQ(moved->Status, 200);
    EXPECT_EQ(moved->RequestUrl, PrimaryUrl("/_game/new.txt"));
    // "/_game/new.txt" has 14 characters and ":0" adds two, giving 16. A length of 5 would come
    // from the "moved" body of the first answer.
    EXPECT_EQ(moved->ContentLength(), 16);
    EXPECT_EQ(moved->ReadBody({}), "/_game/new.txt:0");

    // A redirect that keeps the method (307) makes the stack send the body a second time, as
    // does a retry on a kept-alive connection that the server had closed.
    HttpRequest post;
    post.Method = "POST";
    post.Url = PrimaryUrl("/api/old");
    post.Content = std::make_shared<HttpContent>(std::string(100000, 'x'));
    auto response = handler.Send(post, {});
    EXPECT_EQ(response->Status, 200);
    EXPECT_EQ(response->ReadBody({}), "/api/new:100000");
    // Two requests for the redirected GET and two for the POST. Index 3 is therefore the repeated
    // upload, which must carry the full body again.
    ASSERT_EQ(server.Requests().size(), 4u);
    EXPECT_TRUE(server.Requests()[3].Body == post.Content->Body());
}

// A proxy on loopback that answers one CONNECT and then relays bytes to a fixed port.
class ConnectProxy {
public:
    // The port is left at zero, so the system picks a free one and getsockname reads it back.
    // Listening starts before the constructor returns, so a client may connect before the thread
    // reaches accept. The thread starts last because it uses listener_.
    explicit ConnectProxy(int targetPort) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(listener_, 4);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::jthread([this, targetPort](std::stop_token stop) { Relay(targetPort, stop); });
    }
    // The thread is joined before the listener is closed, since Relay may still be polling that
    // descriptor.
    ~ConnectProxy() {
        thread_.request_stop();
        thread_.join();
        close(listener_);
    }
    int Port() const { return port_; }

private:
    // Polls in slices of 20 ms so that a stop request is noticed soon even when no data comes.
    // True can also mean that the peer hung up; the recv that follows then returns zero or less.
    static bool Wait(int socket, std::stop_token stop) {
        pollfd waiting{socket, POLLIN, 0};
        while (!stop.stop_requested()) {
            if (poll(&waiting, 1, 20) > 0) {
                return true;
            }
        }
        return false;
    }

    // Serves one client and then ends. The host named in the CONNECT line is not looked at, so the
    // constructor's port decides where the bytes go.
    void Relay(int targetPort, std::stop_token stop) {
        if (!Wait(listener_, stop)) {
            return;
        }
        const int client = accept(listener_, nullptr, nullptr);
        std::string head;
        char buffer[16384];
        // The blank line that ends the request head may be split between two receives, so the
        // search runs over everything collected so far.
        while (head.find("\r\n\r\n") == std::string::npos && Wait(client, stop)) {
            const auto count = recv(client, buffer, sizeof(buffer), 0);
            if (count <= 0) {
                break;
            }
            head.append(buffer, static_cast<std::size_t>(count));
        }
        const int server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(targetPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        // This is the answer that must not be taken for the origin's. It has status 200 as well,
        // but no Content-Length, and libcurl can pass such proxy headers to the same callback as
        // the origin's.
        const std::string established = "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n";
        // MSG_NOSIGNAL turns a write to a closed peer into an error return. Without it SIGPIPE
        // would end the whole test process.
        send(client, established.data(), established.size(), MSG_NOSIGNAL);
        pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        while (!stop.stop_requested()) {
            if (poll(both, 2, 20) <= 0) {
                continue;
            }
            // One direction is served per round, the client first. Data waiting on the other
            // socket is not lost, because poll reports it again in the next round.
            const int from = (both[0].revents != 0) ? client : server;
            const auto count = recv(from, buffer, sizeof(buffer), 0);
            if (count <= 0 || send(from == client ? server : client, buffer, static_cast<std::size_t>(count),
                                   MSG_NOSIGNAL) <= 0) {
                break;
            }
        }
        close(server);
        close(client);
    }

    int listener_ = -1;
    int port_ = 0;
    std::jthread thread_;
};

TEST_F(CurlHttpHandlerTest, TheAnswerThroughAProxyIsTheOriginsNotTheProxys) {
    auto& bed = OriginTestBed::Shared();
    ConnectProxy proxy(bed.PrimaryPort());
    // libcurl takes the proxy from the environment, as it does on a player's machine.
    setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
    // Clears the variable on every way out of the test, an exception included, so that later tests
    // in this process do not go through a proxy that is gone.
    struct Unset {
        ~Unset() { unsetenv("https_proxy"); }
    } unset;
    CurlHttpHandler handler(bed.Options());
    auto response = Get(handler, PrimaryUrl("/_game/version.txt"), HttpVersion::Http11());
    EXPECT_EQ(response->Status, 200);
    // "v-primary" has nine characters. The proxy's own answer states no length, so this value can
    // only come from nginx.
    EXPECT_EQ(response->ContentLength(), 9);
    EXPECT_EQ(response->ReadBody({}), "v-primary");
}

}  // namespace
}  // namespace QuendaLauncher::Testing
