/*
 * Carries analytics events from a memory inbox through a queue file to an HTTP endpoint. Enqueue
 * only fills the inbox; the persist thread empties it on each tick, stamps the events with the
 * identity, adds them to pending_ and writes the file. It then signals the deliver thread, which
 * sends a batch from the front of pending_ and removes it once the answer settles it. Both threads
 * share pending_ and dirty_ under mutex_, and dirty_ means that memory is ahead of the file.
 * Events still in the inbox when a stop comes before the identity is known go to a second, held
 * file, which a later start merges into the queue.
 */
#include "QuendaLauncher/Services/Telemetry/LauncherAnalyticsDelivery.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Http/Client/HttpMessages.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/DownloadIdStore.h"
#include "QuendaLauncher/Utils/RequestDeadline.h"

namespace QuendaLauncher {
namespace {

// Consulted by IsValid only outside journey mode; journey events are judged by IsJourneyEvent
// instead.
constexpr std::array<std::string_view, 9> kAnalyticsEvents{
    "launcher_started",       "game_install_started",   "game_install_ready",
    "game_install_failed",    "game_install_cancelled", "client_launch_requested",
    "client_process_started", "client_launch_failed",   "client_exit",
};
constexpr std::array<std::string_view, 6> kOutcomes{"started",   "success", "failed",
                                                    "cancelled", "unknown", "exited"};

bool IsOutcomeText(std::string_view text) {
    return std::find(kOutcomes.begin(), kOutcomes.end(), text) != kOutcomes.end();
}

// Absent, or a text the check accepts.
bool AbsentOr(const std::optional<std::string>& value, bool (*accepts)(std::string_view)) {
    return !value || accepts(*value);
}

// Unlike the optional texts, a version must be present. Letters are refused: "1.4.0-2" passes and
// "1.4.0-beta" does not.
bool IsValidVersion(const std::optional<std::string>& version) {
    if (!version || version->empty() || version->size() > 32) {
        return false;
    }
    return std::all_of(version->begin(), version->end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; });
}

// The seconds of a Retry-After given as a number; none for a date or anything else.
std::optional<std::int64_t> RetryAfterSeconds(const HttpHeaders& headers) {
    const auto value = headers.Get("Retry-After");
    if (!value) {
        return std::nullopt;
    }
    // A date, or a number that is not whole seconds, is not taken.
    const auto seconds = ParseInt32(*value);
    if (!seconds || *seconds < 0) {
        return std::nullopt;
    }
    return *seconds;
}

// Reads up to limit bytes of the body, fewer only when it ends first.
std::string ReadBodyPrefix(HttpResponse& response, std::size_t limit, std::stop_token token) {
    std::string body;
    if (!response.Body) {
        return body;
    }
    // The buffer gets its full size first and is cut to what arrived. A single Read may return
    // less than asked for, so only a read of zero bytes counts as the end.
    body.resize(limit);
    std::size_t filled = 0;
    while (filled < limit) {
        const std::size_t read =
            response.Body->Read(std::span<char>(body.data() + filled, limit - filled), token);
        if (read == 0) {
            break;
        }
        filled += read;
    }
    body.resize(filled);
    return body;
}

}  // namespace

// The held file's name is taken from the member, since the parameter has already been moved from.
// This needs queueFile_ to be declared before heldFile_ in the class.
LauncherAnalyticsDelivery::LauncherAnalyticsDelivery(std::shared_ptr<HttpClient> client,
                                                     std::filesystem::path queueFile, std::string endpoint,
                                                     bool journey, IClock& clock, TimerQueue& timers)
    : client_(std::move(client)),
      queueFile_(std::move(queueFile)),
      heldFile_(HeldFileOf(queueFile_)),
      endpoint_(std::move(endpoint)),
      journey_(journey),
      clock_(clock),
      timers_(timers) {}

