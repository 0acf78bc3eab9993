/*
 * Runs the real LauncherAnalyticsService against a loopback HTTPS server and checks what reaches
 * its two endpoints. An event passes from Track through the service's queues to the server, which
 * keeps the requests that the tests read back as JSON. Queued deliveries run on a manual clock, so
 * a test has to advance it for anything to be sent, while origin switches go out without a tick
 * and are awaited through a future. Two further tests need no server: they call InitializeIdentity
 * directly and check which id files are kept, replaced or refused.
 */
#include "QuendaLauncher/Services/Telemetry/LauncherAnalyticsService.h"

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Http/Client/CurlHttpHandler.h"
#include "QuendaLauncher/Services/Http/Origin/TarneskOrigin.h"
#include "QuendaLauncher/Utils/ThreadPool.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "fixtures/ClockDriving.h"
#include "fixtures/FaultServer.h"
#include "fixtures/TempDirectory.h"
#include "fixtures/TestPki.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::ElementsAre;
using Testing::ReadText;
using Testing::WriteText;
using namespace std::chrono_literals;

using Type = LauncherAnalyticsEventType;
using Operation = LauncherAnalyticsOperation;

// Lower case matters here: another test stores the same id in upper case and expects this form
// back.
constexpr const char* DownloadId = "0123456789abcdef0123456789abcdef";

// The service's analytics and journey endpoints on a loopback HTTPS server that acknowledges
// every batch whole, a real origin state on a manual clock, and the analytics folder.
class LauncherAnalyticsServiceTest : public testing::Test {
protected:
    // Owned by the test, and disposed at its end however it ends.
    LauncherAnalyticsService& Make(std::optional<fs::path> folder = std::nullopt) {
        CurlHandlerOptions curl;
        // The server's certificate comes from a CA generated for the test, so curl has to be given
        // that CA or the TLS handshake would fail.
        curl.ExtraCaFile = pki.CaCertificate;
        LauncherAnalyticsServiceOptions options;
        options.Site = "https://127.0.0.1:" + std::to_string(server.Port());
        options.InnerHandler = std::make_shared<CurlHttpHandler>(curl);
        // The vector holds pointers, so a reference returned by an earlier call stays valid when
        // another service is added.
        services.push_back(std::make_unique<LauncherAnalyticsService>(
            folder.value_or(Folder()), "1.4.2", nullptr, *origin, clock, pool, timers, options));
        return *services.back();
    }

    void TearDown() override {
        // A test may have disposed its service already, so this relies on a second Dispose being
        // harmless. It runs before the fixture's members are destroyed, while the clock, pool and
        // server that a last delivery needs still exist.
        for (const auto& service : services) {
            Dispose(*service);
        }
    }

    fs::path Folder() const { return directory / "analytics"; }

    // The events the server received at a path, in order.
    std::vector<Json> Received(std::string_view path) const {
        // Flattens the batches into one list, so the tests don't depend on how many events the
        // service puts in one request. The path must match the whole request target.
        std::vector<Json> events;
        for (const auto& request : server.Requests()) {
            if (request.Target == path) {
                const Json body = Json::parse(request.Body);
                for (const Json& event : body["events"]) {
                    events.push_back(event);
                }
            }
        }
        return events;
    }

    // Keeps the order of arrival. An event without a name counts as an empty name and is left out,
    // whereas Names requires the field on each event.
    static std::vector<Json> Named(const std::vector<Json>& events, std::string_view name) {
        std::vector<Json> named;
        std::copy_if(events.begin(), events.end(), std::back_inserter(named),
                     [name](const Json& event) { return event.value("event", std::string()) == name; });
        return named;
    }

    static std::vector<std::string> Names(const std::vector<Json>& events) {
        std::vector<std::string> names;
        for (const Json& event : events) {
            names.push_back(event["event"]);
        }
        return names;
    }

    // Moves the clock on in delivery ticks until the condition holds; a generous count of
    // rounds only guards a broken case.
    bool TickUntil(const std::function<bool()>& condition) {
        // 3000 rounds move the clock by 300 seconds and take at least 15 seconds of real time. The
        // condition is checked before each advance, so one that already holds costs no tick, and
        // once more after the last round.
        for (int round = 0; round < 3000 && !condition(); ++round) {
            clock.Advance(100ms);
            std::this_thread::sleep_for(5ms);  // lets the delivery threads and the server run
        }
        return condition();
    }

