#pragma once
// The launcher's analytics: turns what happens to the launcher and to the player's install and
// launch attempts into analytics events, hands each to the analytics delivery and, for journey
// events, to the journey delivery; establishes the installation identity that stamps every
// delivered event; and reports each switch between the primary origin and the mirror at once,
// outside the queues.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Base/ServiceSite.h"
#include "QuendaLauncher/Models/LauncherAnalyticsEvent.h"
#include "QuendaLauncher/Services/Http/Origin/TarneskOrigin.h"
#include "QuendaLauncher/Utils/Guid.h"

namespace QuendaLauncher {

class HttpClient;
class IHttpHandler;
class LauncherAnalyticsDelivery;
class ThreadPool;
class TimerQueue;

class ILauncherAnalyticsService {
public:
    virtual ~ILauncherAnalyticsService() = default;

    // Once: establishes the identity, starts delivery, reports origin switches and tracks the
    // launcher's start.
    virtual void Start() = 0;
    // Records one event; never blocks and never fails. Nothing before Start or after Dispose.
    virtual void Track(LauncherAnalyticsEventType type, std::optional<Guid> launchId,
                       std::optional<LauncherAnalyticsOperation> operation,
                       std::optional<LauncherAnalyticsFailureReason> reason) = 0;
    // Once: stops tracking and delivery.
    virtual void Dispose() = 0;
};

struct LauncherAnalyticsServiceOptions {
    // The service's web site, no trailing "/": the events and journey endpoints are built on it.
    std::string Site = std::string(ServiceSiteBaseUrl);
    // The socket-level handler under the origin handler of the service's own HTTP client;
    // required unless the service is given a client.
    std::shared_ptr<IHttpHandler> InnerHandler;
};

class LauncherAnalyticsService final : public ILauncherAnalyticsService {
public:
    static constexpr std::string_view EventsPath = "/api/analytics/events";
    static constexpr std::string_view JourneyPath = "/api/launcher/journey";
    static constexpr std::string_view InstallationIdFile = "installation-id";
    static constexpr std::chrono::seconds ClientTimeout{5};
    static constexpr std::chrono::seconds OriginSwitchSendTimeout{5};
    static constexpr std::chrono::milliseconds StopWait{500};

    // folder is the analytics folder of the data folder. Without a client the service builds its
    // own over the origin handler of origin, with a 5-second time-out. "Now", the waits and the
    // time-outs run on clock and timers; the identity and the origin-switch sends run on pool.
    // Starts nothing and touches no file. origin, pool and timers outlive the service.
    LauncherAnalyticsService(std::filesystem::path folder, std::string launcherVersion,
                             std::shared_ptr<HttpClient> client, OriginState& origin, IClock& clock,
                             ThreadPool& pool, TimerQueue& timers,
                             LauncherAnalyticsServiceOptions options = {});
    // Disposes, then cancels the origin-switch sends still running and waits for them, so none
    // outlives what it uses.
    ~LauncherAnalyticsService() override;
    LauncherAnalyticsService(const LauncherAnalyticsService&) = delete;
    LauncherAnalyticsService& operator=(const LauncherAnalyticsService&) = delete;

    void Start() override;
    void Track(LauncherAnalyticsEventType type, std::optional<Guid> launchId,
               std::optional<LauncherAnalyticsOperation> operation,
               std::optional<LauncherAnalyticsFailureReason> reason) override;
    // Unsubscribes from origin switches and stops both deliveries, waiting at most half a second
    // for them; an own HTTP client's sends still running are cancelled, not awaited.
    void Dispose() override;

    // Completes once every origin-switch send started so far has ended (sent or failed).
    std::shared_future<void> PendingOriginSwitchTelemetry() const;
    // Waits on the service's clock, at most limit, for PendingOriginSwitchTelemetry; whether it
    // completed.
    bool WaitForOriginSwitchTelemetry(std::chrono::milliseconds limit) const;
    // Reports a switch once per distinct switch: starts its send and returns without waiting.
    void OnOriginSwitch(const OriginSwitch& change);

    const Guid& LauncherSessionId() const;

    // The identity of the analytics folder: the stored installation id (created when missing or
    // damaged) and the installer's download id; none when the id can be neither read nor stored.
    static std::optional<LauncherAnalyticsIdentity> InitializeIdentity(const std::filesystem::path& folder);

private:
    struct State;

    static void HandleSwitch(const std::shared_ptr<State>& state, const OriginSwitch& change);
    static void SendOriginSwitch(State& state, const OriginSwitch& change, std::optional<Guid> launchId);
    static void FinishSend(State& state);

    std::shared_ptr<State> state_;
    std::unique_ptr<LauncherAnalyticsDelivery> analytics_;
    std::unique_ptr<LauncherAnalyticsDelivery> journey_;
    std::atomic<bool> started_{false};
    std::atomic<bool> disposed_{false};
    std::optional<Signal<const OriginSwitch&>::Connection> connection_;
};

}  // namespace QuendaLauncher
