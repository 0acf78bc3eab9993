#pragma once
// One launch of the game client as the launcher watches it: its identity, whether the client took
// its bootstrap, when it reported that it is up, its last and last failing telemetry, and which
// processes may speak on the launch's pipes (the started client and its successors).

#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Services/Launch/GameClientContract.h"
#include "QuendaLauncher/Services/Launch/GameLaunchTelemetryLine.h"
#include "QuendaLauncher/Utils/Guid.h"

namespace QuendaLauncher {

class GameLaunchBootstrapService;

class GameLaunchBootstrapContext {
public:
    // Stages that mean the client is up, compared ignoring case.
    static constexpr std::array<std::string_view, 3> ReadyStages = GameClientContract::ReadyStages;
    // How long a connection waits for its process to be admitted: the client may connect before
    // the launcher has noted its id, a successor before its predecessor's exit was seen.
    static constexpr std::chrono::seconds AdmissionWait{10};

    struct Identity {
        Guid LaunchId;
        std::string TelemetryPipeName;
        std::string InstallationId;
        std::string GameRelease;
        std::string ExecutableSha256;
        std::string LauncherExecutableSha256;
    };

    GameLaunchBootstrapContext(Identity identity, IClock& clock);
    // Stops both pipes and waits for their threads.
    ~GameLaunchBootstrapContext();
    GameLaunchBootstrapContext(const GameLaunchBootstrapContext&) = delete;
    GameLaunchBootstrapContext& operator=(const GameLaunchBootstrapContext&) = delete;

    // The launch id as 32 lower-case hexadecimal digits.
    std::string LaunchId() const { return identity_.LaunchId.ToCompactString(); }
    const Guid& LaunchGuid() const { return identity_.LaunchId; }
    const std::string& TelemetryPipeName() const { return identity_.TelemetryPipeName; }
    const std::string& InstallationId() const { return identity_.InstallationId; }
    const std::string& GameRelease() const { return identity_.GameRelease; }
    const std::string& ExecutableSha256() const { return identity_.ExecutableSha256; }
    const std::string& LauncherExecutableSha256() const { return identity_.LauncherExecutableSha256; }

    // Whether the bootstrap reached the client; false until the serving starts.
    std::shared_future<bool> BootstrapDelivery() const;
    // The listener's run; finished until it starts.
    std::shared_future<void> TelemetryListener() const;
    // Completes the first time the client reports a ready stage.
    std::shared_future<void> ClientReady() const { return clientReady_; }
    bool IsClientReady() const;

    std::optional<GameLaunchTelemetryLine> LastEvent() const;
    std::optional<GameLaunchTelemetryLine> LastProblemEvent() const;

    // Called by the listener for each accepted line.
    void Observe(const GameLaunchTelemetryLine& event);
    // The event's fields with the launch's identity filled in where the client sent none.
    TelemetryFields BuildReportContext(const GameLaunchTelemetryLine* event) const;

    // How far up from a peer its admitted ancestor is looked for.
    static constexpr std::size_t MaxAncestorDepth = 16;

    // Lets the process, and the processes it starts, speak on the launch's pipes: the started
    // client (or the runner the player starts it under, which starts the client itself), then
    // each successor. The process is remembered with its start time, so that a later process
    // that takes over its id is not admitted in its place.
    void AdmitProcess(pid_t processId);
    // Whether a peer may speak: a process of this user that is admitted or descends from an
    // admitted process, or becomes so within AdmissionWait (on the clock) or before the
    // deadline, whichever comes first.
    bool AdmitsPeer(uid_t userId, pid_t processId, std::chrono::steady_clock::time_point deadline,
                    std::stop_token stop) const;

    // Stops the telemetry listener without waiting for it.
    void StopTelemetry();
    // Stops the telemetry and marks the context disposed; only the first call acts.
    void Dispose();
    bool IsDisposed() const;

private:
    friend class GameLaunchBootstrapService;

    std::stop_token TelemetryStopToken() const { return telemetryStop_.get_token(); }
    void Attach(std::jthread delivery, std::shared_future<bool> deliveryResult, std::jthread listener,
                std::shared_future<void> listenerRun);

    const Identity identity_;
    IClock& clock_;

    mutable std::mutex mutex_;
    mutable std::condition_variable_any admissionChanged_;
    // Admitted processes with their start times (none where it could not be read).
    mutable std::map<pid_t, std::optional<std::uint64_t>> admitted_;
    std::shared_ptr<const GameLaunchTelemetryLine> lastEvent_;
    std::shared_ptr<const GameLaunchTelemetryLine> lastProblemEvent_;
    bool ready_ = false;
    bool disposed_ = false;
    std::promise<void> readyPromise_;
    std::shared_future<void> clientReady_;
    std::shared_future<bool> delivery_;
    std::shared_future<void> listenerRun_;
    std::stop_source telemetryStop_;

    // Last, so that they end (and stop using the members above) first.
    std::jthread deliveryThread_;
    std::jthread listenerThread_;
};

}  // namespace QuendaLauncher
