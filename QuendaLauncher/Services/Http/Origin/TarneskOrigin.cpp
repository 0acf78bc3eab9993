/*
 * Keeps a process on a primary origin or its mirror and cancels transfers that go quiet. A caller
 * takes a generation from GetState and passes it back to SwitchToMirror or RevertToPrimary, which
 * ignore it once it is out of date. A switch stamps a file that Load reads at the next start,
 * shortens the watchdogs of registered transfers and queues an event. GetState ends the mirror
 * period, and RevertToPrimary reports that end later. The state's lock may be held while a
 * Transfer's lock is taken, not the other way round, and subscribers run with neither held.
 */
#include "QuendaLauncher/Services/Http/Origin/TarneskOrigin.h"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace {

constexpr std::int64_t UnixEpochTicks = 621'355'968'000'000'000;
// Upper bound for an accepted stamp. It is so far below the 64-bit limit of about 9.22e18 that
// Load can add the default two-hour period without overflow.
constexpr std::int64_t MaxDateTimeTicks = 3'155'378'975'999'999'999;
constexpr std::int64_t TicksPerMillisecond = 10'000;
constexpr std::uintmax_t MaxStateFileBytes = 128;

std::int64_t WholeMilliseconds(std::chrono::steady_clock::duration duration) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    // A caller's time point may lie after the clock reading it is compared with; the reported wait
    // is then 0, not negative.
    return ms < 0 ? 0 : ms;
}

// Parses the state file's tick line: an optionally signed decimal with white space around.
std::optional<std::int64_t> ParseTicks(std::string_view text) {
    text = Trim(text);
    // from_chars takes a minus sign but no plus, so the plus is removed here. The second test
    // keeps "+-5" from passing as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text such as "12x", and a number too large for 64 bits comes
    // back as an error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    // An empty pattern matches at every position, so the loop below would not end.
    if (from.empty()) {
        return text;
    }
    // The search resumes after the inserted text, so a replacement that contains the pattern, such
    // as "a.b" to "m.a.b", is not replaced again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

std::optional<std::int64_t> ParseOriginStateFile(std::string_view text) {
    if (text.size() > MaxStateFileBytes) {
        return std::nullopt;
    }
    // Lines as a line reader sees them: a final line break ends the last line.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        // A CR LF pair counts as one break. Stepping over one character would put an empty line
        // into "mirror\r\n5", making three lines, and the text would be refused.
        start = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
    }
    // The first line must match exactly, without trimming, while ParseTicks trims the second.
    // "mirror\n5" and "mirror\n5\n" both give two lines; a blank line between or after them makes
    // three.
    const auto ticks = lines.size() == 2 && lines[0] == "mirror" ? ParseTicks(lines[1]) : std::nullopt;
    if (!ticks || *ticks < 0 || *ticks > MaxDateTimeTicks) {
        return std::nullopt;
    }
    return ticks;
}

// Nanoseconds divided by 100 are ticks: one second after the Unix epoch adds 10,000,000 and gives
// 621,355,968,010,000,000.
std::int64_t UtcTicks(std::chrono::system_clock::time_point time) {
    return UnixEpochTicks +
           std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() / 100;
}

std::string OriginSwitch::ToString() const {
    return fmt::format("OriginSwitch {{ To = {}, Reason = {}, WaitedMs = {} }}", To, Reason, WaitedMs);
}

OriginDomains OriginDomains::Configured() {
    return {TARNESK_ORIGIN_PRIMARY_DOMAIN, TARNESK_ORIGIN_MIRROR_DOMAIN};
}

// ---- TarneskOrigin ------------------------------------------------------------------------

