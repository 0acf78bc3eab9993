#pragma once
// Analytics records: one occurrence in the launcher's life or in a player's install or launch
// attempt, its reduced journey form, the batches that carry them and the service's answer.
// Their JSON is snake_case, compact, in declaration order; the queue files hold the same form.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Utils/Guid.h"

namespace QuendaLauncher {

enum class LauncherAnalyticsEventType : std::int32_t {
    LauncherStarted = 0,
    GameInstallStarted = 1,
    GameInstallReady = 2,
    GameInstallFailed = 3,
    GameInstallCancelled = 4,
    ClientLaunchRequested = 5,
    ClientProcessStarted = 6,
    ClientLaunchFailed = 7,
    ClientExit = 8,
    GameDownloadStarted = 9,
    ExistingGameVerified = 10,
};

enum class LauncherAnalyticsOperation : std::int32_t {
    Install = 0,
    Repair = 1,
    Update = 2,
};

enum class LauncherAnalyticsFailureReason : std::int32_t {
    DiskSpace = 0,
    Runtime = 1,
    Network = 2,
    Permissions = 3,
    Cancelled = 4,
    Unknown = 5,
};

// The event name of a type ("launcher_started" …); none for a value that names no event.
std::optional<std::string_view> LauncherAnalyticsEventName(LauncherAnalyticsEventType type);
// The outcome a type always carries ("started", "success" …); none for a value that names no event.
std::optional<std::string_view> LauncherAnalyticsOutcome(LauncherAnalyticsEventType type);
// "install", "repair", "update"; none for none or a value outside the enumeration.
std::optional<std::string_view> LauncherAnalyticsOperationText(
    std::optional<LauncherAnalyticsOperation> operation);
// "disk_space", "runtime" …; none for none or a value outside the enumeration.
std::optional<std::string_view> LauncherAnalyticsFailureReasonText(
    std::optional<LauncherAnalyticsFailureReason> reason);

// Whether text is exactly one of the operation texts, or of the failure-reason texts.
bool IsLauncherAnalyticsOperationText(std::string_view text);
bool IsLauncherAnalyticsFailureReasonText(std::string_view text);

// What an "origin_switch" event says about the switch.
struct OriginSwitchProperties {
    std::optional<std::string> To;      // "primary" or "mirror"
    std::optional<std::string> Reason;  // as the origin state gives it
    std::int64_t WaitedMs = 0;
    std::optional<std::string> Process;  // always "launcher" when the launcher makes it

    friend bool operator==(const OriginSwitchProperties&, const OriginSwitchProperties&) = default;
};

// One occurrence. Fields are set once at creation; a changed event is a copy. The defaults are
// the empty values that a stored event missing a property reads as; the launcher's own events
// take SchemaVersion 1 and Source "launcher".
struct LauncherAnalyticsEvent {
    static constexpr std::int32_t CurrentSchemaVersion = 1;
    static constexpr std::string_view LauncherSource = "launcher";
    static constexpr std::string_view OriginSwitchName = "origin_switch";

    Guid EventId;
    std::int32_t SchemaVersion = 0;
    std::optional<std::string> Source;
    std::optional<std::string> Event;
    Guid InstallationId;  // stamped when the event enters a delivery
    Guid LauncherSessionId;
    std::optional<Guid> LaunchId;
    std::optional<std::string> Version;
    std::optional<std::string> DownloadId;  // stamped only by the journey delivery
    std::int64_t OccurredAt = 0;            // Unix seconds
    std::optional<std::string> Operation;
    std::optional<std::string> Outcome;
    std::optional<std::string> FailureReason;
    std::optional<std::string> Origin;  // "primary" or "mirror"
    std::optional<OriginSwitchProperties> Properties;

    // Whether the event also goes to the journey endpoint: launcher and client-process starts
    // always, the install-flow results only for the "install" operation.
    bool IsJourneyEvent() const;

    friend bool operator==(const LauncherAnalyticsEvent&, const LauncherAnalyticsEvent&) = default;
};

// The journey endpoint's reduced form of an event.
struct LauncherJourneyEvent {
    Guid EventId;
    Guid InstallationId;
    std::optional<std::string> DownloadId;
    std::optional<std::string> Event;
    std::int64_t OccurredAt = 0;
    std::optional<std::string> Version;
    std::optional<std::string> Origin;

    static LauncherJourneyEvent FromAnalytics(const LauncherAnalyticsEvent& event);

    friend bool operator==(const LauncherJourneyEvent&, const LauncherJourneyEvent&) = default;
};

struct LauncherAnalyticsBatch {
    std::vector<LauncherAnalyticsEvent> Events;
    friend bool operator==(const LauncherAnalyticsBatch&, const LauncherAnalyticsBatch&) = default;
};

struct LauncherJourneyBatch {
    std::vector<LauncherJourneyEvent> Events;
    friend bool operator==(const LauncherJourneyBatch&, const LauncherJourneyBatch&) = default;
};

// The service's answer to a batch. A missing "accepted" or "duplicates" reads as -1 so that such
// an answer never accounts for a whole batch; a missing "rejected" reads as 0.
struct LauncherAnalyticsAck {
    std::int32_t Accepted = -1;
    std::int32_t Duplicates = -1;
    std::int32_t Rejected = 0;

    friend bool operator==(const LauncherAnalyticsAck&, const LauncherAnalyticsAck&) = default;
};

// Who the delivered events come from; made once per start of the analytics service, never stored.
struct LauncherAnalyticsIdentity {
    std::optional<std::string> DownloadId;
    Guid InstallationId;

    friend bool operator==(const LauncherAnalyticsIdentity&, const LauncherAnalyticsIdentity&) = default;
};

// The one JSON component of these records. Writers give compact UTF-8 with GUIDs in lower-case
// hyphenated form. Readers match names exactly, skip unknown members, give missing members the
// empty value of their type, and fail the whole read with InvalidDataError on malformed JSON or
// a value of the wrong JSON type.
class AnalyticsJsonContext {
public:
    static std::string Write(const LauncherAnalyticsEvent& event);
    static std::string Write(const LauncherJourneyEvent& event);
    static std::string Write(const LauncherAnalyticsBatch& batch);
    static std::string Write(const LauncherJourneyBatch& batch);
    // The queue file's form: an array of events, oldest first.
    static std::string WriteEvents(std::span<const LauncherAnalyticsEvent> events);

    // A queue file's text; none when it is the JSON literal null. Null items are skipped.
    static std::optional<std::vector<LauncherAnalyticsEvent>> ReadEvents(std::string_view text);
    // An answer's body; none when it is the JSON literal null.
    static std::optional<LauncherAnalyticsAck> ReadAck(std::string_view bytes);
};

}  // namespace QuendaLauncher
