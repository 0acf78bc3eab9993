/*
 * Turns Track calls into events for two delivery queues, and posts each origin switch directly
 * from the thread pool. Start submits one identity lookup, gives its future to both deliveries and
 * then subscribes to switches; Track drops events before Start and after Dispose. Switch handling
 * is static and works on the shared State, so a pool job can finish without touching the service
 * object. State's mutex guards the identity, last launch id, handled switches and sends in flight,
 * and is released before a request goes out or a promise completes. Dispose waits a bounded time,
 * while the destructor also cancels the remaining sends and waits without limit.
 */
#include "QuendaLauncher/Services/Telemetry/LauncherAnalyticsService.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "QuendaLauncher/Services/Http/Client/HttpMessages.h"
#include "QuendaLauncher/Services/Http/Client/Uri.h"
#include "QuendaLauncher/Services/Http/Origin/OriginHandler.h"
#include "QuendaLauncher/Services/Telemetry/LauncherAnalyticsDelivery.h"
#include "QuendaLauncher/Utils/DownloadIdStore.h"
#include "QuendaLauncher/Utils/LauncherInstallId.h"
#include "QuendaLauncher/Utils/RequestDeadline.h"
#include "QuendaLauncher/Utils/ThreadPool.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

// What the origin-switch sends use. They run on the thread pool and may outlive a disposed
// service, so they share this state rather than the service itself.
struct LauncherAnalyticsService::State {
    State(fs::path folder, std::string version, OriginState& origin, IClock& clock, ThreadPool& pool,
          std::shared_ptr<HttpClient> client, bool ownsClient, const std::string& site)
        : Folder(std::move(folder)),
          Version(std::move(version)),
          Origin(origin),
          Clock(clock),
          Pool(pool),
          Client(std::move(client)),
          OwnsClient(ownsClient),
          EventsEndpoint(site + std::string(EventsPath)),
          JourneyEndpoint(site + std::string(JourneyPath)),
          SessionId(Guid::New()) {}

    const fs::path Folder;
    const std::string Version;
    OriginState& Origin;
    IClock& Clock;
    ThreadPool& Pool;
    const std::shared_ptr<HttpClient> Client;
    const bool OwnsClient;
    const std::string EventsEndpoint;
    const std::string JourneyEndpoint;
    const Guid SessionId;
    // Set and tested under Mutex, so once Dispose has set it, HandleSwitch can add nothing more to
    // InFlight.
    std::atomic<bool> Disposed{false};
    // Cancels the sends still running.
    std::stop_source Cancel;

    std::mutex Mutex;  // over what follows
    // Not valid until Start stores it; a send that finds it so gives up.
    LauncherAnalyticsDelivery::IdentityTask Identity;
    std::optional<Guid> LastLaunchId;
    std::vector<OriginSwitch> Handled;
    // The sends in flight, and the completion of the current group of overlapping sends: it
    // completes when the count falls back to zero, that is once every send started so far ended.
    int InFlight = 0;
    std::shared_ptr<std::promise<void>> Group;
    // Starts out completed, so waiting before the first switch returns at once.
    std::shared_future<void> Pending = Ready();

    static std::shared_future<void> Ready() {
        std::promise<void> done;
        done.set_value();
        return done.get_future().share();
    }

    // A new event with the fields every event of this instance shares.
    LauncherAnalyticsEvent NewEvent(std::string name) const {
        // Uses only constant members and the clock, so callers need not hold Mutex. The
        // installation id stays unset: a switch report fills it in itself, and queued events are
        // stamped by their delivery.
        LauncherAnalyticsEvent event;
        event.EventId = Guid::New();
        event.SchemaVersion = LauncherAnalyticsEvent::CurrentSchemaVersion;
        event.Source = std::string(LauncherAnalyticsEvent::LauncherSource);
        event.Event = std::move(name);
        event.LauncherSessionId = SessionId;
        event.Version = Version;
        // The cast drops the fraction: 12.9 seconds after the epoch is stored as 12.
        event.OccurredAt =
            std::chrono::duration_cast<std::chrono::seconds>(Clock.UtcNow().time_since_epoch()).count();
        return event;
    }
};

