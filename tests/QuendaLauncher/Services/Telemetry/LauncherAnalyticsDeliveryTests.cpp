// The delivery against a real HTTPS endpoint on loopback, with its ticks, pauses and "now" on a
// test clock: the housekeeping ticks move only when the test steps the clock, and a pause
// between attempts is recorded and passes at once.

#include "QuendaLauncher/Services/Telemetry/LauncherAnalyticsDelivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Http/Client/CurlHttpHandler.h"
#include "QuendaLauncher/Services/Http/Client/HttpMessages.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "fixtures/FaultServer.h"
#include "fixtures/TempDirectory.h"
#include "fixtures/TestPki.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Testing::FaultRequest;
using Testing::FaultResponse;
using Testing::ReadText;
using Testing::WriteText;

// Ticks wait on a manual clock that the test steps. A wait of a second or more is a pause
// between attempts: it is recorded and the clock jumps over it. A deadline further than a second
// ahead (the send limit) never runs out, so a slow machine cannot cut a send short.
class SteppedClock final : public IClock {
public:
    std::chrono::system_clock::time_point UtcNow() const override { return manual_.UtcNow(); }
    std::chrono::steady_clock::time_point SteadyNow() const override { return manual_.SteadyNow(); }

    // The result mirrors the stop token, so a stop requested before or during the jump still
    // returns false, although the full duration has passed on the clock.
    bool WaitFor(std::chrono::steady_clock::duration duration, std::stop_token token) override {
        if (duration < 1s) {
            return manual_.WaitFor(duration, token);
        }
        {
            // The pause is listed before the clock moves, so whatever the jump wakes already finds
            // it in Pauses(). The lock ends with this block and is not held across Advance. The
            // cast cuts off fractions of a second.
            std::lock_guard lock(mutex_);
            pauses_.push_back(std::chrono::duration_cast<std::chrono::seconds>(duration));
        }
        manual_.Advance(duration);
        return !token.stop_requested();
    }

    // The choice is made once, on entry, against the manual clock's time: a deadline exactly one
    // second ahead already takes the second path and stays there however far the clock moves
    // later.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token token) override {
        if (deadline - manual_.SteadyNow() < 1s) {
            return manual_.WaitUntil(deadline, token);
        }
        // The predicate is constantly false, so only a stop request on the token ends this wait,
        // and false then tells the caller that the deadline was not reached.
        // condition_variable_any is needed for the overload that takes a stop token. The mutex is
        // released while waiting, so WaitFor and Pauses() can still lock it.
        std::unique_lock lock(mutex_);
        never_.wait(lock, token, [] { return false; });
        return false;
    }

    void Step() { manual_.Advance(TickStep); }
    std::int64_t NowSeconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(UtcNow().time_since_epoch()).count();
    }
    std::vector<std::chrono::seconds> Pauses() const {
        std::lock_guard lock(mutex_);
        return pauses_;
    }

    static constexpr auto TickStep = 100ms;

private:
    ManualClock manual_;
    mutable std::mutex mutex_;
    std::condition_variable_any never_;
    std::vector<std::chrono::seconds> pauses_;
};

// The ids of a request body's events, in order.
std::vector<std::string> SentIds(const FaultRequest& request) {
    std::vector<std::string> ids;
    const auto body = nlohmann::json::parse(request.Body);
    for (const auto& event : body.at("events")) {
        ids.push_back(event.at("event_id").get<std::string>());
    }
    return ids;
}

// The ids of a queue file's events, in order; empty when there is no file.
std::vector<std::string> QueuedIds(const fs::path& file) {
    std::vector<std::string> ids;
    if (!fs::exists(file)) {
        return ids;
    }
    const auto events = AnalyticsJsonContext::ReadEvents(ReadText(file));
    for (const auto& event : events.value()) {
        ids.push_back(event.EventId.ToString());
    }
    return ids;
}

std::string AckAll(const FaultRequest& request) {
    return R"({"accepted":)" + std::to_string(SentIds(request).size()) + R"(,"duplicates":0,"rejected":0})";
}

// Wires a delivery to a loopback server whose answer a test can replace. A typical test enqueues
// events, calls Start with an identity, steps the clock through Drive until a condition on the
// requests or the queue file holds, then compares the ids sent with those left on disk.
// Declaration order matters: the server's handler uses the queue path, the mutex, the flag and
// answer_, and the client needs the PKI and clientTimers, so those must be built first.
class LauncherAnalyticsDeliveryTest : public testing::Test {
protected:
    using Answer = std::function<FaultResponse(const FaultRequest&)>;

