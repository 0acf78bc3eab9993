// Handlers made over one set of event loops: they share its threads, and each keeps to the
// connections its own requests made.
#include "QuendaLauncher/Services/Http/Client/CurlEventLoops.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QuendaLauncher/Services/Http/Client/CurlHttpHandler.h"
#include "fixtures/ThreadCount.h"

namespace QuendaLauncher::Testing {
namespace {

// Plain HTTP/1.1 on loopback, served by one thread: every connection stays open and every request
// on it is answered "ok". It counts the connections it took.
class KeepAliveServer {
public:
    KeepAliveServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("the test server could not listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
    }
    ~KeepAliveServer() {
        thread_.request_stop();
        thread_.join();
        ::close(listener_);
    }

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ok"; }
    int Connections() const { return connections_; }

private:
    void Serve(const std::stop_token& stop) {
        std::vector<pollfd> watched{{listener_, POLLIN, 0}};
        std::map<int, std::string> received;
        while (!stop.stop_requested()) {
            if (::poll(watched.data(), watched.size(), 20) <= 0) {
                continue;
            }
            for (std::size_t i = watched.size(); i-- > 1;) {
                if (watched[i].revents == 0) {
                    continue;
                }
                char buffer[4096];
                const ssize_t got = ::read(watched[i].fd, buffer, sizeof buffer);
                if (got <= 0) {
                    ::close(watched[i].fd);
                    received.erase(watched[i].fd);
                    watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                std::string& pending = received[watched[i].fd];
                pending.append(buffer, static_cast<std::size_t>(got));
                for (auto end = pending.find("\r\n\r\n"); end != std::string::npos;
                     end = pending.find("\r\n\r\n")) {
                    pending.erase(0, end + 4);
                    static constexpr std::string_view Answer =
                        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                    [[maybe_unused]] const auto sent = ::write(watched[i].fd, Answer.data(), Answer.size());
                }
            }
            if ((watched[0].revents & POLLIN) != 0) {
                const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection >= 0) {
                    ++connections_;
                    watched.push_back({connection, POLLIN, 0});
                }
            }
        }
        for (std::size_t i = 1; i < watched.size(); ++i) {
            ::close(watched[i].fd);
        }
    }

    int listener_;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::jthread thread_;
};

std::string Get(CurlHttpHandler& handler, const std::string& url) {
    HttpRequest request;
    request.Url = url;
    request.Version = HttpVersion::Http11();
    return handler.Send(request, {})->ReadBody({});
}

TEST(CurlEventLoops, HandlersShareTheLoopsThreadsAndKeepTheirOwnConnections) {
    KeepAliveServer server;
    CurlHandlerOptions options;
    options.EventLoops = std::make_shared<CurlEventLoops>(2);
    const std::size_t before = ThreadCount();

    CurlHttpHandler first(options);
    EXPECT_EQ(Get(first, server.Url()), "ok");
    EXPECT_EQ(Get(first, server.Url()), "ok");
    EXPECT_EQ(server.Connections(), 1) << "a handler reuses its connection";

    // Each handler opens a connection of its own beside the idle one of the first, which the first
    // still has to itself; none starts a thread beyond the loops' two.
    std::vector<std::unique_ptr<CurlHttpHandler>> others;
    for (int i = 0; i < 6; ++i) {
        others.push_back(std::make_unique<CurlHttpHandler>(options));
        EXPECT_EQ(Get(*others.back(), server.Url()), "ok");
    }
    EXPECT_EQ(Get(first, server.Url()), "ok");
    EXPECT_EQ(server.Connections(), 7);
    EXPECT_LE(ThreadCount(), before + 2);
}

// A handler's multi handle stays on the loop while a body reads from it, and leaves it when the
// body goes, without holding up the loop for the next handler.
TEST(CurlEventLoops, ABodyReadsOnAfterItsHandlerWent) {
    KeepAliveServer server;
    CurlHandlerOptions options;
    options.EventLoops = std::make_shared<CurlEventLoops>(1);
    std::unique_ptr<HttpResponse> response;
    {
        CurlHttpHandler handler(options);
        HttpRequest request;
        request.Url = server.Url();
        request.Version = HttpVersion::Http11();
        response = handler.Send(request, {});
    }
    EXPECT_EQ(response->ReadBody({}), "ok");
    response.reset();

    CurlHttpHandler next(options);
    EXPECT_EQ(Get(next, server.Url()), "ok");
    EXPECT_EQ(server.Connections(), 2);
}

}  // namespace
}  // namespace QuendaLauncher::Testing
