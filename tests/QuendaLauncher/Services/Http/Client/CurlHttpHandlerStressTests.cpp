// Many small distinct objects fetched at once through one handler, as the update engine fetches
// payloads: every body that completes must be its own object's bytes, whatever the other
// transfers do (abandoned, cancelled, held to HTTP/1.1) and however the server recycles its
// connections (nginx ends an HTTP/2 connection after 1000 requests).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Http/Client/CurlHttpHandler.h"
#include "QuendaLauncher/Services/Http/Client/HttpRequestPhases.h"
#include "fixtures/NginxServer.h"
#include "fixtures/TempDirectory.h"
#include "fixtures/TestPki.h"

namespace QuendaLauncher::Testing {
namespace {

constexpr int ObjectCount = 3000;
constexpr int Parallel = 64;

// Bytes that name their object throughout, so a mixed-up body shows whose bytes it got. A few
// are large enough that a slow reader pauses their transfer while the others go on.
std::string ObjectBytes(int index) {
    const std::size_t size = index % 293 == 5 ? (3u << 20) + static_cast<std::size_t>(index)
                                              : 200 + static_cast<std::size_t>(index * 7919 % 20000);
    std::string bytes;
    bytes.reserve(size + 7);
    while (bytes.size() < size) {
        bytes += fmt::format("<{:05}>", index);
    }
    bytes.resize(size);
    return bytes;
}

// What happens to one request besides being read whole.
enum class Fate {
    ReadWhole,
    ReadSlowly,         // small reads: a large body pauses its transfer
    DroppedAtHeaders,   // the response is let go unread
    DroppedMidway,      // the body is let go after part of it
    CancelledMidway,    // the token stops while the body comes
    CancelledWhenSent,  // the token stops as the request goes out
    CancelledAtAnswer,  // the token stops as the response headers arrive
};

struct Outcome {
    std::mutex Mutex;
    std::vector<std::string> Mixed;   // bodies that were another object's
    std::vector<std::string> Failed;  // requests that failed without being cancelled
    std::atomic<int> Completed{0};
};

class CurlHttpHandlerStressTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!NginxServer::Available()) {
            return;
        }
        folder_ = new TempDirectory();
        for (int i = 0; i < ObjectCount; ++i) {
            WriteText(*folder_ / ("site/" + Path(i)), ObjectBytes(i));
        }
        pki_ = new TestPki(TestPki::Create(*folder_ / "pki", {"localhost"}));
        nginx_ = new NginxServer(*folder_ / "nginx", *pki_, {*folder_ / "site"}, 2);
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete pki_;
        delete folder_;
        nginx_ = nullptr;
        pki_ = nullptr;
        folder_ = nullptr;
    }
    void SetUp() override {
        if (nginx_ == nullptr) {
            GTEST_SKIP() << "nginx is not installed";
        }
    }

    static std::string Path(int index) { return fmt::format("o/{:02}/{:05}.bin", index % 64, index); }

    static CurlHandlerOptions Options() {
        CurlHandlerOptions options;
        options.ExtraCaFile = pki_->CaCertificate;
        // The transfers are spread over several event threads and connections on any machine.
        options.EventThreads = 3;
        return options;
    }

    // Fetches objects [first, last) on Parallel threads, each request as version and fate say.
    static void FetchAll(CurlHttpHandler& handler, int first, int last,
                         const std::function<HttpVersion(int)>& version, const std::function<Fate(int)>& fate,
                         Outcome& outcome) {
        std::atomic<int> next{first};
        std::vector<std::jthread> workers;
        for (int t = 0; t < Parallel; ++t) {
            workers.emplace_back([&] {
                for (int i = next++; i < last; i = next++) {
                    Fetch(handler, i, version(i), fate(i), outcome);
                }
            });
        }
    }

    static void Fetch(CurlHttpHandler& handler, int index, HttpVersion version, Fate fate, Outcome& outcome) {
        HttpRequest request;
        request.Url = fmt::format("https://localhost:{}/{}", nginx_->Port(0), Path(index));
        request.Version = version;
        std::stop_source stop;
        if (fate == Fate::CancelledWhenSent || fate == Fate::CancelledAtAnswer) {
            const auto phase = fate == Fate::CancelledWhenSent ? HttpRequestPhase::RequestHeadersStart
                                                               : HttpRequestPhase::ResponseHeadersStop;
            HttpRequestPhases::Attach(request, [&stop, phase](HttpRequestPhase now) {
                if (now == phase) {
                    stop.request_stop();
                }
            });
        }
        std::string body;
        try {
            const auto response = handler.Send(request, stop.get_token());
            if (fate == Fate::DroppedAtHeaders) {
                return;
            }
            std::vector<char> buffer(fate == Fate::ReadWhole ? 16384 : 997);
            while (const std::size_t count = response->Body->Read(buffer, stop.get_token())) {
                body.append(buffer.data(), count);
                if (fate == Fate::DroppedMidway && body.size() > 500) {
                    return;
                }
                if (fate == Fate::CancelledMidway && body.size() > 300) {
                    stop.request_stop();
                }
            }
        } catch (const std::exception& error) {
            if (!stop.stop_requested()) {
                std::lock_guard lock(outcome.Mutex);
                outcome.Failed.push_back(fmt::format("{:05}: {}", index, error.what()));
            }
            return;
        }
        if (stop.stop_requested()) {
            return;
        }
        ++outcome.Completed;
        if (body != ObjectBytes(index)) {
            std::lock_guard lock(outcome.Mutex);
            outcome.Mixed.push_back(fmt::format("{:05} (HTTP/{}): {} bytes starting {}", index,
                                                version.ToString(), body.size(), body.substr(0, 14)));
        }
    }

    static TempDirectory* folder_;
    static TestPki* pki_;
    static NginxServer* nginx_;
};