namespace {

// Waits on the clock until the task completes or the deadline passes; whether it completed.
bool WaitUntilReady(IClock& clock, const std::shared_future<void>& task,
                    std::chrono::steady_clock::time_point deadline) {
    // Polls in short slices because the deadline belongs to the given clock, which the future's
    // own wait knows nothing about. A zero slice ends the loop only after the task has been tested
    // once more, so a completed task counts even when the deadline has passed.
    for (;;) {
        const auto slice = NextWaitSlice(clock, deadline, std::chrono::milliseconds(20));
        if (task.wait_for(slice) == std::future_status::ready) {
            return true;
        }
        if (slice.count() == 0) {
            return false;
        }
    }
}

}  // namespace

// A send only touches the state it was given, never the service.
void LauncherAnalyticsService::SendOriginSwitch(State& state, const OriginSwitch& change,
                                                std::optional<Guid> launchId) {
    // The try spans the whole body because the pool job calls FinishSend after this method. An
    // exception getting out would skip that call, and the destructor would wait forever on
    // Pending.
    try {
        LauncherAnalyticsDelivery::IdentityTask identityTask;
        {
            std::lock_guard lock(state.Mutex);
            // Copied under the lock so that the blocking get below runs without it.
            identityTask = state.Identity;
        }
        // Happens when OnOriginSwitch is called before Start. The switch is already in Handled, so
        // it is not reported later either.
        if (!identityTask.valid()) {
            return;
        }
        // Holds up this pool thread, not the switching caller, until the identity job ends. The
        // request deadline is created afterwards, so this wait does not use up its five seconds.
        const auto identity = identityTask.get();
        if (!identity) {
            return;
        }
        LauncherAnalyticsEvent event = state.NewEvent(std::string(LauncherAnalyticsEvent::OriginSwitchName));
        event.InstallationId = identity->InstallationId;
        event.LaunchId = launchId;
        event.Origin = change.To;
        event.Properties = OriginSwitchProperties{change.To, change.Reason, change.WaitedMs, "launcher"};

        HttpRequest request = state.Client->JsonPost(
            state.EventsEndpoint, AnalyticsJsonContext::Write(LauncherAnalyticsBatch{{event}}));
        // Takes the Cancel token as well as the time limit, so that Dispose (with an own client)
        // and the destructor can cut a send short.
        RequestDeadline deadline(state.Client->Timers(), state.Cancel.get_token(),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     LauncherAnalyticsService::OriginSwitchSendTimeout));
        std::optional<Uri> sent;
        int status = 0;
        {
            // Only the headers are wanted; the answer's body is never read.
            const auto response = state.Client->Send(request, deadline.Token());
            status = response->Status;
            // Where the request went in the end: the origin handler may have moved it to the mirror.
            sent = Uri::Parse(response->RequestUrl);
        }
        // Without a usable final address, the host is taken from where the origin state would send
        // the endpoint now.
        if (!sent || sent->Host.empty()) {
            sent = Uri::Parse(state.Origin.RewriteUri(state.EventsEndpoint));
        }
        const auto endpoint = Uri::Parse(state.EventsEndpoint);
        // Logged for whatever status Send returns, error statuses included; a send that throws
        // leaves no line.
        state.Origin.WriteRequestLog(
            "origin_switch_telemetry host=" + (sent ? sent->Host : std::string()) +
            " path=" + (endpoint ? endpoint->Path : std::string(LauncherAnalyticsService::EventsPath)) +
            " status=" + std::to_string(status) + " to=" + change.To + " reason=" + change.Reason);
    } catch (...) {
        // Reported once, at once, or not at all: never queued, never repeated.
    }
}

// Takes back one count made by HandleSwitch. With two overlapping sends, the first to end lowers
// InFlight from 2 to 1 and completes nothing; the second reaches 0 and takes the promise. The
// promise is completed after the lock is released, so woken waiters can take Mutex at once, and a
// switch arriving in between opens a new group.
void LauncherAnalyticsService::FinishSend(State& state) {
    std::shared_ptr<std::promise<void>> group;
    {
        std::lock_guard lock(state.Mutex);
        if (--state.InFlight == 0) {
            group = std::move(state.Group);
        }
    }
    if (group) {
        group->set_value();
    }
}