LauncherAnalyticsDelivery::~LauncherAnalyticsDelivery() {
    StopAsync();
    // The loops end promptly once stopped; join them before the state they use goes.
    if (persistThread_.joinable()) {
        persistThread_.join();
    }
    if (deliverThread_.joinable()) {
        deliverThread_.join();
    }
}

void LauncherAnalyticsDelivery::Start(IdentityTask identity) {
    std::lock_guard lock(lifecycleMutex_);
    // Starting works once, and not after a stop. StopAsync takes the same lock, so no thread can
    // be started behind a stop that has already returned.
    if (started_ || stopping_.load() != 0) {
        return;
    }
    started_ = true;
    // The future is taken before the thread runs and shared, because get_future may be called only
    // once on a promise while StopAsync may hand the result out repeatedly.
    persistTask_ = persistDone_.get_future().share();
    persistThread_ = std::jthread([this, identity = std::move(identity)] { PersistLoop(identity); });
    deliverThread_ = std::jthread([this] { DeliverLoop(stop_.get_token()); });
}

void LauncherAnalyticsDelivery::Enqueue(const LauncherAnalyticsEvent& event) {
    std::lock_guard lock(inboxMutex_);
    if (inboxClosed_) {
        return;
    }
    // A full inbox gives up its oldest event to make room, so the caller neither waits nor fails
    // while the identity is still being worked out.
    if (inbox_.size() >= InboxCapacity) {
        inbox_.pop_front();
    }
    inbox_.push_back(event);
}

std::shared_future<void> LauncherAnalyticsDelivery::StopAsync() {
    std::lock_guard lock(lifecycleMutex_);
    // The flag is set before the token fires, so the persist loop, woken from its wait, reads it
    // and makes its next pass the last.
    stopping_.exchange(1);
    {
        std::lock_guard inboxLock(inboxMutex_);
        inboxClosed_ = true;
    }
    stop_.request_stop();
    // Without a start there is no loop to wait for, so the caller gets a future that is already
    // complete.
    if (!started_) {
        std::promise<void> done;
        done.set_value();
        return done.get_future().share();
    }
    // Completes when the persist loop has ended, which is after the final write on a normal stop.
    // It says nothing about the deliver thread; the destructor joins that one.
    return persistTask_;
}

// Applied to events read back from disk, not to those coming from the inbox. The installation id
// must be set, which is why LoadHeld stamps its events before checking them.
bool LauncherAnalyticsDelivery::IsValid(const LauncherAnalyticsEvent& event) const {
    if (event.SchemaVersion != LauncherAnalyticsEvent::CurrentSchemaVersion ||
        event.Source != LauncherAnalyticsEvent::LauncherSource) {
        return false;
    }
    if (event.EventId.IsEmpty() || event.InstallationId.IsEmpty() || event.LauncherSessionId.IsEmpty()) {
        return false;
    }
    if (!IsValidVersion(event.Version)) {
        return false;
    }
    const std::int64_t now = NowSeconds();
    // Both ends of the window are allowed: an event exactly MaxEventAge old, or exactly
    // MaxClockSkew ahead of the clock, still passes.
    if (event.OccurredAt < now - MaxEventAge.count() || event.OccurredAt > now + MaxClockSkew.count()) {
        return false;
    }
    if (journey_) {
        if (!event.IsJourneyEvent()) {
            return false;
        }
        // A download id is accepted only in the form Normalize itself gives, so one that Normalize
        // would change makes the event invalid.
        if (event.DownloadId && DownloadIdStore::Normalize(*event.DownloadId) != event.DownloadId) {
            return false;
        }
    } else if (!event.Event || std::find(kAnalyticsEvents.begin(), kAnalyticsEvents.end(), *event.Event) ==
                                   kAnalyticsEvents.end()) {
        return false;
    }
    return AbsentOr(event.Operation, IsLauncherAnalyticsOperationText) &&
           AbsentOr(event.Outcome, IsOutcomeText) &&
           AbsentOr(event.FailureReason, IsLauncherAnalyticsFailureReasonText);
}