    // Stops the server while the members its handler touches are still alive.
    ~LauncherAnalyticsDeliveryTest() override { server.Stop(); }

    // The kind sets both the URL path and the flag given to the delivery, which keeps the two in
    // step. The file is a parameter so that a test can give each round a queue of its own.
    std::unique_ptr<LauncherAnalyticsDelivery> Make(bool journey, const fs::path& file) {
        return std::make_unique<LauncherAnalyticsDelivery>(
            client, file, "https://127.0.0.1:" + std::to_string(server.Port()) + Path(journey), journey,
            clock, timers);
    }
    std::unique_ptr<LauncherAnalyticsDelivery> Make(bool journey = false) { return Make(journey, queue); }

    static std::string Path(bool journey) {
        return journey ? "/api/launcher/journey" : "/api/analytics/events";
    }

    // Gives a future that is already fulfilled, so Start has its answer at once; nullopt stands
    // for having no identity.
    static LauncherAnalyticsDelivery::IdentityTask Identity(
        std::optional<LauncherAnalyticsIdentity> identity) {
        std::promise<std::optional<LauncherAnalyticsIdentity>> promise;
        promise.set_value(std::move(identity));
        return promise.get_future().share();
    }

    // The n-th valid event as the analytics service makes it (no installation or download id).
    LauncherAnalyticsEvent Event(int n, std::string name = "launcher_started") const {
        LauncherAnalyticsEvent event;
        // Event ids use tag e and the shared session id tag c, so the two cannot be mixed up. The
        // time below comes from the test clock because validity is judged against that clock.
        event.EventId = *Guid::Parse(fmt(n, 'e'));
        event.SchemaVersion = 1;
        event.Source = "launcher";
        event.Event = std::move(name);
        event.LauncherSessionId = *Guid::Parse(fmt(1, 'c'));
        event.Version = "2.0.1";
        event.OccurredAt = clock.NowSeconds();
        event.Outcome = "started";
        event.Origin = "primary";
        return event;
    }
    // Builds a GUID text that is easy to recognise in a failure: fmt(20, 'e') gives
    // 00000014-0000-4000-8000-e00000000014. The number is in lower-case hex, padded to 8 digits in
    // front and to 11 behind the tag, 36 characters in all, which fits the buffer with its
    // terminator. The tag must be a hex digit for the text to be a GUID.
    static std::string fmt(int n, char tag) {
        char text[40];
        std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%c%011x", n, tag, n);
        return text;
    }
    // An event as it sits in a queue file: stamped with the installation id.
    LauncherAnalyticsEvent Stored(int n, std::string name = "launcher_started") const {
        LauncherAnalyticsEvent event = Event(n, std::move(name));
        event.InstallationId = installation;
        return event;
    }

    // Steps the clock tick by tick until done holds; false when it never does.
    bool Drive(const std::function<bool()>& done) {
        // done is checked before each step, so a condition that holds already leaves the clock
        // alone. The limit is 4000 steps of 100 ms, 400 seconds of test time. The real sleep of 2
        // ms gives the delivery's and the server's threads time to work between steps, so a wait
        // that fails lasts at least 8 seconds.
        for (int i = 0; i < 4000; ++i) {
            if (done()) {
                return true;
            }
            clock.Step();
            std::this_thread::sleep_for(2ms);
        }
        return done();
    }

    std::vector<FaultRequest> Requests() const { return server.Requests(); }
    // Needs the file to exist, so Queued(0) means an empty list was written, not that nothing has
    // been written yet.
    bool Queued(std::size_t count) { return fs::exists(queue) && QueuedIds(queue).size() == count; }

    void SetAnswer(Answer answer) {
        // The handler calls answer_ under the same mutex, so the swap waits for an answer in
        // progress and the next request sees the new one.
        std::lock_guard lock(mutex);
        answer_ = std::move(answer);
    }