bool TarneskOrigin::IsConnectFailure(const std::exception_ptr& failure) {
    // Rethrowing is the way to get at the type inside an exception_ptr, so this method and the two
    // after it need a non-null pointer.
    try {
        std::rethrow_exception(failure);
    } catch (const HttpIoError&) {
        return true;
    } catch (const HttpRequestError& error) {
        switch (error.Kind()) {
            case HttpRequestErrorKind::Unknown:
            case HttpRequestErrorKind::NameResolution:
            case HttpRequestErrorKind::Connection:
            case HttpRequestErrorKind::SecureConnection:
            case HttpRequestErrorKind::ResponseEnded:
                return true;
            default:
                return false;
        }
    } catch (const IoError&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string TarneskOrigin::GetConnectFailureStage(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const HttpRequestError& error) {
        const int socket = error.SocketError();
        // The socket code is enough by itself and is tested before the tls case: a Connection
        // failure with code 11001 is still reported as "dns".
        if (error.Kind() == HttpRequestErrorKind::NameResolution || socket == 11001 || socket == 11002 ||
            socket == 11004) {
            return "dns";
        }
        if (error.Kind() == HttpRequestErrorKind::SecureConnection) {
            return "tls";
        }
        return "connect";
    } catch (...) {
        return "connect";
    }
}

bool TarneskOrigin::IsCancellation(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CancelledError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// ---- Transfer ------------------------------------------------------------------------------

std::shared_ptr<TarneskOrigin::Transfer> TarneskOrigin::Transfer::Create(OriginState& owner) {
    // Registration waits until a shared_ptr owns the object. A switch may call ShortenAfterSwitch
    // as soon as the pointer is in the set, and the timer it starts depends on weak_from_this,
    // which is empty during construction.
    std::shared_ptr<Transfer> transfer(new Transfer(owner));
    std::lock_guard lock(owner.mutex_);
    // The set holds a raw pointer. Dispose, which the destructor also calls, erases it under this
    // same lock, so SwitchToMirror cannot meet a destroyed transfer in its loop. The state must
    // outlive its transfers.
    owner.activeTransfers_.insert(transfer.get());
    transfer->registered_ = true;
    return transfer;
}

TarneskOrigin::Transfer::Transfer(OriginState& owner)
    : owner_(owner), lastActivity_(owner.Clock().SteadyNow()) {}

TarneskOrigin::Transfer::~Transfer() {
    Dispose();
}

// The caller holds mutex_. The previous timer is cancelled first, so timer_ names the one that
// counts. The callback holds the transfer weakly: a pending timer does not keep it alive and does
// nothing once it is gone.
void TarneskOrigin::Transfer::StartTimerLocked(std::chrono::steady_clock::duration due) {
    StopTimerLocked();
    std::weak_ptr<Transfer> self = weak_from_this();
    timer_ = owner_.Timers().Schedule(due, [self] {
        if (const auto transfer = self.lock()) {
            transfer->OnWatchdogElapsed();
        }
    });
}

void TarneskOrigin::Transfer::StopTimerLocked() {
    if (timer_) {
        owner_.Timers().Cancel(*timer_);
        timer_.reset();
    }
}

void TarneskOrigin::Transfer::Arm() {
    {
        std::lock_guard lock(mutex_);
        if (disposed_) {
            return;
        }
        armed_ = true;
    }
    // Touch takes mutex_ itself and the mutex is not recursive, hence the inner block that
    // releases it first.
    Touch();
}

void TarneskOrigin::Transfer::Touch() {
    std::lock_guard lock(mutex_);
    if (disposed_) {
        return;
    }
    // The time is recorded even while disarmed or uploading, because LastActivity and
    // ShortenAfterSwitch measure the quiet time from it.
    lastActivity_ = owner_.Clock().SteadyNow();
    if (armed_ && !uploading_) {
        // Each touch grants a full new window: 8 s by default, or 250 ms once ShortenAfterSwitch
        // has run.
        StartTimerLocked(afterSwitch_ ? owner_.Timeouts().AfterSwitch : owner_.Timeouts().Silence);
    }
}

void TarneskOrigin::Transfer::Disarm() {
    std::lock_guard lock(mutex_);
    if (disposed_) {
        return;
    }
    armed_ = false;
    StopTimerLocked();
}

// A long upload brings no response activity and must not count as silence, so no timer runs during
// it. armed_ keeps its value, which lets the Touch in UploadCompleted start a fresh window.
void TarneskOrigin::Transfer::UploadStarted() {
    std::lock_guard lock(mutex_);
    if (disposed_) {
        return;
    }
    uploading_ = true;
    StopTimerLocked();
}

void TarneskOrigin::Transfer::UploadCompleted() {
    {
        std::lock_guard lock(mutex_);
        if (disposed_) {
            return;
        }
        uploading_ = false;
    }
    Touch();
}

// SwitchToMirror calls this with the state's lock held, so nothing here may call an OriginState
// method that takes that lock.
void TarneskOrigin::Transfer::ShortenAfterSwitch() {
    std::lock_guard lock(mutex_);
    if (disposed_) {
        return;
    }
    afterSwitch_ = true;
    if (armed_ && !uploading_) {
        // Time already spent in silence counts against the shorter limit: after 100 ms of quiet
        // 150 ms remain, and after 3 s the due time is negative, meaning the allowance is used up.
        const auto quiet = owner_.Clock().SteadyNow() - lastActivity_;
        StartTimerLocked(owner_.Timeouts().AfterSwitch - quiet);
    }
}

HttpPhaseSink TarneskOrigin::Transfer::PhaseSink() {
    return [transfer = weak_from_this()](HttpRequestPhase phase) {
        const auto alive = transfer.lock();
        if (!alive) {
            return;
        }
        // Sending the request headers does not touch the watchdog, so the wait for the response
        // headers belongs to the window that was already running.
        switch (phase) {
            case HttpRequestPhase::RequestHeadersStart:
                alive->SetConnected(true);
                break;
            case HttpRequestPhase::ResponseHeadersStop:
                alive->Touch();
                break;
            case HttpRequestPhase::Redirect:
                alive->SetConnected(false);
                break;
        }
    };
}

void TarneskOrigin::Transfer::SetConnected(bool connected) {
    std::lock_guard lock(mutex_);
    connected_ = connected;
}

void TarneskOrigin::Transfer::SetReceivingBody(bool receiving) {
    std::lock_guard lock(mutex_);
    receivingBody_ = receiving;
}

void TarneskOrigin::Transfer::SetConnectedProbe(std::function<bool()> probe) {
    std::lock_guard lock(mutex_);
    connectedProbe_ = std::move(probe);
}

std::chrono::steady_clock::time_point TarneskOrigin::Transfer::LastActivity() const {
    std::lock_guard lock(mutex_);
    return lastActivity_;
}

// The body flag is tested first because connected_ normally stays set while the body is read.
// Without a probe, an unconnected transfer counts as "connect".
std::string TarneskOrigin::Transfer::GetTransferFailureStage() const {
    std::function<bool()> probe;
    {
        std::lock_guard lock(mutex_);
        if (receivingBody_) {
            return "stall";
        }
        if (connected_) {
            return "silence";
        }
        probe = connectedProbe_;
    }
    // The probe is copied under the lock but called after it is released, so it may use this
    // transfer without a deadlock.
    return probe && probe() ? "silence" : "connect";
}

void TarneskOrigin::Transfer::OnWatchdogElapsed() {
    {
        std::lock_guard lock(mutex_);
        if (disposed_) {
            return;
        }
        timer_.reset();
    }
    // Stop callbacks registered on the token run inside request_stop on this thread. mutex_ is
    // released before it so that they can call Disarm, LastActivity or Dispose.
    cancellation_.request_stop();
}

void TarneskOrigin::Transfer::Dispose() {
    {
        // registered_ belongs to the state's lock, not to mutex_. The two locks are taken one
        // after the other, and both parts may run twice, as happens when the destructor follows an
        // explicit Dispose.
        std::lock_guard stateLock(owner_.mutex_);
        if (registered_) {
            owner_.activeTransfers_.erase(this);
            registered_ = false;
        }
    }
    std::lock_guard lock(mutex_);
    if (disposed_) {
        return;
    }
    // A watchdog callback that gets mutex_ after this point sees the flag and leaves the token
    // alone.
    disposed_ = true;
    StopTimerLocked();
}

// ---- OriginState ---------------------------------------------------------------------------

OriginState::OriginState(IClock& clock, TimerQueue& timers, Settings settings)
    : clock_(clock),
      stateFile_(std::move(settings.StateFile)),
      domains_(std::move(settings.Domains)),
      primary_(OriginAuthority::Parse(domains_.Primary)),
      mirror_(OriginAuthority::Parse(domains_.Mirror)),
      timeouts_(settings.Timeouts),
      timers_(timers) {
    // Load uses the clock, the path and the time-outs, so it runs after all members are
    // initialised. primary_ and mirror_ are parsed from domains_, which must therefore stay
    // declared before them.
    Load();
}

OriginState::~OriginState() = default;

// Without a usable folder the result is empty. A state built with an empty StateFile keeps its
// choice in memory and touches no disk.
std::optional<std::filesystem::path> OriginState::GetStateFilePath() {
    try {
        const auto root = Platform::LocalApplicationData();
        if (root.empty()) {
            return std::nullopt;
        }
        return root / "Tarnesk" / "origin-state.txt";
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::int64_t OriginState::NowTicks() const {
    return UtcTicks(clock_.UtcNow());
}

void OriginState::Load() {
    if (!stateFile_) {
        return;
    }
    const auto ignore = [this](std::string_view why) {
        Logger::Warning(fmt::format("Origin state file ignored ({}): {}; starting on the primary origin", why,
                                    stateFile_->string()));
    };
    try {
        std::error_code error;
        const auto size = std::filesystem::file_size(*stateFile_, error);
        if (error) {
            // A missing file is the normal case and stays silent; only one that exists but cannot
            // be measured is worth a warning.
            if (std::filesystem::exists(*stateFile_, error)) {
                ignore("unreadable");
            }
            return;
        }
        if (size > MaxStateFileBytes) {
            ignore("larger than 128 bytes");
            return;
        }
        std::string content;
        try {
            content = Platform::ReadFile(*stateFile_, MaxStateFileBytes);
        } catch (const InvalidDataError&) {
            ignore("larger than 128 bytes");  // it grew since its size was taken
            return;
        } catch (const std::exception&) {
            ignore("unreadable");
            return;
        }
        const auto ticks = ParseOriginStateFile(content);
        if (!ticks) {
            ignore("malformed");
            return;
        }
        const std::int64_t elapsed = NowTicks() - *ticks;
        // This happens when the clock was set back after the switch. Honouring such a stamp would
        // keep the mirror for longer than its period.
        if (elapsed < 0) {
            ignore("stamped in the future");
            return;
        }
        const std::int64_t duration = timeouts_.MirrorDuration.count() * TicksPerMillisecond;
        std::lock_guard lock(mutex_);
        mirrorUntilTicks_ = *ticks + duration;
        // With the default period of 72,000,000,000 ticks, a stamp 30 minutes old resumes the
        // mirror for another 90 minutes, while one 3 hours old leaves only the return to primary
        // to be reported by RevertToPrimary.
        if (elapsed < duration) {
            mirrorActive_ = true;
            // Nothing can have subscribed to OriginSwitched during construction, so the event is
            // kept here until PublishRestoredSwitch queues it.
            restoredSwitch_ = OriginSwitch{"mirror", "state_file", 0};
        } else {
            expiredPending_ = true;
        }
    } catch (const std::exception& failure) {
        ignore(BoundForMessage(failure.what()));
    }
}

void OriginState::SetRequestLog(std::function<void(const std::string&)> log) {
    auto next =
        log ? std::make_shared<const std::function<void(const std::string&)>>(std::move(log)) : nullptr;
    std::lock_guard lock(logMutex_);
    requestLog_ = std::move(next);
}

std::function<void(const std::string&)> OriginState::RequestLog() const {
    std::lock_guard lock(logMutex_);
    return requestLog_ ? *requestLog_ : std::function<void(const std::string&)>{};
}

void OriginState::WriteRequestLog(const std::string& line) const {
    std::shared_ptr<const std::function<void(const std::string&)>> log;
    {
        std::lock_guard lock(logMutex_);
        // Copying the shared pointer lets the sink run without the lock and keeps it alive if
        // SetRequestLog replaces it meanwhile. The sink may itself call SetRequestLog.
        log = requestLog_;
    }
    if (log) {
        (*log)(line);
    }
}

void OriginState::QueueSwitchLocked(OriginSwitch change) {
    pending_.push_back(std::move(change));
}

void OriginState::DeliverPending() {
    // One thread delivers at a time, in order; a subscriber that causes another change (or
    // runs requests of its own) finds the lock free and its change queued behind this one.
    std::unique_lock lock(mutex_);
    // The delivering thread looks at pending_ again under the lock before it clears the flag, so a
    // change queued by a caller that returns here is still delivered, though perhaps after that
    // caller has moved on.
    if (delivering_) {
        return;
    }
    delivering_ = true;
    while (!pending_.empty()) {
        const OriginSwitch change = std::move(pending_.front());
        pending_.pop_front();
        lock.unlock();
        try {
            WriteRequestLog(fmt::format("origin_switch to={} reason={} waited_ms={}", change.To,
                                        change.Reason, change.WaitedMs));
            OriginSwitched.Emit(change);
        } catch (const std::exception& failure) {
            Logger::Warning(std::string("Origin switch subscriber failed: ") +
                            BoundForMessage(failure.what()));
        }
        lock.lock();
    }
    delivering_ = false;
}

std::optional<OriginSwitch> OriginState::RestoredSwitch() const {
    std::lock_guard lock(mutex_);
    return restoredSwitch_;
}

// Works once, even when nothing was restored, so subscribers have to be connected before the call.
void OriginState::PublishRestoredSwitch() {
    {
        std::lock_guard lock(mutex_);
        if (published_) {
            return;
        }
        published_ = true;
        if (restoredSwitch_) {
            QueueSwitchLocked(*restoredSwitch_);
        }
    }
    DeliverPending();
}

bool OriginState::IsMirrorActive() const {
    std::lock_guard lock(mutex_);
    return mirrorActive_;
}

OriginState::Snapshot OriginState::GetState() {
    std::lock_guard lock(mutex_);
    // The period ends here and nowhere else: IsMirrorActive reads the flag without the clock, so
    // RewriteUri goes on using the mirror until GetState is called. No event is queued yet, only
    // expiredPending_ is set.
    if (mirrorActive_ && NowTicks() >= mirrorUntilTicks_) {
        mirrorActive_ = false;
        expiredPending_ = true;
        ++generation_;
    }
    return {generation_, mirrorActive_};
}

void OriginState::SwitchToMirror(const std::string& reason, std::chrono::steady_clock::time_point activity,
                                 std::int64_t generation) {
    {
        std::lock_guard lock(mutex_);
        // Of several requests that fail in one generation, the first makes the switch. If
        // generation 0 switches (now 1) and the period expires (now 2), a late failure from
        // generation 0 is ignored and cannot start a new period.
        if (mirrorActive_ || generation != generation_) {
            return;
        }
        mirrorActive_ = true;
        // A return to primary that was not yet reported is dropped, which also keeps
        // RevertToPrimary from deleting the file written below.
        expiredPending_ = false;
        ++generation_;
        const std::int64_t now = NowTicks();
        mirrorUntilTicks_ = now + timeouts_.MirrorDuration.count() * TicksPerMillisecond;
        if (stateFile_) {
            try {
                std::filesystem::create_directories(stateFile_->parent_path());
                // The file holds the time of the switch, not its end; Load adds the period itself.
                WriteFileAtomically(*stateFile_, "mirror\n" + std::to_string(now));
            } catch (const std::exception& failure) {
                // The switch stands for this process only.
                Logger::Warning(std::string("Origin state file could not be written: ") +
                                BoundForMessage(failure.what()));
            }
        }
        for (auto* transfer : activeTransfers_) {
            transfer->ShortenAfterSwitch();
        }
        QueueSwitchLocked({"mirror", reason, WholeMilliseconds(clock_.SteadyNow() - activity)});
    }
    DeliverPending();
}

void OriginState::RevertToPrimary(std::int64_t generation, std::chrono::steady_clock::time_point start) {
    {
        std::lock_guard lock(mutex_);
        // The first current-generation caller after an expiry clears the flag, removes the file
        // and queues the event; later ones find the flag clear and do nothing.
        if (mirrorActive_ || generation != generation_ || !expiredPending_) {
            return;
        }
        expiredPending_ = false;
        if (stateFile_) {
            std::error_code ignored;
            // Failure is tolerable: with the clock running forward, a file left behind is read as
            // expired again at the next start.
            std::filesystem::remove(*stateFile_, ignored);
        }
        QueueSwitchLocked({"primary", "state_expired", WholeMilliseconds(clock_.SteadyNow() - start)});
    }
    DeliverPending();
}

namespace {

// The https port a URL names, or nothing when its port is not a number in range.
std::optional<int> HttpsPort(const Uri& uri) {
    if (uri.Port.empty()) {
        return 443;
    }
    int port = 0;
    const auto* end = uri.Port.data() + uri.Port.size();
    const auto [next, error] = std::from_chars(uri.Port.data(), end, port);
    if (error != std::errc() || next != end || port < 1 || port > 65535) {
        return std::nullopt;
    }
    return port;
}

// Expects a lower-case host and compares it whole, so other subdomains do not count as origin
// hosts.
bool IsOriginHost(const std::string& host, const OriginAuthority& authority) {
    return host == authority.Host || host == "download." + authority.Host;
}

// The port text a URL on the authority carries: none for https's own port.
std::string PortText(const OriginAuthority& authority) {
    return authority.Port == 443 ? std::string() : std::to_string(authority.Port);
}

}  // namespace

OriginAuthority OriginAuthority::Parse(std::string_view domain) {
    // This is the fallback result, with the whole text as host. "Example.com:8443" replaces it
    // with "example.com" and 8443, while "example.com:99999" keeps it.
    OriginAuthority authority{ToLowerAscii(std::string(domain)), 443};
    const auto colon = domain.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == domain.size()) {
        return authority;
    }
    const std::string_view digits = domain.substr(colon + 1);
    int port = 0;
    const auto [next, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error == std::errc() && next == digits.data() + digits.size() && port >= 1 && port <= 65535) {
        authority.Host = ToLowerAscii(std::string(domain.substr(0, colon)));
        authority.Port = port;
    }
    return authority;
}

std::optional<Uri> OriginState::MapToPrimary(const Uri& uri) const {
    const auto port = HttpsPort(uri);
    if (uri.Scheme != "https" || !port || !uri.UserInfo.empty()) {
        return std::nullopt;
    }
    const std::string host = ToLowerAscii(uri.Host);
    // Host and port must belong to the same authority; the primary host on the mirror's port is no
    // origin URL unless the ports are equal.
    const bool onPrimary = *port == primary_.Port && IsOriginHost(host, primary_);
    if (!onPrimary && !(*port == mirror_.Port && IsOriginHost(host, mirror_))) {
        return std::nullopt;
    }
    Uri primary = uri;
    primary.Host = ReplaceAll(host, mirror_.Host, primary_.Host);
    // With the mirror on 8443 and the primary on 443, "download." plus the mirror host and ":8443"
    // loses its port. When the ports are equal, the URL keeps the port text it came with.
    if (!onPrimary && mirror_.Port != primary_.Port) {
        primary.Port = PortText(primary_);
    }
    return primary;
}

// Expects a URL as MapToPrimary returns it. The host replacement is case-sensitive, and a host
// without the primary domain would stay as it is but could still get the mirror's port.
Uri OriginState::MapToMirror(const Uri& uri) const {
    Uri mirror = uri;
    mirror.Host = ReplaceAll(uri.Host, primary_.Host, mirror_.Host);
    if (mirror_.Port != primary_.Port) {
        mirror.Port = PortText(mirror_);
    }
    return mirror;
}

std::string OriginState::RewriteUri(const std::string& url) const {
    if (!IsMirrorActive()) {
        return url;
    }
    const auto uri = Uri::Parse(url);
    if (!uri) {
        return url;
    }
    // Going through the primary form first lets primary and mirror URLs take one path, and a URL
    // on neither origin is returned unchanged.
    const auto primary = MapToPrimary(*uri);
    return primary ? MapToMirror(*primary).ToString() : url;
}

}  // namespace QuendaLauncher