TempDirectory* CurlHttpHandlerStressTest::folder_ = nullptr;
TestPki* CurlHttpHandlerStressTest::pki_ = nullptr;
NginxServer* CurlHttpHandlerStressTest::nginx_ = nullptr;

// A GET repeated over HTTP/1.1 after a failed HTTP/2 set-up runs beside transfers that may use
// HTTP/2. While the first connections to the origin are set up the two kinds must not end up
// on one connection, where each would read the other's response.
TEST_F(CurlHttpHandlerStressTest, RequestsHeldToHttp11BesideHttp2RequestsGetTheirOwnBodies) {
    Outcome outcome;
    for (int round = 0; round < 12; ++round) {
        CurlHttpHandler handler(Options());
        const int first = round * 2 * Parallel;
        FetchAll(
            handler, first, first + 2 * Parallel,
            [](int i) { return i % 3 == 0 ? HttpVersion::Http11() : HttpVersion::Http2(); },
            [](int) { return Fate::ReadWhole; }, outcome);
    }
    EXPECT_TRUE(outcome.Mixed.empty())
        << outcome.Mixed.size()
        << " bodies were another object's: " << fmt::format("{}", fmt::join(outcome.Mixed, "; "));
    EXPECT_TRUE(outcome.Failed.empty()) << fmt::format("{}", fmt::join(outcome.Failed, "; "));
}

// Thousands of requests over HTTP/2 (every third held to HTTP/1.1), many of them abandoned or
// cancelled at every stage. Transfers may fail when the server recycles a connection; none may
// complete with bytes that are not its own.
TEST_F(CurlHttpHandlerStressTest, BodiesNeverMixWhileOtherTransfersAreAbandonedOrCancelled) {
    static constexpr Fate Fates[] = {Fate::ReadWhole,         Fate::ReadSlowly,      Fate::DroppedAtHeaders,
                                     Fate::DroppedMidway,     Fate::CancelledMidway, Fate::CancelledWhenSent,
                                     Fate::CancelledAtAnswer, Fate::ReadWhole};
    CurlHttpHandler handler(Options());
    Outcome outcome;
    FetchAll(
        handler, 0, ObjectCount,
        [](int i) { return i % 3 == 0 ? HttpVersion::Http11() : HttpVersion::Http2(); },
        [](int i) { return Fates[i % std::size(Fates)]; }, outcome);
    EXPECT_TRUE(outcome.Mixed.empty())
        << outcome.Mixed.size()
        << " bodies were another object's: " << fmt::format("{}", fmt::join(outcome.Mixed, "; "));
    EXPECT_GT(outcome.Completed.load(), ObjectCount / 4)
        << fmt::format("{}", fmt::join(outcome.Failed, "; "));
}

}  // namespace
}  // namespace QuendaLauncher::Testing