    Testing::TempDirectory directory;
    Testing::TestPki pki = Testing::TestPki::Create(directory / "pki", {"localhost"});
    fs::path folder = directory / "analytics";
    fs::path queue = folder / "queue.json";
    Guid installation = *Guid::Parse("11111111-2222-4333-8444-555555555555");
    SteppedClock clock;
    TimerQueue timers{clock};
    // The HTTP client keeps its own timers on the system clock, so jumps of the test clock do not
    // reach them.
    TimerQueue clientTimers{IClock::System()};
    std::mutex mutex;
    // Whether every request's events were in the queue file when it arrived.
    std::atomic<bool> sentOnlyWhatIsOnDisk{true};
    Answer answer_ = [](const FaultRequest& request) { return Testing::Reply(200, AckAll(request)); };
    Testing::FaultServer server{pki.ServerCertificate, pki.ServerKey, [this](const FaultRequest& request) {
                                    // The file is read before the request is answered, so it shows
                                    // what was on disk ahead of any acknowledgement. Only the
                                    // default queue file is looked at: tests that give the
                                    // delivery another file turn the flag false and do not check
                                    // it.
                                    std::vector<std::string> onDisk = QueuedIds(queue);
                                    for (const auto& id : SentIds(request)) {
                                        if (std::find(onDisk.begin(), onDisk.end(), id) == onDisk.end()) {
                                            sentOnlyWhatIsOnDisk = false;
                                        }
                                    }
                                    std::lock_guard lock(mutex);
                                    return answer_(request);
                                }};
    std::shared_ptr<HttpClient> client = [this] {
        CurlHandlerOptions curl;
        curl.ExtraCaFile = pki.CaCertificate;
        return std::make_shared<HttpClient>(std::make_shared<CurlHttpHandler>(curl), clientTimers);
    }();

    void SetUp() override { fs::create_directories(folder); }
};

TEST_F(LauncherAnalyticsDeliveryTest, BacklogDrainsInBatchesOfTwentyOnlyOnceOnDisk) {
    const auto delivery = Make();
    // All 45 events are queued before Start, so the batch sizes do not depend on timing: 20, 20
    // and the remaining 5.
    for (int n = 0; n < 45; ++n) {
        delivery->Enqueue(Event(n));
    }
    delivery->Start(Identity(LauncherAnalyticsIdentity{"0123456789abcdef0123456789abcdef", installation}));
    ASSERT_TRUE(Drive([&] { return Requests().size() == 3 && Queued(0); }));

    const auto requests = Requests();
    std::vector<std::string> sent;
    std::vector<std::size_t> sizes;
    for (const auto& request : requests) {
        EXPECT_EQ(request.Method, "POST");
        EXPECT_EQ(request.Target, "/api/analytics/events");
        EXPECT_EQ(request.Header("content-type"), "application/json; charset=utf-8");
        const auto body = nlohmann::json::parse(request.Body);
        for (const auto& event : body.at("events")) {
            EXPECT_EQ(event.at("installation_id"), installation.ToString());
            // The identity has a download id, yet events of the analytics kind go out without one.
            EXPECT_FALSE(event.contains("download_id"));
        }
        const auto ids = SentIds(request);
        sizes.push_back(ids.size());
        sent.insert(sent.end(), ids.begin(), ids.end());
    }
    EXPECT_THAT(sizes, testing::ElementsAre(20, 20, 5));
    std::vector<std::string> expected;
    for (int n = 0; n < 45; ++n) {
        expected.push_back(fmt(n, 'e'));
    }
    EXPECT_EQ(sent, expected);
    EXPECT_TRUE(sentOnlyWhatIsOnDisk);
    // A drained queue stays as a file with an empty array rather than being deleted. No pause was
    // taken, because each batch was fully acknowledged.
    EXPECT_EQ(ReadText(queue), "[]");
    EXPECT_TRUE(clock.Pauses().empty());
}

TEST_F(LauncherAnalyticsDeliveryTest, JourneyEventsCarryTheDownloadIdOrNull) {
    for (const std::optional<std::string>& downloadId :
         {std::optional<std::string>("0123456789abcdef0123456789abcdef"), std::optional<std::string>()}) {
        // to_string of the bool gives journey-1.json and journey-0.json, so the second round
        // cannot pick up the first round's file.
        const fs::path file = folder / ("journey-" + std::to_string(downloadId.has_value()) + ".json");
        const auto before = Requests().size();
        {
            const auto delivery = Make(true, file);
            auto event = Event(7, "game_install_ready");
            event.Operation = "install";
            event.Outcome = "success";
            delivery->Enqueue(event);
            delivery->Start(Identity(LauncherAnalyticsIdentity{downloadId, installation}));
            ASSERT_TRUE(Drive([&] { return Requests().size() == before + 1 && QueuedIds(file).empty(); }));
        }
        const auto request = Requests().back();
        EXPECT_EQ(request.Target, "/api/launcher/journey");
        // Compared as text, not as parsed JSON, to pin the order of the fields and an explicit
        // null where there is no download id. What lies between occurred_at and version is left
        // unchecked.
        const std::string expected = R"({"events":[{"event_id":")" + fmt(7, 'e') +
                                     R"(","installation_id":")" + installation.ToString() +
                                     R"(","download_id":)" +
                                     (downloadId ? "\"" + *downloadId + "\"" : std::string("null")) +
                                     R"(,"event":"game_install_ready","occurred_at":)";
        EXPECT_THAT(request.Body, testing::StartsWith(expected)) << request.Body;
        EXPECT_THAT(request.Body, testing::EndsWith(R"(,"version":"2.0.1","origin":"primary"}]})"));
    }
}

