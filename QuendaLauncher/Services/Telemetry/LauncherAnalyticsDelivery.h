#pragma once
// At-least-once delivery of analytics events to one endpoint of the service: events are kept in
// memory, written to a queue file before they are sent, posted in batches of at most 20 and
// removed only once the service accounted for the whole batch (or refused it outright). Every
// failure is absorbed; unsent events stay queued for a later attempt or a later start.
//
// Threads: Enqueue runs on the caller's thread (any, the UI thread included) and never blocks.
// Start starts two threads of the delivery's own: the housekeeping loop (waits for the identity,
// loads the queue file, then every 100 ms on the clock moves the inbox into the pending list,
// prunes it and writes the queue file; a stop before the identity is known writes the inbox to the
// held file instead) and the delivery loop (waits for the housekeeping loop to
// signal a written, non-empty list, then posts one batch). They share the pending list under one
// lock that is never held across an HTTP exchange. StopAsync may run on any thread; the
// destructor stops both loops and waits for them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "QuendaLauncher/Models/LauncherAnalyticsEvent.h"

namespace QuendaLauncher {

class HttpClient;
class IClock;
class TimerQueue;

class LauncherAnalyticsDelivery {
public:
    static constexpr std::size_t InboxCapacity = 256;
    static constexpr std::size_t PendingCapacity = 256;
    static constexpr std::size_t BatchSize = 20;
    static constexpr std::uintmax_t MaxQueueFileBytes = 262'144;
    static constexpr std::size_t MaxAckBytes = 4'096;
    static constexpr std::chrono::seconds MaxEventAge{2'592'000};
    static constexpr std::chrono::seconds MaxClockSkew{300};
    static constexpr std::chrono::milliseconds TickInterval{100};
    static constexpr std::chrono::seconds SendTimeout{5};
    static constexpr std::chrono::seconds MinBackOff{60};
    static constexpr std::chrono::seconds MaxBackOff{3'600};

    // The identity of this start, or none when it could not be established.
    using IdentityTask = std::shared_future<std::optional<LauncherAnalyticsIdentity>>;

    // journey selects the journey endpoint's rules: its validity rule, batch record,
    // acknowledgement arithmetic and download-id stamping. Every wait, tick and "now" runs on
    // clock, and a send's time-out on timers (on the same clock), which outlive the delivery.
    // Starts nothing and touches no file.
    LauncherAnalyticsDelivery(std::shared_ptr<HttpClient> client, std::filesystem::path queueFile,
                              std::string endpoint, bool journey, IClock& clock, TimerQueue& timers);
    ~LauncherAnalyticsDelivery();
    LauncherAnalyticsDelivery(const LauncherAnalyticsDelivery&) = delete;
    LauncherAnalyticsDelivery& operator=(const LauncherAnalyticsDelivery&) = delete;

    // Starts the housekeeping and delivery loops; once per instance (later calls do nothing).
    void Start(IdentityTask identity);
    // Hands an event over (a copy is kept). A full inbox drops its oldest event; after StopAsync
    // the event is lost.
    void Enqueue(const LauncherAnalyticsEvent& event);
    // Closes the inbox and stops both loops; the result completes once the housekeeping loop
    // has made its last pass and write (at once when Start was never called).
    std::shared_future<void> StopAsync();

    // The validity rules of a stored or sent event for this delivery's kind.
    bool IsValid(const LauncherAnalyticsEvent& event) const;

    bool IsJourney() const { return journey_; }

    // Writes text to <path>.tmp, flushes it to the disk and renames it over path. Throws on failure.
    static void WriteFileAtomic(const std::filesystem::path& path, std::string_view text);

    // Where a stop that came before the identity was known leaves the events of the inbox, not yet
    // stamped with an identity: beside the queue file, "<queue name>.held.json". A later start
    // stamps them with its identity and takes them into its queue.
    static std::filesystem::path HeldFileOf(const std::filesystem::path& queueFile);

private:
    void PersistLoop(const IdentityTask& identity);
    void DeliverLoop(std::stop_token stop);
    void SetLoaded(bool loaded);
    void LoadQueue();
    // The inbox of a stop before the identity was known, added to what an earlier such stop held.
    void HoldInbox();
    // Stamps the held events with the identity and adds those not pending yet; true when the file
    // was there.
    bool LoadHeld(const LauncherAnalyticsIdentity& identity);
    std::vector<LauncherAnalyticsEvent> ReadEventsFile(const std::filesystem::path& file) const;
    LauncherAnalyticsEvent Stamped(LauncherAnalyticsEvent event,
                                   const LauncherAnalyticsIdentity& identity) const;
    void HousekeepingPass(const LauncherAnalyticsIdentity& identity);
    void PersistQueue();
    // Posts one batch; sets remove when the batch is accounted for or refused outright, and
    // backOff from a Retry-After.
    void Send(const std::vector<LauncherAnalyticsEvent>& batch, bool& remove, std::chrono::seconds& backOff,
              std::stop_token stop);
    std::int64_t NowSeconds() const;

    std::shared_ptr<HttpClient> client_;
    std::filesystem::path queueFile_;
    std::filesystem::path heldFile_;
    std::string endpoint_;
    bool journey_;
    IClock& clock_;
    TimerQueue& timers_;

    std::mutex inboxMutex_;
    std::deque<LauncherAnalyticsEvent> inbox_;
    bool inboxClosed_ = false;

    std::mutex mutex_;  // over pending_ and dirty_
    std::vector<LauncherAnalyticsEvent> pending_;
    bool dirty_ = false;

    // The send signal: a gate that holds at most one release.
    std::mutex sendMutex_;
    std::condition_variable_any sendChanged_;
    int sendCount_ = 0;
    std::mutex lifecycleMutex_;  // over Start and StopAsync
    bool started_ = false;
    std::stop_source stop_;
    std::atomic<std::int32_t> stopping_{0};

    std::mutex loadedMutex_;
    std::condition_variable_any loadedChanged_;
    std::optional<bool> loaded_;

    std::promise<void> persistDone_;
    std::shared_future<void> persistTask_;
    std::jthread persistThread_;
    std::jthread deliverThread_;
};

}  // namespace QuendaLauncher
