#include "QuendaLauncher/Services/Http/Discovery/ServerStatusService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <netdb.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Utils/ThreadPool.h"
#include "tests/QuendaLauncher/Services/Http/OriginTestBed.h"

namespace QuendaLauncher::Testing {
namespace {

using namespace std::chrono_literals;

// A TCP listener on loopback that can go down and come back on the same port.
class Listener {
public:
    Listener() {
        // Port 0 lets the kernel choose a free port. getsockname then reads it back, and port_
        // keeps it so that a later Open() binds the same one.
        Open(0);
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { Close(); }
    void Open() { Open(port_); }
    void Close() {
        // The check makes a second Close harmless, as when a test has closed the listener and the
        // destructor runs after it.
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    int Port() const { return port_; }

private:
    void Open(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Without SO_REUSEADDR, reopening the port could fail while connections from earlier
        // probes still linger in TIME_WAIT.
        const int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // Nothing accepts connections: the kernel completes the handshake for clients waiting in
        // this queue, which is all a connecting probe needs.
        ASSERT_EQ(::listen(fd_, 16), 0);
    }
    int fd_ = -1;
    int port_ = 0;
};

// A clock whose pauses pass at once and run a step of the test's script: the n-th pause runs
// Steps[n-1] (when there is one) before it returns.
class ScriptedClock final : public IClock {
public:
    std::chrono::system_clock::time_point UtcNow() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point SteadyNow() const override {
        // Real time, so anything measured on this clock still runs at normal speed; only the
        // pauses are skipped.
        return std::chrono::steady_clock::now();
    }
    bool WaitFor(std::chrono::steady_clock::duration duration, std::stop_token token) override {
        Pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
        // The current pause is already recorded, so its step is at size - 1. Null steps and pauses
        // beyond the script do nothing.
        if (Pauses.size() <= Steps.size() && Steps[Pauses.size() - 1]) {
            Steps[Pauses.size() - 1]();
        }
        // Read after the step, so a stop requested by the step already ends this pause with false.
        return !token.stop_requested();
    }
    std::vector<std::function<void()>> Steps;
    std::vector<std::chrono::milliseconds> Pauses;
};

// A resolver whose lookups hang until it is released: an unreachable name server. It lets go by
// itself when the test ends, so that a probe that waits for it cannot hang the run.
class HangingResolver {
public:
    HangingResolver()
        : watchdog_([state = state_](std::stop_token stop) {
              std::unique_lock lock(state->Mutex);
              // The predicate is never true, so this wait ends only after 60 seconds or when the
              // jthread's destructor requests a stop. Either way every held lookup is then
              // released.
              state->Changed.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; });
              state->Released = true;
              state->Changed.notify_all();
          }) {}