TEST_F(LauncherAnalyticsDeliveryTest, AnswersDecideRemovalAndThePause) {
    // Padding fills the body to exactly 4096 bytes: the opening text, then x's, with 2 bytes kept
    // for the closing quote and brace.
    const std::string padded = [] {
        std::string body = R"({"accepted":20,"duplicates":0,"pad":")";
        body += std::string(4096 - body.size() - 2, 'x');
        return body + "\"}";
    }();
    ASSERT_EQ(padded.size(), 4096u);
    std::string tooLong = padded;
    // One space before the closing brace makes 4097 bytes of JSON with the same counts, so the
    // length alone decides that case.
    tooLong.insert(tooLong.size() - 1, " ");

    // Each case sends one batch of 20. Pause is the first wait after the answer and is compared
    // only where Removed is false.
    struct Case {
        std::string Name;
        bool Journey;
        int Status;
        std::string Body;
        std::string RetryAfter;
        bool Removed;
        std::chrono::seconds Pause;
    };
    // With status 200 a batch is removed only if the counts are present, not negative and add up
    // to exactly 20. Analytics adds accepted and duplicates; the journey adds rejected too, so 19
    // + 0 + 1 passes there and fails for analytics. 21 and -1 also make 20 but are refused for the
    // sign. 2147483647 twice plus 22 is 4294967316, which is 2^32 + 20 and would look like a full
    // batch if it wrapped at 32 bits. Statuses 400 and 409 remove the batch without such counts.
    const std::vector<Case> cases{
        {"analytics counts accepted and duplicates", false, 200, R"({"accepted":19,"duplicates":1})", "",
         true, 0s},
        {"analytics does not count rejected", false, 200, R"({"accepted":19,"duplicates":0,"rejected":1})",
         "", false, 60s},
        {"journey counts rejected", true, 200, R"({"accepted":19,"duplicates":0,"rejected":1})", "", true,
         0s},
        {"missing duplicates", false, 200, R"({"accepted":20})", "", false, 60s},
        {"negative count", false, 200, R"({"accepted":21,"duplicates":-1})", "", false, 60s},
        {"sums in 64 bits", true, 200, R"({"accepted":2147483647,"duplicates":2147483647,"rejected":22})", "",
         false, 60s},
        {"too many", false, 200, R"({"accepted":20,"duplicates":1})", "", false, 60s},
        {"null", false, 200, "null", "", false, 60s},
        {"not JSON", false, 200, "<html>busy</html>", "", false, 60s},
        {"4096 bytes read", false, 200, padded, "", true, 0s},
        {"4097 bytes not read", false, 200, tooLong, "", false, 60s},
        {"bad request drops", false, 400, "", "", true, 0s},
        {"conflict drops", true, 409, "{}", "", true, 0s},
        {"server error", false, 500, "", "", false, 60s},
        {"short Retry-After", false, 500, "", "7", false, 60s},
        {"Retry-After", false, 503, "", "120", false, 120s},
        {"long Retry-After", false, 503, "", "99999", false, 3600s},
        {"Retry-After date", false, 503, "", "Wed, 21 Oct 2026 07:28:00 GMT", false, 60s},
        {"Retry-After on an incomplete ack", false, 200, "{}", "600", false, 600s},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const fs::path file = folder / ("answers-" + std::to_string(++round) + ".json");
        SetAnswer([&c](const FaultRequest&) {
            FaultResponse response = Testing::Reply(c.Status, c.Body);
            if (!c.RetryAfter.empty()) {
                response.Headers.emplace_back("Retry-After", c.RetryAfter);
            }
            return response;
        });
        // The clock collects pauses over all cases, so this round's first one is found at this
        // index.
        const auto pausesBefore = clock.Pauses().size();
        const auto delivery = Make(c.Journey, file);
        // Ids of this case only: a send of the case before, cut off by its stop, may still be
        // recorded by the server.
        const int first = round * 100;
        for (int n = first; n < first + 20; ++n) {
            delivery->Enqueue(Event(n, "launcher_started"));
        }
        delivery->Start(Identity(LauncherAnalyticsIdentity{std::nullopt, installation}));
        if (c.Removed) {
            ASSERT_TRUE(Drive([&] { return fs::exists(file) && QueuedIds(file).empty(); }));
            const auto requests = Requests();
            // Counting by the first id of the batch shows that it was sent once and not repeated
            // before its removal.
            EXPECT_EQ(
                std::count_if(requests.begin(), requests.end(),
                              [&](const FaultRequest& r) { return SentIds(r).front() == fmt(first, 'e'); }),
                1);
        } else {
            // Pauses pass at once, so the delivery may have sent and paused again by now; only the
            // first new pause is compared. A Retry-After in seconds is raised to 60 and capped at
            // 3600: 7 gives 60, 120 stays, 99999 gives 3600. A date gives the usual 60, and a 200
            // with incomplete counts obeys the header as well.
            ASSERT_TRUE(Drive([&] { return clock.Pauses().size() > pausesBefore; }));
            EXPECT_EQ(clock.Pauses()[pausesBefore], c.Pause);
            EXPECT_EQ(QueuedIds(file).size(), 20u);
        }
        delivery->StopAsync().wait();
    }
}

