#pragma once
// The process-wide choice between the service's primary origin and its mirror: the switch
// record, the state with its generation, expiry and state file, the watchdog of transfers to
// the primary, and the rules that name why a request failed over.

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Services/Http/Client/HttpMessages.h"
#include "QuendaLauncher/Services/Http/Client/HttpRequestPhases.h"
#include "QuendaLauncher/Services/Http/Client/Uri.h"
#include "QuendaLauncher/Utils/Signal.h"
#include "QuendaLauncher/Utils/TimerQueue.h"

namespace QuendaLauncher {

class OriginState;

// One change of origin: to "mirror" or "primary", why, and how long the failed transfer had
// been silent (or the completed request had run) before it.
struct OriginSwitch {
    std::string To;
    std::string Reason;
    std::int64_t WaitedMs = 0;

    friend bool operator==(const OriginSwitch&, const OriginSwitch&) = default;
    // "OriginSwitch { To = mirror, Reason = dns, WaitedMs = 1234 }"
    std::string ToString() const;
};

// The durations of the origin rules. The defaults are the service's; tests shorten them.
struct OriginTimeouts {
    std::chrono::milliseconds Silence{8000};
    std::chrono::milliseconds Connect{10000};
    std::chrono::milliseconds AfterSwitch{250};
    std::chrono::milliseconds MirrorDuration{std::chrono::hours(2)};
};

// The primary domain P and the mirror domain M; the origin hosts are P, "download." + P,
// M and "download." + M. A domain may name its https port ("host:8443"); without one it is
// served on https's own port 443.
struct OriginDomains {
    std::string Primary;
    std::string Mirror;
    static OriginDomains Configured();
};

// A domain setting taken apart: its lower-case host and its https port.
struct OriginAuthority {
    std::string Host;
    int Port = 443;

    // "host" or "host:port" with a port of 1 to 65535; any other text after the last colon
    // stays part of the host, which then matches no URL.
    static OriginAuthority Parse(std::string_view domain);
};

class TarneskOrigin {
public:
    static constexpr std::chrono::seconds SilenceTimeout{8};
    static constexpr std::chrono::seconds ConnectTimeout{10};
    static constexpr std::chrono::hours MirrorDuration{2};
    static constexpr std::chrono::milliseconds AfterSwitchTimeout{250};

    class Transfer;

    // Whether a failure points at the network path: the HTTP stack's input/output failures,
    // and request failures without a status of the unspecified, name-resolution, connection,
    // secure-connection or response-ended kind.
    static bool IsConnectFailure(const std::exception_ptr& failure);
    // "dns", "tls" or "connect".
    static std::string GetConnectFailureStage(const std::exception_ptr& failure);
    // Whether the failure is a cancellation.
    static bool IsCancellation(const std::exception_ptr& failure);
};

// One watchdog for one primary attempt or one primary body read: when nothing happens for
// the silence time-out (0.25 s once the process has switched) its token is cancelled.
class TarneskOrigin::Transfer : public std::enable_shared_from_this<Transfer> {
public:
    static std::shared_ptr<Transfer> Create(OriginState& owner);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    void Arm();
    void Disarm();
    void Touch();
    void UploadStarted();
    void UploadCompleted();
    void ShortenAfterSwitch();

    void SetConnected(bool connected);
    void SetReceivingBody(bool receiving);
    void SetConnectedProbe(std::function<bool()> probe);
    // The sink of the phases of a request sent under this watchdog: request headers going out
    // mark it connected, response headers touch it, a redirect makes it unconnected again.
    // It holds the transfer weakly.
    HttpPhaseSink PhaseSink();

    std::chrono::steady_clock::time_point LastActivity() const;
    // "stall" while a body is read, "silence" once request headers went out, else "connect".
    std::string GetTransferFailureStage() const;

    std::stop_token Token() const { return cancellation_.get_token(); }
    bool IsCancelled() const { return cancellation_.stop_requested(); }

    void Dispose();

private:
    explicit Transfer(OriginState& owner);
    void StartTimerLocked(std::chrono::steady_clock::duration due);
    void StopTimerLocked();
    void OnWatchdogElapsed();