void LauncherAnalyticsService::HandleSwitch(const std::shared_ptr<State>& state, const OriginSwitch& change) {
    std::optional<Guid> launchId;
    {
        std::lock_guard lock(state->Mutex);
        // The test and the push_back share one lock, so two threads reporting the same switch
        // cannot both pass.
        if (state->Disposed ||
            std::find(state->Handled.begin(), state->Handled.end(), change) != state->Handled.end()) {
            return;
        }
        state->Handled.push_back(change);
        // Taken now because a later Track may replace it while the send still waits in the pool.
        launchId = state->LastLaunchId;
        // Only the step from 0 to 1 opens a group; a send that finds another in flight joins that
        // group and its future.
        if (state->InFlight++ == 0) {
            state->Group = std::make_shared<std::promise<void>>();
            state->Pending = state->Group->get_future().share();
        }
    }
    // The switching request waits for nothing: the send runs on the pool.
    try {
        // The job holds its own reference to State, which keeps it alive even after the service is
        // gone.
        state->Pool.Submit([state, change, launchId] {
            SendOriginSwitch(*state, change, launchId);
            FinishSend(*state);
        });
    } catch (...) {
        // No job was accepted to lower the count, so it is lowered here; otherwise Pending would
        // never complete.
        FinishSend(*state);
    }
}

LauncherAnalyticsService::LauncherAnalyticsService(fs::path folder, std::string launcherVersion,
                                                   std::shared_ptr<HttpClient> client, OriginState& origin,
                                                   IClock& clock, ThreadPool& pool, TimerQueue& timers,
                                                   LauncherAnalyticsServiceOptions options) {
    // Must be read before client is filled in below, after which it would be false in both cases.
    const bool ownsClient = client == nullptr;
    if (ownsClient) {
        client = CreateOriginHttpClient(origin, std::move(options.InnerHandler), timers);
        client->Timeout = ClientTimeout;
    }
    state_ = std::make_shared<State>(std::move(folder), std::move(launcherVersion), origin, clock, pool,
                                     std::move(client), ownsClient, options.Site);
    // The client comes from State because the parameter has been moved from. Each delivery has a
    // queue file of its own, and the bool selects the journey rules.
    analytics_ = std::make_unique<LauncherAnalyticsDelivery>(state_->Client, state_->Folder / "queue.json",
                                                             state_->EventsEndpoint, false, clock, timers);
    journey_ = std::make_unique<LauncherAnalyticsDelivery>(
        state_->Client, state_->Folder / "journey-queue.json", state_->JourneyEndpoint, true, clock, timers);
}

// Dispose comes first: with Disposed set no send can be added, so the future waited for is the
// last one. The cancel is needed here as well, because Dispose leaves the sends of a client it was
// given running.
LauncherAnalyticsService::~LauncherAnalyticsService() {
    Dispose();
    state_->Cancel.request_stop();
    PendingOriginSwitchTelemetry().wait();
}

void LauncherAnalyticsService::Start() {
    // The exchange lets one call through. A Start after Dispose does nothing.
    if (started_.exchange(true) || disposed_) {
        return;
    }
    LauncherAnalyticsDelivery::IdentityTask identity =
        state_->Pool.Submit([folder = state_->Folder] { return InitializeIdentity(folder); }).share();
    {
        std::lock_guard lock(state_->Mutex);
        // Stored before the subscription below, so a switch arriving through it finds a valid
        // future.
        state_->Identity = identity;
    }
    analytics_->Start(identity);
    journey_->Start(identity);
    // The weak pointer keeps the subscription from prolonging State's life; once State is gone the
    // handler does nothing.
    connection_ = state_->Origin.OriginSwitched.Connect(
        [weak = std::weak_ptr<State>(state_)](const OriginSwitch& change) {
            if (const auto state = weak.lock()) {
                HandleSwitch(state, change);
            }
        });
    state_->Origin.PublishRestoredSwitch();
    // The publication reaches only the first subscriber of the process; the handled set keeps
    // this from reporting it twice.
    if (const auto restored = state_->Origin.RestoredSwitch()) {
        HandleSwitch(state_, *restored);
    }
    Track(LauncherAnalyticsEventType::LauncherStarted, std::nullopt, std::nullopt, std::nullopt);
}

