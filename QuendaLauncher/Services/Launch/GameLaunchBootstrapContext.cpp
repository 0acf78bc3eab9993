/*
 * Holds the state of one launch that the pipe threads and the launcher's other threads share,
 * guarded by mutex_. Observe records telemetry and completes the ready future once;
 * BuildReportContext joins an event with the launch's identity. AdmitProcess adds a process and
 * wakes the connections that wait in AdmitsPeer. Attach hands over the two pipe threads, which are
 * stopped and joined when the context is destroyed.
 */
#include "QuendaLauncher/Services/Launch/GameLaunchBootstrapContext.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <utility>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/Processes.h"

namespace QuendaLauncher {

namespace {

using namespace std::chrono_literals;

// Longest real wait for an admission before the clock is asked again.
constexpr auto kAdmissionSlice = 20ms;

// A future that is complete from the start, so waiting on it before Attach returns at once; the
// shared state outlives the local promise.
template <typename Value>
std::shared_future<Value> Finished(Value value) {
    std::promise<Value> promise;
    promise.set_value(std::move(value));
    return promise.get_future().share();
}

std::shared_future<void> FinishedRun() {
    std::promise<void> promise;
    promise.set_value();
    return promise.get_future().share();
}

bool IsReadyStage(std::string_view stage) {
    return std::any_of(GameLaunchBootstrapContext::ReadyStages.begin(),
                       GameLaunchBootstrapContext::ReadyStages.end(),
                       [stage](std::string_view ready) { return EqualsIgnoringAsciiCase(stage, ready); });
}

// A client value that says nothing: the launcher's own value stands in for it.
bool SaysNothing(std::string_view value) {
    // The two words are compared exactly, so "Unknown" counts as a value the client did send.
    return IsBlank(value) || value == "unknown" || value == "none";
}

}  // namespace

// get_future may be called only once on a promise, so the shared future is made here and copied
// out afterwards; this relies on readyPromise_ being declared before clientReady_.
GameLaunchBootstrapContext::GameLaunchBootstrapContext(Identity identity, IClock& clock)
    : identity_(std::move(identity)),
      clock_(clock),
      clientReady_(readyPromise_.get_future().share()),
      delivery_(Finished(false)),
      listenerRun_(FinishedRun()) {}

GameLaunchBootstrapContext::~GameLaunchBootstrapContext() {
    telemetryStop_.request_stop();
    // The jthreads ask their own serving to stop and are joined as members go.
}

// Expects that no running threads are held yet: assigning over a running jthread stops and joins
// it, here with mutex_ held, which a thread inside Observe would be waiting for.
void GameLaunchBootstrapContext::Attach(std::jthread delivery, std::shared_future<bool> deliveryResult,
                                        std::jthread listener, std::shared_future<void> listenerRun) {
    std::lock_guard lock(mutex_);
    delivery_ = std::move(deliveryResult);
    listenerRun_ = std::move(listenerRun);
    deliveryThread_ = std::move(delivery);
    listenerThread_ = std::move(listener);
}

// Returns a copy, so callers wait without holding mutex_. A copy taken before Attach stays at its
// finished false and does not follow the later delivery.
std::shared_future<bool> GameLaunchBootstrapContext::BootstrapDelivery() const {
    std::lock_guard lock(mutex_);
    return delivery_;
}

std::shared_future<void> GameLaunchBootstrapContext::TelemetryListener() const {
    std::lock_guard lock(mutex_);
    return listenerRun_;
}

bool GameLaunchBootstrapContext::IsClientReady() const {
    std::lock_guard lock(mutex_);
    return ready_;
}

std::optional<GameLaunchTelemetryLine> GameLaunchBootstrapContext::LastEvent() const {
    std::lock_guard lock(mutex_);
    return lastEvent_ ? std::optional(*lastEvent_) : std::nullopt;
}

std::optional<GameLaunchTelemetryLine> GameLaunchBootstrapContext::LastProblemEvent() const {
    std::lock_guard lock(mutex_);
    return lastProblemEvent_ ? std::optional(*lastProblemEvent_) : std::nullopt;
}

void GameLaunchBootstrapContext::Observe(const GameLaunchTelemetryLine& event) {
    // Copied before the lock is taken, to keep the locked part short; both members below may share
    // this one object.
    auto held = std::make_shared<const GameLaunchTelemetryLine>(event);
    bool becameReady = false;
    {
        std::lock_guard lock(mutex_);
        lastEvent_ = held;
        // A later harmless event replaces only lastEvent_, so the last problem stays available for
        // the exit report.
        if (event.IsProblem) {
            lastProblemEvent_ = held;
        }
        // The event name is compared as sent; only the stage ignores case.
        if (!ready_ && event.Field("event") == "stage" && IsReadyStage(event.Field("stage"))) {
            ready_ = true;
            becameReady = true;
        }
    }
    if (becameReady) {
        // Runs at most once, since ready_ changes only once under the lock; a second set_value
        // would throw. As ready_ is set first, a thread woken by ClientReady finds IsClientReady
        // true.
        readyPromise_.set_value();
    }
}

// A null event gives the launcher's fields alone. Takes mutex_ through IsClientReady, so it must
// not be called with that lock held.
TelemetryFields GameLaunchBootstrapContext::BuildReportContext(const GameLaunchTelemetryLine* event) const {
    TelemetryFields fields = event ? event->Fields : TelemetryFields{};
    const std::pair<std::string_view, const std::string*> identity[] = {
        {"launch_id", nullptr},
        {"installation_id", &identity_.InstallationId},
        {"game_release", &identity_.GameRelease},
        {"exe_sha256", &identity_.ExecutableSha256},
    };
    const std::string launchId = LaunchId();
    for (const auto& [key, value] : identity) {
        const auto found = fields.find(key);
        // The client's own value is kept when it says something: a game_release of "unknown" is
        // replaced, a real exe_sha256 stays and can be compared with
        // launcher_observed_client_sha256.
        if (found == fields.end() || SaysNothing(found->second)) {
            // The null pointer in the table marks launch_id, whose text is built on demand and has
            // no member to point to.
            fields[std::string(key)] = value ? *value : launchId;
        }
    }
    // From here on the launcher's values overwrite fields of the same name sent by the client.
    fields["launcher_launch_id"] = launchId;
    fields["launcher_installation_id"] = identity_.InstallationId;
    fields["launcher_observed_client_sha256"] = identity_.ExecutableSha256;
    fields["launcher_exe_sha256"] = identity_.LauncherExecutableSha256;
    // The event's own stage counts too, so a ready event is reported as "runtime" even if Observe
    // has not seen it yet.
    const bool runtime = IsClientReady() || (event && IsReadyStage(event->Field("stage")));
    fields["phase"] = runtime ? "runtime" : "startup";
    return fields;
}

// A process that cannot be found is still admitted, without a start time. Admitting the same id
// again replaces the earlier start time.
void GameLaunchBootstrapContext::AdmitProcess(pid_t processId) {
    std::optional<std::uint64_t> startTime;
    if (const auto entry = Platform::FindProcess(processId)) {
        startTime = entry->StartTime;
    }
    {
        std::lock_guard lock(mutex_);
        admitted_[processId] = startTime;
    }
    // Wakes the waiting connections so that they test again at once; done after unlocking, so they
    // do not wake only to block on mutex_.
    admissionChanged_.notify_all();
}

bool GameLaunchBootstrapContext::AdmitsPeer(uid_t userId, pid_t processId,
                                            std::chrono::steady_clock::time_point deadline,
                                            std::stop_token stop) const {
    // Refused at once, without the wait: no later admission could change the user, and ids of 0 or
    // below name no single process.
    if (userId != ::geteuid() || processId <= 0) {
        return false;
    }
    deadline = std::min(deadline, clock_.SteadyNow() + AdmissionWait);
    // A runner the client was started under starts the client as its own child: the peer then
    // descends from the admitted process. The chain is read while the peer is connected, so
    // every process in it still runs (or is this launcher, which adopts orphans).
    const std::vector<Platform::ProcessAncestor> ancestors =
        Platform::FindAncestors(processId, MaxAncestorDepth);
    // Read, like the ancestors, once and before locking, so the system lookups do not hold up
    // other threads; an ancestor admitted during the wait is still found in this list.
    std::optional<std::uint64_t> peerStartTime;
    if (const auto peer = Platform::FindProcess(processId)) {
        peerStartTime = peer->StartTime;
    }
    // Runs only with mutex_ held, both in the loop and inside wait_for, because it reads and
    // changes admitted_.
    const auto admitted = [&] {
        if (admitted_.contains(processId)) {
            return true;
        }
        const bool descends =
            std::any_of(ancestors.begin(), ancestors.end(), [&](const Platform::ProcessAncestor& ancestor) {
                const auto found = admitted_.find(ancestor.ProcessId);
                // Equal ids are not enough when both start times are known: an ancestor started at
                // 900 does not match an entry noted with 500. If either time is missing, the id
                // decides.
                return found != admitted_.end() &&
                       (!found->second || !ancestor.StartTime || *found->second == *ancestor.StartTime);
            });
        if (descends) {
            // Remembered as admitted itself: its later connections do not depend on the chain,
            // which breaks once a process between it and the admitted one has ended.
            admitted_[processId] = peerStartTime;
        }
        return descends;
    };
    std::unique_lock lock(mutex_);
    for (;;) {
        // Tested before the deadline, so a peer already admitted passes even when no time is left.
        if (admitted()) {
            return true;
        }
        // The clock is injected and need not follow real time, so each real wait is short and the
        // clock is then asked again; a zero slice ends the waiting.
        const auto slice = NextWaitSlice(clock_, deadline, kAdmissionSlice);
        if (slice.count() == 0 || stop.stop_requested()) {
            return false;
        }
        // The result is not needed, as the loop tests again; a stop request also ends this wait
        // early.
        admissionChanged_.wait_for(lock, stop, slice, admitted);
    }
}

void GameLaunchBootstrapContext::StopTelemetry() {
    std::lock_guard lock(mutex_);
    if (!disposed_) {
        telemetryStop_.request_stop();
    }
}

// Does not join the threads: the recorded events and futures stay readable until the context is
// destroyed.
void GameLaunchBootstrapContext::Dispose() {
    std::lock_guard lock(mutex_);
    if (disposed_) {
        return;
    }
    telemetryStop_.request_stop();
    disposed_ = true;
}

bool GameLaunchBootstrapContext::IsDisposed() const {
    std::lock_guard lock(mutex_);
    return disposed_;
}

}  // namespace QuendaLauncher