    OriginState& owner_;
    mutable std::mutex mutex_;
    std::stop_source cancellation_;
    std::function<bool()> connectedProbe_;
    std::chrono::steady_clock::time_point lastActivity_;
    std::optional<TimerQueue::Id> timer_;
    bool connected_ = false;
    bool receivingBody_ = false;
    bool uploading_ = false;
    bool afterSwitch_ = false;
    bool armed_ = false;
    bool disposed_ = false;
    bool registered_ = false;
};

// The process's origin state, owned by the composition root and handed to every origin
// handler. One lock guards the flags, the generation, the end of the
// mirror period, the active transfers and the state file. Switch events and request-log
// lines are delivered after that lock is released, in the order they happened, so a
// subscriber may send requests of its own.
class OriginState {
public:
    struct Settings {
        std::optional<std::filesystem::path> StateFile;
        OriginDomains Domains = OriginDomains::Configured();
        OriginTimeouts Timeouts;
    };

    // The mirror period and the transfers' watchdogs run on clock; the watchdogs are timers of
    // timers (the composition root's), which outlive the state.
    OriginState(IClock& clock, TimerQueue& timers, Settings settings);
    ~OriginState();
    OriginState(const OriginState&) = delete;
    OriginState& operator=(const OriginState&) = delete;

    // The user's local application data, "Tarnesk", "origin-state.txt".
    static std::optional<std::filesystem::path> GetStateFilePath();

    // Sink for request-log lines; none are produced while it is empty.
    void SetRequestLog(std::function<void(const std::string&)> log);
    std::function<void(const std::string&)> RequestLog() const;
    // Writes a line to the request log when one is set.
    void WriteRequestLog(const std::string& line) const;

    Signal<const OriginSwitch&> OriginSwitched;

    void PublishRestoredSwitch();
    // The switch restored from the state file at start-up, if any.
    std::optional<OriginSwitch> RestoredSwitch() const;
    bool IsMirrorActive() const;

    struct Snapshot {
        std::int64_t Generation = 0;
        bool MirrorActive = false;
    };
    Snapshot GetState();

    void SwitchToMirror(const std::string& reason, std::chrono::steady_clock::time_point activity,
                        std::int64_t generation);
    void RevertToPrimary(std::int64_t generation, std::chrono::steady_clock::time_point start);

    std::string RewriteUri(const std::string& url) const;
    std::optional<Uri> MapToPrimary(const Uri& uri) const;
    Uri MapToMirror(const Uri& uri) const;

    IClock& Clock() const { return clock_; }
    TimerQueue& Timers() const { return timers_; }
    const OriginTimeouts& Timeouts() const { return timeouts_; }
    const OriginDomains& Domains() const { return domains_; }
    const OriginAuthority& PrimaryAuthority() const { return primary_; }
    const OriginAuthority& MirrorAuthority() const { return mirror_; }

private:
    friend class TarneskOrigin::Transfer;

    void Load();
    void QueueSwitchLocked(OriginSwitch change);
    void DeliverPending();
    std::int64_t NowTicks() const;

    IClock& clock_;
    std::optional<std::filesystem::path> stateFile_;
    OriginDomains domains_;
    OriginAuthority primary_;
    OriginAuthority mirror_;
    OriginTimeouts timeouts_;
    TimerQueue& timers_;

    mutable std::mutex logMutex_;
    std::shared_ptr<const std::function<void(const std::string&)>> requestLog_;

    mutable std::mutex mutex_;
    std::set<TarneskOrigin::Transfer*> activeTransfers_;
    std::int64_t generation_ = 0;
    bool mirrorActive_ = false;
    bool published_ = false;
    bool expiredPending_ = false;
    std::int64_t mirrorUntilTicks_ = 0;
    std::optional<OriginSwitch> restoredSwitch_;
    std::deque<OriginSwitch> pending_;
    bool delivering_ = false;
};

// The switch time of an "origin-state.txt" text ("mirror", a line feed, UTC ticks), or
// nothing for text of any other form or over 128 bytes.
std::optional<std::int64_t> ParseOriginStateFile(std::string_view text);

// The 100-nanosecond ticks since 0001-01-01 UTC of a UTC time, the state file's stamp.
std::int64_t UtcTicks(std::chrono::system_clock::time_point time);

}  // namespace QuendaLauncher