TEST_F(LauncherAnalyticsDeliveryTest, EventsTrackedBeforeTheIdentityKeepTheNewest256) {
    // A 503 removes nothing, so the file can still be compared in full after the first send.
    SetAnswer([](const FaultRequest&) { return Testing::Reply(503); });
    const auto delivery = Make();
    std::promise<std::optional<LauncherAnalyticsIdentity>> identity;
    // The promise is still open at Start, so all 300 events gather before the delivery knows the
    // identity.
    delivery->Start(identity.get_future().share());
    for (int n = 0; n < 300; ++n) {
        delivery->Enqueue(Event(n));
    }
    identity.set_value(LauncherAnalyticsIdentity{std::nullopt, installation});
    ASSERT_TRUE(Drive([&] { return !Requests().empty(); }));
    std::vector<std::string> expected;
    // Keeping 256 of 300 events drops the oldest 44, so the file starts at event 44 and the first
    // batch holds 44 to 63.
    for (int n = 44; n < 300; ++n) {
        expected.push_back(fmt(n, 'e'));
    }
    EXPECT_EQ(QueuedIds(queue), expected);
    EXPECT_EQ(SentIds(Requests().front()), std::vector(expected.begin(), expected.begin() + 20));
}

TEST_F(LauncherAnalyticsDeliveryTest, WithoutIdentityNothingIsSentAndTheFileIsKept) {
    const std::string stored = AnalyticsJsonContext::WriteEvents(std::vector{Stored(1), Stored(2)});
    WriteText(queue, stored);
    const auto delivery = Make();
    delivery->Enqueue(Event(3));
    delivery->Start(Identity(std::nullopt));
    const auto stopped = delivery->StopAsync();
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    // An event after the stop is accepted without error and leaves no trace in the queue file.
    delivery->Enqueue(Event(4));
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(ReadText(queue), stored);
}

TEST_F(LauncherAnalyticsDeliveryTest, AStopBeforeTheIdentityIsKnownKeepsTheInboxForALaterStart) {
    SetAnswer([](const FaultRequest& request) { return Testing::Reply(200, AckAll(request)); });
    const std::string stored = AnalyticsJsonContext::WriteEvents(std::vector{Stored(1)});
    WriteText(queue, stored);
    const fs::path held = LauncherAnalyticsDelivery::HeldFileOf(queue);
    EXPECT_EQ(held, queue.parent_path() / "queue.held.json");
    std::promise<std::optional<LauncherAnalyticsIdentity>> never;
    for (const int n : {2, 3}) {
        // Two such stops in a row keep the events of both.
        const auto first = Make();
        first->Start(never.get_future().share());
        first->Enqueue(Event(n));
        ASSERT_EQ(first->StopAsync().wait_for(10s), std::future_status::ready);
        // A promise hands out its future once, so the second run needs a new one. Replacing it
        // abandons the old one, so this comes after the delivery waiting on it has stopped.
        if (n == 2) {
            never = {};
        }
    }
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(ReadText(queue), stored) << "the queue itself is left to the start that knows the identity";
    // Event 3 is added behind event 2, so a second stop without an identity extends the held file
    // instead of overwriting it.
    EXPECT_EQ(QueuedIds(held), (std::vector{fmt(2, 'e'), fmt(3, 'e')}));

    const auto second = Make();
    second->Start(Identity(LauncherAnalyticsIdentity{std::nullopt, installation}));
    // Once the identity is known, the event of the queue file goes first and the held ones after
    // it, in a single batch, and the held file is removed.
    ASSERT_TRUE(Drive([&] { return !Requests().empty() && Queued(0) && !fs::exists(held); }));
    EXPECT_EQ(SentIds(Requests().front()), (std::vector{fmt(1, 'e'), fmt(2, 'e'), fmt(3, 'e')}));
    const auto sent = nlohmann::json::parse(Requests().front().Body).at("events");
    // Events 2 and 3 were made without an installation id, so they must have got it from this
    // start.
    for (const auto& event : sent) {
        EXPECT_EQ(event.at("installation_id"), installation.ToString()) << event.dump();
    }
}