    // Dispose waits on the clock for the deliveries' last pass.
    void Dispose(LauncherAnalyticsService& service) {
        // The clock only moves when the test moves it, so calling Dispose on this thread would
        // block for good. It runs on another thread while this one advances the clock until the
        // future is ready.
        auto done = std::async(std::launch::async, [&service] { service.Dispose(); });
        Testing::AdvanceUntilDone(clock, done, 100ms);
    }

    // The order of these members matters. The certificates are written into the directory and the
    // server is built from them; the services come last, so they are destroyed before the origin,
    // timers, pool and clock they were given.
    Testing::TempDirectory directory;
    Testing::TestPki pki = Testing::TestPki::Create(directory / "pki", {"localhost"});
    Testing::FaultServer server{
        pki.ServerCertificate, pki.ServerKey, [](const Testing::FaultRequest& request) {
            // With exceptions off, a body that isn't JSON gives a discarded value, which is no
            // object, so it is answered with a count of 0 instead of throwing inside the server's
            // handler.
            const Json body = Json::parse(request.Body, nullptr, false);
            const auto count = body.is_object() && body["events"].is_array() ? body["events"].size() : 0;
            return Testing::Reply(200, Json{{"accepted", count}, {"duplicates", 0}, {"rejected", 0}}.dump());
        }};
    ManualClock clock;
    TimerQueue timers{clock};
    ThreadPool pool{2};
    std::unique_ptr<OriginState> origin =
        std::make_unique<OriginState>(clock, timers, OriginState::Settings{});
    std::vector<std::unique_ptr<LauncherAnalyticsService>> services;
};

// Start itself adds launcher_started to both endpoints. The verified game goes to both under
// different names, the install download only to the journey, the ready repair only to analytics,
// and the repair download to neither, which makes three events each.
TEST_F(LauncherAnalyticsServiceTest, EventsReachTheirEndpointsStampedWithTheInstallation) {
    WriteText(Folder() / "download-id", DownloadId);
    auto* service = &Make();
    service->Track(Type::ClientExit, Guid::New(), std::nullopt, std::nullopt);  // before Start: nothing
    service->Start();
    service->Start();  // a second start does nothing
    service->Track(Type::ExistingGameVerified, std::nullopt, Operation::Install, std::nullopt);
    service->Track(Type::GameDownloadStarted, std::nullopt, Operation::Install, std::nullopt);
    service->Track(Type::GameDownloadStarted, std::nullopt, Operation::Repair, std::nullopt);
    service->Track(Type::GameInstallReady, std::nullopt, Operation::Repair, std::nullopt);
    service->Track(static_cast<Type>(11), std::nullopt, std::nullopt, std::nullopt);  // names no event

    // Waiting for at least three lets the exact lists below report a surplus event that has
    // arrived, instead of the wait missing its count.
    ASSERT_TRUE(TickUntil([&] {
        return Received("/api/analytics/events").size() >= 3 && Received("/api/launcher/journey").size() >= 3;
    }));
    const auto analytics = Received("/api/analytics/events");
    const auto journey = Received("/api/launcher/journey");
    EXPECT_THAT(Names(analytics),
                ElementsAre("launcher_started", "game_install_ready", "game_install_ready"));
    EXPECT_THAT(Names(journey),
                ElementsAre("launcher_started", "existing_game_verified", "game_download_started"));
    EXPECT_EQ(analytics[1]["event_id"], journey[1]["event_id"]) << "the verified game is one occurrence";
    EXPECT_EQ(analytics[1]["operation"], "install");
    EXPECT_EQ(analytics[2]["operation"], "repair");

    const std::string installationId = ReadText(Folder() / "installation-id");
    EXPECT_TRUE(Guid::Parse(installationId));
    // The download id belongs to journey events only; analytics events must not carry it, even
    // though the file exists.
    for (const Json& event : analytics) {
        EXPECT_EQ(event["installation_id"], installationId);
        EXPECT_EQ(event["launcher_session_id"], service->LauncherSessionId().ToString());
        EXPECT_EQ(event["version"], "1.4.2");
        EXPECT_EQ(event["origin"], "primary");
        EXPECT_FALSE(event.contains("download_id"));
    }
    for (const Json& event : journey) {
        EXPECT_EQ(event["installation_id"], installationId);
        EXPECT_EQ(event["download_id"], DownloadId);
    }

    Dispose(*service);
    service->Dispose();  // a second dispose does nothing
    // Counted after Dispose, because its last pass may still send something. The 30 rounds below
    // then give 3 seconds of clock time in which a restarted delivery would have come due.
    const auto sent = server.Requests().size();
    service->Track(Type::LauncherStarted, std::nullopt, std::nullopt, std::nullopt);
    service->Start();
    for (int round = 0; round < 30; ++round) {
        clock.Advance(100ms);
    }
    EXPECT_EQ(server.Requests().size(), sent) << "nothing after Dispose";
}