void LauncherAnalyticsService::Track(LauncherAnalyticsEventType type, std::optional<Guid> launchId,
                                     std::optional<LauncherAnalyticsOperation> operation,
                                     std::optional<LauncherAnalyticsFailureReason> reason) {
    if (!started_ || disposed_) {
        return;
    }
    const auto name = LauncherAnalyticsEventName(type);
    if (!name) {
        return;
    }
    if (launchId) {
        // Changed only when an id is given, so later events without a launch leave the previous id
        // in place for switch reports.
        std::lock_guard lock(state_->Mutex);
        state_->LastLaunchId = launchId;
    }
    LauncherAnalyticsEvent event = state_->NewEvent(std::string(*name));
    event.LaunchId = launchId;
    event.Origin = state_->Origin.IsMirrorActive() ? "mirror" : "primary";
    if (const auto text = LauncherAnalyticsOperationText(operation)) {
        event.Operation = std::string(*text);
    }
    if (const auto text = LauncherAnalyticsFailureReasonText(reason)) {
        event.FailureReason = std::string(*text);
    }
    if (const auto outcome = LauncherAnalyticsOutcome(type)) {
        event.Outcome = std::string(*outcome);
    }
    // Comes before the early returns below, which concern only the analytics queue: a started
    // download is not queued there, and a verified existing game is queued there under another
    // name while the journey keeps the original.
    if (event.IsJourneyEvent()) {
        journey_->Enqueue(event);
    }
    if (type == LauncherAnalyticsEventType::GameDownloadStarted) {
        return;
    }
    if (type == LauncherAnalyticsEventType::ExistingGameVerified) {
        // The analytics endpoint knows it as a ready install, under the same event id.
        LauncherAnalyticsEvent ready = event;
        ready.Event = std::string(*LauncherAnalyticsEventName(LauncherAnalyticsEventType::GameInstallReady));
        analytics_->Enqueue(ready);
        return;
    }
    analytics_->Enqueue(event);
}

void LauncherAnalyticsService::Dispose() {
    if (disposed_.exchange(true)) {
        return;
    }
    {
        std::lock_guard lock(state_->Mutex);
        state_->Disposed = true;
    }
    if (connection_) {
        state_->Origin.OriginSwitched.Disconnect(*connection_);
    }
    // Both stops are requested before either wait, so they run side by side against one deadline.
    // If analytics needs 300 ms of the 500, the journey has 200 left; if analytics misses the
    // deadline, the journey is not waited for.
    const auto analyticsStopped = analytics_->StopAsync();
    const auto journeyStopped = journey_->StopAsync();
    const auto deadline = state_->Clock.SteadyNow() + StopWait;
    if (WaitUntilReady(state_->Clock, analyticsStopped, deadline)) {
        WaitUntilReady(state_->Clock, journeyStopped, deadline);
    }
    if (state_->OwnsClient) {
        // Releasing the own client ends what it still carries.
        state_->Cancel.request_stop();
    }
}

std::shared_future<void> LauncherAnalyticsService::PendingOriginSwitchTelemetry() const {
    // The copy stays tied to its group: sends that join while the group runs delay it, a group
    // opened later does not.
    std::lock_guard lock(state_->Mutex);
    return state_->Pending;
}

bool LauncherAnalyticsService::WaitForOriginSwitchTelemetry(std::chrono::milliseconds limit) const {
    return WaitUntilReady(state_->Clock, PendingOriginSwitchTelemetry(), state_->Clock.SteadyNow() + limit);
}

void LauncherAnalyticsService::OnOriginSwitch(const OriginSwitch& change) {
    HandleSwitch(state_, change);
}

const Guid& LauncherAnalyticsService::LauncherSessionId() const {
    return state_->SessionId;
}

std::optional<LauncherAnalyticsIdentity> LauncherAnalyticsService::InitializeIdentity(
    const fs::path& folder) {
    try {
        const auto id = LauncherInstallId::ReadOrCreateStored(folder);
        const auto installationId = id ? Guid::Parse(*id) : std::nullopt;
        // Also covers a stored id that does not parse as a Guid.
        if (!installationId) {
            return std::nullopt;
        }
        return LauncherAnalyticsIdentity{DownloadIdStore::TryRead(folder), *installationId};
    } catch (...) {
        // A failure becomes an empty identity, so get on the shared future does not throw at those
        // waiting for it.
        return std::nullopt;
    }
}

}  // namespace QuendaLauncher