TEST_F(LauncherAnalyticsDeliveryTest, StopWithoutStartCompletesAtOnce) {
    const auto delivery = Make();
    EXPECT_EQ(delivery->StopAsync().wait_for(0s), std::future_status::ready);
}

TEST_F(LauncherAnalyticsDeliveryTest, NextStartSendsWhatTheLastOneQueued) {
    SetAnswer([](const FaultRequest&) { return Testing::Reply(503); });
    {
        const auto first = Make();
        first->Start(Identity(LauncherAnalyticsIdentity{std::nullopt, installation}));
        for (int n = 0; n < 5; ++n) {
            first->Enqueue(Event(n));
        }
        ASSERT_TRUE(Drive([&] { return Queued(5); }));
        // Tracked just before the stop: the last pass still writes it.
        first->Enqueue(Event(5));
        ASSERT_EQ(first->StopAsync().wait_for(10s), std::future_status::ready);
    }
    EXPECT_EQ(QueuedIds(queue).size(), 6u);

    SetAnswer([](const FaultRequest& request) { return Testing::Reply(200, AckAll(request)); });
    // The first delivery may have sent several times, since its pauses take no time, so the count
    // starts after it is gone.
    const auto before = Requests().size();
    const auto second = Make();
    second->Start(Identity(LauncherAnalyticsIdentity{std::nullopt, installation}));
    ASSERT_TRUE(Drive([&] { return Queued(0); }));
    std::vector<std::string> expected;
    for (int n = 0; n < 6; ++n) {
        expected.push_back(fmt(n, 'e'));
    }
    // All six fit in one batch of 20, so one more request empties the queue.
    EXPECT_EQ(SentIds(Requests().back()), expected);
    EXPECT_EQ(Requests().size(), before + 1);
}

TEST_F(LauncherAnalyticsDeliveryTest, LoadingKeepsOnlyValidEventsForTheKind) {
    // Events 2, 3, 4 and 6 must be dropped: a zero installation id, a time 301 seconds ahead, one
    // a second older than 30 days, and an event name the analytics kind does not take. Event 5
    // stays, since a download id does not make an analytics event invalid, but the id is left out
    // of the body.
    auto zeroInstallation = Stored(2);
    zeroInstallation.InstallationId = Guid{};
    auto future = Stored(3);
    future.OccurredAt = clock.NowSeconds() + 301;
    auto old = Stored(4);
    old.OccurredAt = clock.NowSeconds() - 2'592'001;
    auto withDownloadId = Stored(5);
    withDownloadId.DownloadId = "0123456789abcdef0123456789abcdef";
    WriteText(queue, AnalyticsJsonContext::WriteEvents(std::vector{Stored(1), zeroInstallation, future, old,
                                                                   Stored(6, "game_download_started"),
                                                                   withDownloadId}));
    const auto delivery = Make();
    delivery->Start(Identity(LauncherAnalyticsIdentity{std::nullopt, installation}));
    ASSERT_TRUE(Drive([&] { return Requests().size() == 1; }));
    EXPECT_EQ(SentIds(Requests().front()), (std::vector{fmt(1, 'e'), fmt(5, 'e')}));
    EXPECT_THAT(Requests().front().Body, testing::Not(testing::HasSubstr("download_id")));
}