TEST_F(LauncherAnalyticsServiceTest, EachDistinctSwitchIsSentOnceWithTheLastLaunch) {
    std::mutex mutex;
    std::vector<std::string> lines;
    // The log also takes other lines, so only those with this prefix are kept for the exact match
    // at the end. The mutex is there because a line can be logged from a thread other than the
    // test's.
    origin->SetRequestLog([&](const std::string& line) {
        std::lock_guard lock(mutex);
        if (line.starts_with("origin_switch_telemetry ")) {
            lines.push_back(line);
        }
    });
    auto* service = &Make();
    service->Start();
    const Guid first = Guid::New();
    const Guid last = Guid::New();
    service->Track(Type::ClientLaunchRequested, first, std::nullopt, std::nullopt);
    service->Track(Type::ClientLaunchRequested, last, std::nullopt, std::nullopt);
    // Must not clear the remembered launch: the switch below is still expected to carry the id in
    // last.
    service->Track(Type::LauncherStarted, std::nullopt, std::nullopt, std::nullopt);  // no launch id
    const OriginSwitch toMirror{"mirror", "dns", 1234};
    origin->OriginSwitched.Emit(toMirror);
    origin->OriginSwitched.Emit(toMirror);
    // The clock isn't advanced here, so a switch that waited in a queue would never arrive.
    // Waiting before the next Emit also fixes the order of the two events and of their log lines.
    ASSERT_EQ(service->PendingOriginSwitchTelemetry().wait_for(30s), std::future_status::ready);
    origin->OriginSwitched.Emit(OriginSwitch{"primary", "state_expired", 0});
    ASSERT_EQ(service->PendingOriginSwitchTelemetry().wait_for(30s), std::future_status::ready);

    const auto switches = Named(Received("/api/analytics/events"), "origin_switch");
    ASSERT_EQ(switches.size(), 2u) << "sent at once, outside the queues";
    const Json& event = switches[0];
    EXPECT_EQ(event["event"], "origin_switch");
    EXPECT_EQ(event["launch_id"], last.ToString());
    EXPECT_EQ(event["origin"], "mirror");
    EXPECT_TRUE(event["outcome"].is_null());
    EXPECT_EQ(event["properties"],
              (Json{{"to", "mirror"}, {"reason", "dns"}, {"waited_ms", 1234}, {"process", "launcher"}}));
    EXPECT_EQ(event["installation_id"], ReadText(Folder() / "installation-id"));
    EXPECT_EQ(switches[1]["origin"], "primary");
    std::lock_guard lock(mutex);
    EXPECT_THAT(lines,
                ElementsAre("origin_switch_telemetry host=127.0.0.1 path=/api/analytics/events status=200 "
                            "to=mirror reason=dns",
                            "origin_switch_telemetry host=127.0.0.1 path=/api/analytics/events status=200 "
                            "to=primary reason=state_expired"));
}