void LauncherAnalyticsDelivery::WriteFileAtomic(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    // The temporary file is created exclusively; one left by a write that was cut off would
    // otherwise block every later write.
    Platform::RemoveFile(temporary);
    WriteFileAtomically(path, text, temporary, Platform::FileAccess::Private);
}

std::int64_t LauncherAnalyticsDelivery::NowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.UtcNow().time_since_epoch()).count();
}

// loaded_ has three states: unset while loading, true once pending_ is filled, and false when
// there will be nothing to deliver. The deliver loop waits for the first value and ends on false.
void LauncherAnalyticsDelivery::SetLoaded(bool loaded) {
    {
        std::lock_guard lock(loadedMutex_);
        loaded_ = loaded;
    }
    loadedChanged_.notify_all();
}

// Runs on the persist thread: waits for the identity, loads both files, then makes a pass per tick
// until stopped. An exception that reaches the outer handler ends the loop without touching the
// files further.
void LauncherAnalyticsDelivery::PersistLoop(const IdentityTask& identityTask) {
    const std::stop_token stop = stop_.get_token();
    try {
        std::optional<LauncherAnalyticsIdentity> identity;
        if (identityTask.valid()) {
            // The identity is a real computation (a file read), not a wait on the clock; poll it
            // so that a stop before it is known does not hang.
            while (identityTask.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
                if (stop.stop_requested()) {
                    break;
                }
            }
            if (identityTask.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                try {
                    identity = identityTask.get();
                } catch (...) {
                    // An identity that could not be worked out is treated like a missing one: this
                    // run neither loads, writes nor sends.
                    identity.reset();
                }
            }
        }
        if (!identity) {
            SetLoaded(false);
            // Only a stop that came before the identity was ready holds the inbox. A task that
            // finished without an identity leaves nothing on disk.
            if (identityTask.valid() &&
                identityTask.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                // Stopped before the identity was known: what was tracked is kept for a later start.
                HoldInbox();
            }
            // This path returns early, so it must complete the promise itself; otherwise whoever
            // waits on the future from StopAsync would get a broken promise at best.
            persistDone_.set_value();
            return;
        }
        bool held = false;
        try {
            // The queue comes first, because LoadHeld compares its events with what is already in
            // pending_.
            LoadQueue();
            held = LoadHeld(*identity);
        } catch (...) {
            // The deliver loop must get an answer on failure too, or it would stay waiting until
            // the stop.
            SetLoaded(false);
            throw;
        }
        SetLoaded(true);

        auto nextTick = clock_.SteadyNow();
        for (;;) {
            // Read before the pass: a stop that comes during the pass still gets a pass after
            // it, so an event handed over just before the stop is written.
            const bool last = stopping_.load() != 0;
            HousekeepingPass(*identity);
            PersistQueue();
            if (held) {
                // Once the held events are in the queue file, they are no longer held.
                std::lock_guard lock(mutex_);
                // A clean flag here means that the queue file already contains the held events. If
                // the write failed, or the deliver loop has just removed a batch, the deletion
                // waits for a later pass.
                if (!dirty_) {
                    try {
                        Platform::RemoveFile(heldFile_);
                        held = false;
                    } catch (...) {
                        // Tried again after the next pass; a start that loads it again skips what is queued.
                    }
                }
            }
            if (last) {
                break;
            }
            // Ticks missed while a pass ran late are coalesced into one.
            nextTick = std::max(nextTick + TickInterval, clock_.SteadyNow());
            // A stop ends the wait early; the loop then makes its final pass and write.
            clock_.WaitUntil(nextTick, stop);
        }
    } catch (...) {
        // The loop ends; the delivery keeps what is on disk for the next start.
    }
    // Reached after a normal end and after an exception alike, so a caller waiting for the stop is
    // released in both cases.
    persistDone_.set_value();
}

// Puts ".held" before the extension in the same folder: "queue.json" becomes "queue.held.json".
std::filesystem::path LauncherAnalyticsDelivery::HeldFileOf(const std::filesystem::path& queueFile) {
    std::filesystem::path held = queueFile;
    held.replace_filename(queueFile.stem().string() + ".held" + queueFile.extension().string());
    return held;
}