TEST_F(LauncherAnalyticsDeliveryTest, DamagedOrOversizedQueueIsIgnoredThenReplaced) {
    const std::string full = AnalyticsJsonContext::WriteEvents(std::vector{Stored(1)});
    // Trailing spaces are legal JSON whitespace, so both padded files hold the same event and
    // differ only in length: 262,144 bytes are read, one more is refused.
    const auto paddedTo = [&](std::size_t size) { return full + std::string(size - full.size(), ' '); };
    struct Case {
        std::string Name;
        std::string Content;
        bool Read;
    };
    const std::vector<Case> cases{
        {"damaged", R"([{"event_id":)", false},
        {"wrong type", R"([{"schema_version":"1"}])", false},
        {"one byte too long", paddedTo(262'145), false},
        {"longest read", paddedTo(262'144), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteText(queue, c.Content);
        const auto before = Requests().size();
        const auto delivery = Make();
        delivery->Start(Identity(LauncherAnalyticsIdentity{std::nullopt, installation}));
        if (c.Read) {
            ASSERT_TRUE(Drive([&] { return Queued(0); }));
            EXPECT_EQ(SentIds(Requests().back()), std::vector{fmt(1, 'e')});
            continue;
        }
        // Left alone while nothing changes, replaced by the first write.
        for (int i = 0; i < 5; ++i) {
            clock.Step();
        }
        EXPECT_EQ(ReadText(queue), c.Content);
        delivery->Enqueue(Event(9));
        ASSERT_TRUE(Drive([&] { return Requests().size() == before + 1 && Queued(0); }));
        // Only the new event is sent, so nothing of the rejected file was taken over.
        EXPECT_EQ(SentIds(Requests().back()), std::vector{fmt(9, 'e')});
    }
}

TEST_F(LauncherAnalyticsDeliveryTest, NothingIsSentWhileTheQueueCannotBeWritten) {
    // Atomic because the fault handler can run on another thread than the test. Both are declared
    // before the fault, and the fault before the delivery, so each outlives what uses it.
    std::atomic<bool> diskFull = true;
    std::atomic<int> refusedWrites = 0;
    Platform::ScopedFileFault fault([&](Platform::FileOperation operation, const fs::path& path) {
        // Matching on the parent folder catches any file created beside the queue, not just the
        // queue itself. A returned errno makes the operation fail and 0 lets it through.
        if (diskFull && operation == Platform::FileOperation::Create && path.parent_path() == folder) {
            ++refusedWrites;
            return ENOSPC;
        }
        return 0;
    });
    const auto delivery = Make();
    delivery->Start(Identity(LauncherAnalyticsIdentity{std::nullopt, installation}));
    delivery->Enqueue(Event(1));
    // Retried at every tick, and nothing goes out meanwhile.
    ASSERT_TRUE(Drive([&] { return refusedWrites >= 5; }));
    EXPECT_TRUE(Requests().empty());
    EXPECT_FALSE(fs::exists(queue));
    diskFull = false;
    ASSERT_TRUE(Drive([&] { return Requests().size() == 1 && Queued(0); }));
    EXPECT_TRUE(sentOnlyWhatIsOnDisk);
}

TEST_F(LauncherAnalyticsDeliveryTest, StopCutsOffASendAndKeepsTheBatch) {
    SetAnswer([](const FaultRequest&) {
        FaultResponse response;
        response.Behaviour = FaultResponse::Fault::StallBeforeHeaders;
        return response;
    });
    const auto delivery = Make();
    delivery->Start(Identity(LauncherAnalyticsIdentity{std::nullopt, installation}));
    delivery->Enqueue(Event(1));
    ASSERT_TRUE(Drive([&] { return Requests().size() == 1; }));
    // The stop has to end the open send itself, since the server holds its answer back; 10 seconds
    // is only the limit for a hang. The batch was not acknowledged, so it stays on disk.
    ASSERT_EQ(delivery->StopAsync().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(QueuedIds(queue), std::vector{fmt(1, 'e')});
}

// Validity needs no endpoint: only the delivery's kind and its clock.
TEST(LauncherAnalyticsDeliveryValidity, RulesForEachKind) {
    ManualClock clock;
    TimerQueue timers(clock);
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock.UtcNow().time_since_epoch()).count();
    // Neither delivery is started, so a null client is enough. Both share the clock that dates the
    // events below.
    const LauncherAnalyticsDelivery analytics(nullptr, "queue.json", "https://localhost/", false, clock,
                                              timers);
    const LauncherAnalyticsDelivery journey(nullptr, "journey-queue.json", "https://localhost/", true, clock,
                                            timers);

    // Valid for both kinds as it stands, so each case passes or fails by its own change.
    LauncherAnalyticsEvent base;
    base.EventId = Guid::New();
    base.SchemaVersion = 1;
    base.Source = "launcher";
    base.Event = "launcher_started";
    base.InstallationId = Guid::New();
    base.LauncherSessionId = Guid::New();
    base.Version = "1.4.2";
    base.OccurredAt = now;
    base.Outcome = "started";

    struct Case {
        std::string Name;
        std::function<void(LauncherAnalyticsEvent&)> Change;
        bool Analytics;
        bool Journey;
    };
    // Both time limits are inclusive: 2,592,000 seconds back and 300 ahead pass, one second more
    // fails. A version takes 1 to 32 characters, digits and signs such as + - . but no letters. A
    // download id of the wrong case or length is refused by the journey only. Source and operation
    // are matched with their exact case, while a missing outcome passes.
    const std::vector<Case> cases{
        {"as made", [](auto&) {}, true, true},
        {"schema 0", [](auto& e) { e.SchemaVersion = 0; }, false, false},
        {"no source", [](auto& e) { e.Source.reset(); }, false, false},
        {"other source", [](auto& e) { e.Source = "Launcher"; }, false, false},
        {"zero event id", [](auto& e) { e.EventId = Guid{}; }, false, false},
        {"zero installation", [](auto& e) { e.InstallationId = Guid{}; }, false, false},
        {"zero session", [](auto& e) { e.LauncherSessionId = Guid{}; }, false, false},
        {"version with letters", [](auto& e) { e.Version = "1.4.2-rc1"; }, false, false},
        {"version of signs", [](auto& e) { e.Version = "1+2-3.4"; }, true, true},
        {"version of 32", [](auto& e) { e.Version = std::string(32, '1'); }, true, true},
        {"version of 33", [](auto& e) { e.Version = std::string(33, '1'); }, false, false},
        {"empty version", [](auto& e) { e.Version = ""; }, false, false},
        {"no version", [](auto& e) { e.Version.reset(); }, false, false},
        {"30 days old", [now](auto& e) { e.OccurredAt = now - 2'592'000; }, true, true},
        {"a second older", [now](auto& e) { e.OccurredAt = now - 2'592'001; }, false, false},
        {"300 s ahead", [now](auto& e) { e.OccurredAt = now + 300; }, true, true},
        {"301 s ahead", [now](auto& e) { e.OccurredAt = now + 301; }, false, false},
        {"lower-case download id", [](auto& e) { e.DownloadId = "0123456789abcdef0123456789abcdef"; }, true,
         true},
        {"upper-case download id", [](auto& e) { e.DownloadId = "0123456789ABCDEF0123456789ABCDEF"; }, true,
         false},
        {"short download id", [](auto& e) { e.DownloadId = "0123"; }, true, false},
        {"origin switch",
         [](auto& e) {
             // Neither kind accepts origin_switch, even with its properties filled in.
             e.Event = "origin_switch";
             e.Outcome.reset();
             e.Properties = OriginSwitchProperties{"mirror", "timeout", 10, "launcher"};
         },
         false, false},
        {"download started (install)",
         [](auto& e) {
             // Only the journey takes this name; LoadingKeepsOnlyValidEventsForTheKind relies on
             // the same rule when it expects event 6 to be dropped.
             e.Event = "game_download_started";
             e.Operation = "install";
         },
         false, true},
        {"install ready (repair)",
         [](auto& e) {
             // The journey refuses this event for a repair, although it sends the same one for an
             // install.
             e.Event = "game_install_ready";
             e.Operation = "repair";
         },
         true, false},
        {"client exit", [](auto& e) { e.Event = "client_exit"; }, true, false},
        {"no event", [](auto& e) { e.Event.reset(); }, false, false},
        {"operation of another case", [](auto& e) { e.Operation = "Install"; }, false, false},
        {"outcome unknown", [](auto& e) { e.Outcome = "unknown"; }, true, true},
        {"outcome other", [](auto& e) { e.Outcome = "done"; }, false, false},
        {"no outcome", [](auto& e) { e.Outcome.reset(); }, true, true},
        {"reason", [](auto& e) { e.FailureReason = "permissions"; }, true, true},
        {"reason other", [](auto& e) { e.FailureReason = "disk"; }, false, false},
        {"origin and launch id unchecked",
         [](auto& e) {
             // An all-zero launch id passes, unlike a zero event, installation or session id.
             e.Origin = "elsewhere";
             e.LaunchId = Guid{};
         },
         true, true},
    };
    for (const auto& c : cases) {
        // Each case changes a copy, so nothing carries over into the next one.
        LauncherAnalyticsEvent event = base;
        c.Change(event);
        EXPECT_EQ(analytics.IsValid(event), c.Analytics) << c.Name;
        EXPECT_EQ(journey.IsValid(event), c.Journey) << c.Name;
    }
}

}  // namespace
}  // namespace QuendaLauncher