TEST_F(LauncherAnalyticsServiceTest, ASwitchRestoredFromTheStateFileIsSentOnce) {
    const fs::path stateFile = directory / "origin-state.txt";
    WriteText(stateFile, "mirror\n" + std::to_string(UtcTicks(clock.UtcNow()) - 1));
    // Replaced before Make, which passes *origin to the service; one made earlier would have been
    // given the state destroyed here. The restored switch is already in place when the service
    // starts, so no test code emits it.
    origin = std::make_unique<OriginState>(clock, timers, OriginState::Settings{stateFile});
    auto* service = &Make();
    service->Start();
    ASSERT_EQ(service->PendingOriginSwitchTelemetry().wait_for(30s), std::future_status::ready);
    // Two events are due: the switch, sent at once, and launcher_started, which needs the clock to
    // tick.
    ASSERT_TRUE(TickUntil([&] { return Received("/api/analytics/events").size() >= 2; }));
    const auto events = Received("/api/analytics/events");
    const auto switches = Named(events, "origin_switch");
    ASSERT_EQ(switches.size(), 1u) << "published and passed again, reported once";
    EXPECT_EQ(switches[0]["properties"]["reason"], "state_file");
    const auto started = Named(events, "launcher_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["origin"], "mirror") << "events say which origin is in use";
}

TEST_F(LauncherAnalyticsServiceTest, WithoutAnIdentityNothingIsSentAndTheSwitchesStillSettle) {
    // A plain file in the place of the parent directory makes it impossible to create the folder,
    // so no installation id can be stored.
    WriteText(directory / "blocked", "a file where the analytics folder should be");
    auto* service = &Make(directory / "blocked" / "analytics");
    service->Start();
    origin->OriginSwitched.Emit(OriginSwitch{"mirror", "tls", 10});
    // The future has to become ready even though nothing is sent, or a caller waiting on it would
    // hang.
    ASSERT_EQ(service->PendingOriginSwitchTelemetry().wait_for(30s), std::future_status::ready);
    for (int round = 0; round < 30; ++round) {
        clock.Advance(100ms);
    }
    Dispose(*service);
    EXPECT_TRUE(server.Requests().empty());
}

TEST(LauncherAnalyticsIdentity, TheInstallationIdFileIsKeptOnlyWhenItHoldsAnId) {
    const std::string kept = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    // An absent Content means no file, while an empty string means an empty file. The 65 bytes are
    // the 36 of a valid id plus 29 blanks: blanks are accepted in the shorter cases, so it is the
    // length that rules this one out.
    const struct {
        const char* Name;
        std::optional<std::string> Content;  // none: no file
        bool Kept;
    } cases[] = {
        {"missing", std::nullopt, false},
        {"id with a line end", kept + "\n", true},
        {"id in upper case, blanks around", "  3F2504E0-4F89-11D3-9A0C-0305E82C3301\r\n", true},
        {"65 bytes", kept + std::string(29, ' '), false},
        {"empty", "", false},
        {"zero id", "00000000-0000-0000-0000-000000000000", false},
        {"not an id", "installation", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Testing::TempDirectory directory;
        const fs::path folder = directory / "analytics";
        if (c.Content) {
            WriteText(folder / "installation-id", *c.Content);
        }
        const auto identity = LauncherAnalyticsService::InitializeIdentity(folder);
        ASSERT_TRUE(identity);
        EXPECT_FALSE(identity->InstallationId.IsEmpty());
        if (c.Kept) {
            // The id comes back in lower case without blanks, yet the file keeps its original
            // bytes.
            EXPECT_EQ(identity->InstallationId.ToString(), kept);
            EXPECT_EQ(ReadText(folder / "installation-id"), *c.Content) << "left as it is";
        } else {
            EXPECT_EQ(ReadText(folder / "installation-id"), identity->InstallationId.ToString())
                << "replaced by the new id";
        }
        EXPECT_EQ(identity->DownloadId, std::nullopt);
        // The second call has to find the id that the first one kept or stored; a fresh id would
        // differ.
        EXPECT_EQ(LauncherAnalyticsService::InitializeIdentity(folder), identity) << "stable";
    }
}

TEST(LauncherAnalyticsIdentity, ReadsTheDownloadIdAndGivesNoneWhenTheIdCannotBeKept) {
    Testing::TempDirectory directory;
    const fs::path folder = directory / "analytics";
    WriteText(folder / "download-id", "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(LauncherAnalyticsService::InitializeIdentity(folder)->DownloadId, DownloadId);

    const fs::path other = directory / "other";
    // Installed only after the first check, which has to create an installation-id file itself.
    // From here to the end of the test each Create fails as if the disk were full, and other
    // operations get 0, no error.
    Platform::ScopedFileFault full([](Platform::FileOperation operation, const fs::path&) {
        return operation == Platform::FileOperation::Create ? ENOSPC : 0;
    });
    EXPECT_EQ(LauncherAnalyticsService::InitializeIdentity(other), std::nullopt)
        << "an id that is not stored would change with every start";
}

}  // namespace
}  // namespace QuendaLauncher