// A missing, oversized or damaged file counts as empty. Other read errors pass to the caller;
// during loading they end the persist loop, so a file that could not be read is not overwritten
// with an empty queue.
std::vector<LauncherAnalyticsEvent> LauncherAnalyticsDelivery::ReadEventsFile(
    const std::filesystem::path& file) const {
    if (!std::filesystem::exists(file)) {
        return {};
    }
    std::string text;
    try {
        text = Platform::ReadFile(file, MaxQueueFileBytes);
    } catch (const InvalidDataError&) {
        return {};  // too large: left on disk and replaced at the first write
    }
    // A UTF-8 byte order mark is removed before the JSON is read.
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.erase(0, 3);
    }
    std::optional<std::vector<LauncherAnalyticsEvent>> stored;
    try {
        stored = AnalyticsJsonContext::ReadEvents(text);
    } catch (const InvalidDataError&) {
        return {};  // damaged: left on disk and replaced at the first write
    }
    return stored ? std::move(*stored) : std::vector<LauncherAnalyticsEvent>{};
}

// Overwrites whatever ids the event carried with those of the identity. Outside journey mode the
// download id is cleared, so it is neither stored nor sent.
LauncherAnalyticsEvent LauncherAnalyticsDelivery::Stamped(LauncherAnalyticsEvent event,
                                                          const LauncherAnalyticsIdentity& identity) const {
    event.InstallationId = identity.InstallationId;
    event.DownloadId = journey_ ? identity.DownloadId : std::nullopt;
    return event;
}

void LauncherAnalyticsDelivery::HoldInbox() {
    std::deque<LauncherAnalyticsEvent> arrived;
    {
        // The lock covers only the swap, so Enqueue does not wait for the file work below.
        std::lock_guard lock(inboxMutex_);
        arrived.swap(inbox_);
    }
    if (arrived.empty()) {
        return;
    }
    try {
        std::vector<LauncherAnalyticsEvent> held = ReadEventsFile(heldFile_);
        // Events held by earlier runs stay in front, so the trimming below drops the oldest first.
        // They are written unstamped, as no identity is known; LoadHeld adds it later.
        held.insert(held.end(), std::make_move_iterator(arrived.begin()),
                    std::make_move_iterator(arrived.end()));
        if (held.size() > InboxCapacity) {
            held.erase(held.begin(), held.end() - static_cast<std::ptrdiff_t>(InboxCapacity));
        }
        WriteFileAtomic(heldFile_, AnalyticsJsonContext::WriteEvents(held));
    } catch (...) {
        // Lost as the inbox would have been; nothing else is touched.
    }
}

// Returns whether a held file exists, not whether it yielded events, so that PersistLoop also
// deletes one that is damaged or holds nothing usable.
bool LauncherAnalyticsDelivery::LoadHeld(const LauncherAnalyticsIdentity& identity) {
    if (!std::filesystem::exists(heldFile_)) {
        return false;
    }
    std::vector<LauncherAnalyticsEvent> events;
    for (auto& event : ReadEventsFile(heldFile_)) {
        LauncherAnalyticsEvent stamped = Stamped(std::move(event), identity);
        if (IsValid(stamped)) {
            events.push_back(std::move(stamped));
        }
    }
    std::lock_guard lock(mutex_);
    std::unordered_set<std::string> queued;
    for (const auto& event : pending_) {
        queued.insert(event.EventId.ToCompactString());
    }
    for (auto& event : events) {
        // The insertion fails for an id already seen. That happens when an earlier run wrote the
        // held events to the queue file but ended before deleting the held file.
        if (queued.insert(event.EventId.ToCompactString()).second) {
            pending_.push_back(std::move(event));
        }
    }
    // Written to the queue file at the first pass, even when every held event was dropped.
    dirty_ = true;
    return true;
}