    AddressResolver Resolver() const {
        // Shares ownership of the state, so a lookup still returning after the HangingResolver is
        // gone does not touch freed memory.
        return [state = state_](const char*, const char*, const addrinfo*, addrinfo**) {
            std::unique_lock lock(state->Mutex);
            ++state->Entered;
            state->Changed.notify_all();
            state->Changed.wait(lock, [&] { return state->Released; });
            return EAI_AGAIN;
        };
    }
    // The count is cumulative and never falls, so a test waits for 1, then 2, for successive
    // lookups.
    void WaitUntilEntered(int count) {
        std::unique_lock lock(state_->Mutex);
        state_->Changed.wait(lock, [&] { return state_->Entered >= count; });
    }
    bool Released() const {
        std::lock_guard lock(state_->Mutex);
        return state_->Released;
    }

private:
    struct State {
        std::mutex Mutex;
        std::condition_variable_any Changed;
        int Entered = 0;
        bool Released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    // Declared after state_, which its thread captures on construction.
    std::jthread watchdog_;
};

ServerProfile ProfileFor(std::string address) {
    ServerProfile profile;
    profile.Id = "test-server";
    profile.LinkServerAddress = std::move(address);
    return profile;
}

TEST(ServerStatusTest, ParsesHostAndPortAtTheLastColon) {
    struct Case {
        std::string Address;
        bool Usable;
        std::string Host;
        int Port;
    };
    const Case cases[] = {
        {"game.test:29000", true, "game.test", 29000},
        {"  game.test  :  29000 ", true, "game.test", 29000},
        {"fe80::1:443", true, "fe80::1", 443},
        {"game.test:+80", true, "game.test", 80},
        {"29000:game.test", false, "", 0},
        {"game.test:0", false, "", 0},
        {"game.test:65536", false, "", 0},
        {"game.test:-1", false, "", 0},
        {"game.test:--80", false, "", 0},
        {"game.test:+-80", false, "", 0},
        {"game.test:+ 80", false, "", 0},
        {"game.test:http", false, "", 0},
        {"game.test:99999999999999999999", false, "", 0},
        {":29000", false, "", 0},
        {"game.test:", false, "", 0},
        {"game.test", false, "", 0},
        {"   :29000", false, "", 0},
    };
    for (const auto& c : cases) {
        // Values no case expects, so a rejected address passes only if the parser overwrites both
        // outputs with an empty host and 0.
        std::string host = "x";
        int port = 7;
        EXPECT_EQ(ServerStatusService::TryParseEndpoint(c.Address, host, port), c.Usable) << c.Address;
        EXPECT_EQ(host, c.Host) << c.Address;
        EXPECT_EQ(port, c.Port) << c.Address;
    }
}

TEST(ServerStatusTest, ReportsTheFirstAnswerAndEveryChangeOnly) {
    ThreadPool pool(2);
    Listener server;
    server.Close();
    ScriptedClock clock;
    std::stop_source stop;
    // Probe 1 finds the port closed (false) and pause 1 opens it. Probes 2 to 4 succeed, so only
    // the second reports true. Pause 4 closes the port, probe 5 reports false, and pause 5 stops
    // the loop.
    clock.Steps = {[&] { server.Open(); }, nullptr, nullptr, [&] { server.Close(); },
                   [&] { stop.request_stop(); }};
    ServerStatusService service(clock, pool);
    std::vector<bool> answers;
    LogRecorder log;

    service.Start(
        ProfileFor("127.0.0.1:" + std::to_string(server.Port())),
        [&](bool online) { answers.push_back(online); }, stop.get_token());

    // Start runs the whole loop before it returns, so the answers can be read without a lock.
    EXPECT_EQ(answers, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(clock.Pauses, std::vector<std::chrono::milliseconds>(5, 30s));
    EXPECT_EQ(log.Containing("ServerStatus: test-server 127.0.0.1:" + std::to_string(server.Port()) +
                             " \u2192 ONLINE")
                  .size(),
              1u);
}

TEST(ServerStatusTest, AFailingCallbackIsCalledAgainOnlyOnAChange) {
    ThreadPool pool(2);
    Listener server;
    ScriptedClock clock;
    std::stop_source stop;
    // Probe 1 is online and calls back, probe 2 is unchanged and silent, probe 3 is offline and
    // calls back again. An answer therefore counts as reported even when its callback threw;
    // otherwise probe 2 would make a third call.
    clock.Steps = {nullptr, [&] { server.Close(); }, [&] { stop.request_stop(); }};
    ServerStatusService service(clock, pool);
    int calls = 0;
    WarningRecorder warnings;

    service.Start(
        ProfileFor("localhost:" + std::to_string(server.Port())),
        [&](bool) {
            ++calls;
            throw InvalidOperationError("view gone");
        },
        stop.get_token());

    EXPECT_EQ(calls, 2);
    EXPECT_EQ(warnings.Containing("ServerStatus: onChange callback failed: view gone").size(), 2u);
}

TEST(ServerStatusTest, NoProbeWithoutAUsableAddress) {
    ThreadPool pool(2);
    ScriptedClock clock;
    ServerStatusService service(clock, pool);
    int calls = 0;
    WarningRecorder warnings;
    // The empty token can never be stopped, so Start returning at all shows that the loop was not
    // entered.
    service.Start(ProfileFor(""), [&](bool) { ++calls; }, {});
    service.Start(ProfileFor("   "), [&](bool) { ++calls; }, {});
    // A blank address means no server is configured and passes silently; only text that fails to
    // parse earns a warning.
    EXPECT_TRUE(warnings.Lines().empty());
    service.Start(ProfileFor("29000:game.test"), [&](bool) { ++calls; }, {});
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(clock.Pauses.empty());
    EXPECT_EQ(warnings.Containing("ServerStatus: invalid endpoint '29000:game.test' for server 'test-server'")
                  .size(),
              1u);
}

TEST(ServerStatusTest, CancellationDuringThePauseEndsTheLoopAtOnce) {
    ThreadPool pool(2);
    Listener server;
    ServerStatusService service(IClock::System(), pool);  // the real 30-second pause
    std::stop_source stop;
    std::vector<bool> answers;
    std::mutex mutex;
    std::thread loop([&] {
        service.Start(
            ProfileFor("127.0.0.1:" + std::to_string(server.Port())),
            [&](bool online) {
                std::lock_guard lock(mutex);
                answers.push_back(online);
                stop.request_stop();
            },
            stop.get_token());
    });
    // Start blocks its own thread; a stop that went unnoticed would leave this join waiting.
    loop.join();
    EXPECT_EQ(answers, std::vector<bool>{true});

    // A stopped token before a probe: the probe itself refuses.
    EXPECT_THROW(service.Probe("127.0.0.1", server.Port(), stop.get_token()), CancelledError);
}

TEST(ServerStatusTest, AHangingNameLookupNeitherOutlastsTheBudgetNorHoldsUpAStop) {
    // Before the resolver: the lookups it holds end as it goes, and only then the pool.
    ThreadPool pool(2);
    HangingResolver resolver;
    ManualClock clock;
    ServerStatusOptions options;
    // A budget no test could wait out for real: only the clock's time ends the lookup.
    options.ConnectTimeout = 1h;
    options.Resolve = resolver.Resolver();
    // Starts as true so that the false expected below must come from the probe.
    bool answer = true;
    std::thread budgeted(
        [&] { answer = ServerStatusService(clock, pool, options).Probe("slow.test", 29000, {}); });
    // The lookup must be under way before the clock moves: an hour added before the probe began
    // would not count against its budget.
    resolver.WaitUntilEntered(1);
    clock.Advance(1h);
    budgeted.join();
    EXPECT_FALSE(answer);
    // Still unreleased, so the manual clock ended the probe and not the watchdog.
    EXPECT_FALSE(resolver.Released());

    // The manual clock is not advanced again, so this budget cannot run out and only the stop can
    // end the probe.
    options.ConnectTimeout = 60s;
    ServerStatusService patient(clock, pool, options);
    std::stop_source stop;
    bool cancelled = false;
    std::thread probe([&] {
        try {
            patient.Probe("slow.test", 29000, stop.get_token());
        } catch (const CancelledError&) {
            cancelled = true;
        }
    });
    // The first lookup is still hanging and counted as one, so two means that the second probe has
    // reached the resolver.
    resolver.WaitUntilEntered(2);
    stop.request_stop();
    probe.join();
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(resolver.Released());
}

TEST(ServerStatusTest, NoAnswerAfterAStopDuringAFailedLookup) {
    ThreadPool pool(2);
    std::stop_source stop;
    ScriptedClock clock;
    ServerStatusOptions options;
    // The caller moves on while the name fails to resolve.
    options.Resolve = [stop](const char*, const char*, const addrinfo*, addrinfo**) mutable {
        // The captured copy shares its stop state with the test's source, so this stops the token
        // given to Start.
        stop.request_stop();
        return EAI_NONAME;
    };
    int calls = 0;
    // The stop takes precedence over the failed lookup: Start throws instead of reporting the
    // server as offline to a caller that has moved on.
    EXPECT_THROW(ServerStatusService(clock, pool, options)
                     .Start(
                         ProfileFor("gone.test:29000"), [&](bool) { ++calls; }, stop.get_token()),
                 CancelledError);
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace QuendaLauncher::Testing