void LauncherAnalyticsDelivery::LoadQueue() {
    std::vector<LauncherAnalyticsEvent> valid;
    for (auto& event : ReadEventsFile(queueFile_)) {
        if (IsValid(event)) {
            valid.push_back(std::move(event));
        }
    }
    // Keeps the newest end of the list: with a capacity of 500, 520 valid events would give a skip
    // of 20. Dropping events here does not set dirty_, so the file keeps them until the next
    // write.
    const std::size_t skip = valid.size() > PendingCapacity ? valid.size() - PendingCapacity : 0;
    std::lock_guard lock(mutex_);
    for (auto it = valid.begin() + static_cast<std::ptrdiff_t>(skip); it != valid.end(); ++it) {
        if (!journey_) {
            it->DownloadId.reset();
        }
        pending_.push_back(std::move(*it));
    }
}

// Takes over the inbox and then enforces age and size on pending_. The two locks are taken one
// after the other, never together, so Enqueue is not held up by a file write made under mutex_.
void LauncherAnalyticsDelivery::HousekeepingPass(const LauncherAnalyticsIdentity& identity) {
    std::deque<LauncherAnalyticsEvent> arrived;
    {
        std::lock_guard lock(inboxMutex_);
        arrived.swap(inbox_);
    }
    std::lock_guard lock(mutex_);
    for (auto& event : arrived) {
        pending_.push_back(Stamped(std::move(event), identity));
        dirty_ = true;
    }
    const std::int64_t oldest = NowSeconds() - MaxEventAge.count();
    // remove_if keeps the order of the remaining events. Expired ones go before the size check, so
    // they cannot push out events that are still good.
    const auto expired =
        std::remove_if(pending_.begin(), pending_.end(),
                       [oldest](const LauncherAnalyticsEvent& e) { return e.OccurredAt < oldest; });
    if (expired != pending_.end()) {
        pending_.erase(expired, pending_.end());
        dirty_ = true;
    }
    if (pending_.size() > PendingCapacity) {
        pending_.erase(pending_.begin(), pending_.end() - static_cast<std::ptrdiff_t>(PendingCapacity));
        dirty_ = true;
    }
}

void LauncherAnalyticsDelivery::PersistQueue() {
    std::lock_guard lock(mutex_);
    // An empty queue still has to be written when dirty_ is set, or events already delivered would
    // come back from the file at the next start.
    if (!dirty_ && pending_.empty()) {
        return;
    }
    try {
        if (dirty_) {
            // Written with mutex_ held, so the file matches pending_ at the moment the flag is
            // cleared. A failed write skips the signal below, and nothing is sent from it.
            WriteFileAtomic(queueFile_, AnalyticsJsonContext::WriteEvents(pending_));
            dirty_ = false;
        }
        if (!pending_.empty()) {
            {
                std::lock_guard sendLock(sendMutex_);
                // The count is only ever 0 or 1, so passes made during a slow send leave one
                // signal, not a backlog. A signal follows each pass with events waiting, even
                // unchanged ones, which is how a failed batch gets its next try.
                if (sendCount_ != 0) {
                    return;
                }
                sendCount_ = 1;
            }
            sendChanged_.notify_all();
        }
    } catch (...) {
        // The flag stays set; the next pass writes again.
    }
}

void LauncherAnalyticsDelivery::DeliverLoop(std::stop_token stop) {
    {
        std::unique_lock lock(loadedMutex_);
        // The wait returns false when the stop comes first; loaded_ is read only after it has been
        // set.
        if (!loadedChanged_.wait(lock, stop, [this] { return loaded_.has_value(); }) || !*loaded_) {
            return;
        }
    }
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(sendMutex_);
            if (!sendChanged_.wait(lock, stop, [this] { return sendCount_ > 0; })) {
                return;
            }
            sendCount_ = 0;
        }
        std::vector<LauncherAnalyticsEvent> batch;
        {
            std::lock_guard lock(mutex_);
            // Changes not yet on disk are never sent.
            if (!dirty_) {
                const std::size_t count = std::min(BatchSize, pending_.size());
                batch.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
            }
        }
        // Either the queue is empty or a change is not yet written; the next pass of the persist
        // loop signals again.
        if (batch.empty()) {
            continue;
        }
        std::chrono::seconds backOff = MinBackOff;
        bool remove = false;
        try {
            // Runs without mutex_, so a slow server does not hold up the persist loop. remove and
            // backOff keep their defaults unless Send sets them.
            Send(batch, remove, backOff, stop);
        } catch (...) {
            // No connection, the time limit or a damaged answer: the batch stays.
        }
        if (remove) {
            std::unordered_set<std::string> sent;
            for (const auto& event : batch) {
                sent.insert(event.EventId.ToCompactString());
            }
            std::lock_guard lock(mutex_);
            // Matched by id and not by position, since a housekeeping pass may have added or
            // dropped events during the send.
            std::erase_if(pending_, [&sent](const LauncherAnalyticsEvent& e) {
                return sent.contains(e.EventId.ToCompactString());
            });
            // The next batch has to wait until the persist loop has written this removal. If the
            // program ends before that, the batch is sent again after the next start, and the
            // answer's duplicate count allows for it.
            dirty_ = true;
            continue;
        }
        // A false result ends the loop, as the wait was cut short by the stop.
        if (!clock_.WaitFor(backOff, stop)) {
            return;
        }
    }
}

void LauncherAnalyticsDelivery::Send(const std::vector<LauncherAnalyticsEvent>& batch, bool& remove,
                                     std::chrono::seconds& backOff, std::stop_token stop) {
    // The same token goes to the request and to the reading of the answer, so one time limit spans
    // both.
    RequestDeadline deadline(timers_, stop, SendTimeout);

    std::string body;
    if (journey_) {
        LauncherJourneyBatch journeyBatch;
        journeyBatch.Events.reserve(batch.size());
        for (const auto& event : batch) {
            journeyBatch.Events.push_back(LauncherJourneyEvent::FromAnalytics(event));
        }
        body = AnalyticsJsonContext::Write(journeyBatch);
    } else {
        body = AnalyticsJsonContext::Write(LauncherAnalyticsBatch{batch});
    }

    HttpRequest request = client_->JsonPost(endpoint_, std::move(body));
    const auto response = client_->Send(request, deadline.Token());

    if (response->Status == 200) {
        // Asking for one byte above the limit tells an answer that just fits from one that is too
        // long; the latter is ignored and the batch stays.
        const std::string answer = ReadBodyPrefix(*response, MaxAckBytes + 1, deadline.Token());
        if (answer.size() <= MaxAckBytes) {
            const auto ack = AnalyticsJsonContext::ReadAck(answer);
            if (ack && ack->Accepted >= 0 && ack->Duplicates >= 0 && ack->Rejected >= 0) {
                std::int64_t accounted = std::int64_t{ack->Accepted} + ack->Duplicates;
                // The counts must cover the whole batch. For 20 events with 17 accepted, 2
                // duplicates and 1 rejected, journey mode reaches 20 and removes the batch;
                // otherwise the sum is 19 and all 20 stay.
                if (journey_) {
                    accounted += ack->Rejected;
                }
                remove = accounted == static_cast<std::int64_t>(batch.size());
            }
        }
    } else if (response->Status == 400 || response->Status == 409) {
        // The batch is given up. Left in place, the same events would stay at the front of the
        // queue and be sent again ahead of the others.
        remove = true;
    }
    // Read for any status, but it matters only when the batch stays. The wait is kept between the
    // two limits, so a value of 0 still gives MinBackOff.
    if (const auto seconds = RetryAfterSeconds(response->Headers)) {
        backOff =
            std::chrono::seconds(std::clamp<std::int64_t>(*seconds, MinBackOff.count(), MaxBackOff.count()));
    }
}

}  // namespace QuendaLauncher
