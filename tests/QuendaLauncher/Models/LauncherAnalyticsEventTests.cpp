/*
 * Pins the JSON that analytics events are sent and queued as, and how stored events and the
 * server's acknowledgements are read back. One event has two written forms: the full analytics
 * form, and a smaller journey form made from it by FromAnalytics. A member without a value is
 * either written as null or left out, depending on the member and the form, so the tests compare
 * exact text. Reading accepts missing and unknown members but throws InvalidDataError for a wrong
 * shape.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Models/LauncherAnalyticsEvent.h"

namespace QuendaLauncher {
namespace {

// For literals known to be valid GUIDs: the parse result is dereferenced without a check.
Guid Id(std::string_view text) {
    return *Guid::Parse(text);
}

// The ids differ in their first and last digits, so swapped members show up in a comparison. They
// are in lower case, the form the writer produces.
const std::string kEventId = "0a1b2c3d-0000-4000-8000-00000000000a";
const std::string kInstallId = "1a1b2c3d-0000-4000-8000-00000000000b";
const std::string kSessionId = "2a1b2c3d-0000-4000-8000-00000000000c";
const std::string kLaunchId = "3a1b2c3d-0000-4000-8000-00000000000d";

// A successful install with LaunchId, DownloadId, FailureReason and Properties left unset. Tests
// change their own copy, and several expected texts depend on these values.
LauncherAnalyticsEvent Sample() {
    LauncherAnalyticsEvent event;
    event.EventId = Id(kEventId);
    event.SchemaVersion = 1;
    event.Source = "launcher";
    event.Event = "game_install_ready";
    event.InstallationId = Id(kInstallId);
    event.LauncherSessionId = Id(kSessionId);
    event.Version = "1.4.2";
    event.OccurredAt = 1767225600;
    event.Operation = "install";
    event.Outcome = "success";
    event.Origin = "primary";
    return event;
}

TEST(LauncherAnalyticsEvent, TypesNameTheirEventAndOutcome) {
    struct Case {
        // Kept as an int so that the table can also hold numbers outside the enumeration, such as
        // 11 and -1; those must give no name and no outcome.
        int Type;
        std::optional<std::string_view> Name;
        std::optional<std::string_view> Outcome;
    };
    const std::vector<Case> cases{
        {0, "launcher_started", "started"},
        {2, "game_install_ready", "success"},
        {3, "game_install_failed", "failed"},
        {4, "game_install_cancelled", "cancelled"},
        {8, "client_exit", "exited"},
        {9, "game_download_started", "started"},
        {10, "existing_game_verified", "success"},
        {11, std::nullopt, std::nullopt},
        {-1, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto type = static_cast<LauncherAnalyticsEventType>(c.Type);
        EXPECT_EQ(LauncherAnalyticsEventName(type), c.Name) << c.Type;
        EXPECT_EQ(LauncherAnalyticsOutcome(type), c.Outcome) << c.Type;
    }
    EXPECT_EQ(LauncherAnalyticsOperationText(LauncherAnalyticsOperation::Update), "update");
    // A number without a text and a missing operation both give an empty optional, not a
    // substitute such as "unknown"; that word belongs to a failure reason of its own.
    EXPECT_EQ(LauncherAnalyticsOperationText(static_cast<LauncherAnalyticsOperation>(3)), std::nullopt);
    EXPECT_EQ(LauncherAnalyticsOperationText(std::nullopt), std::nullopt);
    EXPECT_EQ(LauncherAnalyticsFailureReasonText(LauncherAnalyticsFailureReason::DiskSpace), "disk_space");
    EXPECT_EQ(LauncherAnalyticsFailureReasonText(LauncherAnalyticsFailureReason::Unknown), "unknown");
    EXPECT_EQ(LauncherAnalyticsFailureReasonText(static_cast<LauncherAnalyticsFailureReason>(6)),
              std::nullopt);
}

TEST(LauncherAnalyticsEvent, JourneyEventsDependOnNameAndInstallOperation) {
    struct Case {
        std::optional<std::string> Event;
        std::optional<std::string> Operation;
        bool Journey;
    };
    // The operation matters for game_install_ready alone among these names: it counts with exactly
    // "install", while "Install", "repair" and no operation do not. client_process_started counts
    // even with "repair", and game_install_started does not count even with "install".
    const std::vector<Case> cases{
        {"launcher_started", std::nullopt, true},   {"client_process_started", "repair", true},
        {"game_install_ready", "install", true},    {"game_install_ready", "repair", false},
        {"game_install_ready", "update", false},    {"game_install_ready", std::nullopt, false},
        {"game_install_ready", "Install", false},   {"existing_game_verified", "install", true},
        {"game_download_started", "install", true}, {"game_install_started", "install", false},
        {"client_exit", std::nullopt, false},       {std::nullopt, "install", false},
    };
    for (const auto& c : cases) {
        LauncherAnalyticsEvent event = Sample();
        event.Event = c.Event;
        event.Operation = c.Operation;
        EXPECT_EQ(event.IsJourneyEvent(), c.Journey)
            << c.Event.value_or("(none)") << " " << c.Operation.value_or("(none)");
    }
}

TEST(LauncherAnalyticsEvent, WrittenInOrderWithNullsAndOmissions) {
    LauncherAnalyticsEvent event = Sample();
    // No launch id, download id or failure reason: null, omitted, null.
    EXPECT_EQ(AnalyticsJsonContext::Write(event),
              R"({"event_id":")" + kEventId +
                  R"(","schema_version":1,"source":"launcher",)"
                  R"("event":"game_install_ready","installation_id":")" +
                  kInstallId + R"(","launcher_session_id":")" + kSessionId +
                  R"(","launch_id":null,"version":"1.4.2","occurred_at":1767225600,)"
                  R"("operation":"install","outcome":"success","failure_reason":null,"origin":"primary"})");

    // Its journey form always has "download_id", null when there is none.
    EXPECT_EQ(AnalyticsJsonContext::Write(LauncherJourneyBatch{{LauncherJourneyEvent::FromAnalytics(event)}}),
              R"({"events":[{"event_id":")" + kEventId + R"(","installation_id":")" + kInstallId +
                  R"(","download_id":null,"event":"game_install_ready","occurred_at":1767225600,)"
                  R"("version":"1.4.2","origin":"primary"}]})");

    // With a download id present, the member appears between version and occurred_at. Clearing the
    // origin removes its member, so the text ends at failure_reason, whereas the cleared version
    // stays as null.
    event.LaunchId = Id(kLaunchId);
    event.DownloadId = "0123456789abcdef0123456789abcdef";
    event.Origin.reset();
    event.Version.reset();
    const std::string written = AnalyticsJsonContext::Write(event);
    EXPECT_THAT(written,
                testing::HasSubstr(R"("launch_id":")" + kLaunchId +
                                   R"(","version":null,)"
                                   R"("download_id":"0123456789abcdef0123456789abcdef","occurred_at")"));
    EXPECT_THAT(written, testing::EndsWith(R"("failure_reason":null})"));
    // The journey form follows the same rule: no origin member, but a null version at the end.
    EXPECT_THAT(AnalyticsJsonContext::Write(LauncherJourneyEvent::FromAnalytics(event)),
                testing::EndsWith(R"("version":null})"));
}

TEST(LauncherAnalyticsEvent, OriginSwitchPropertiesAreWrittenWhole) {
    LauncherAnalyticsEvent event = Sample();
    event.Event = "origin_switch";
    event.Outcome.reset();
    event.Operation.reset();
    event.Origin = "mirror";
    // The missing reason is written as null inside the properties. The properties member itself is
    // left out when unset, which is why the sample's text above ends at the origin.
    event.Properties = OriginSwitchProperties{"mirror", std::nullopt, 2500, "launcher"};
    const std::string batch = AnalyticsJsonContext::Write(LauncherAnalyticsBatch{{event}});
    EXPECT_THAT(batch, testing::StartsWith(R"({"events":[{"event_id":")"));
    EXPECT_THAT(
        batch, testing::EndsWith(
                   R"("operation":null,"outcome":null,"failure_reason":null,"origin":"mirror",)"
                   R"("properties":{"to":"mirror","reason":null,"waited_ms":2500,"process":"launcher"}}]})"));
}

TEST(LauncherAnalyticsEvent, QueueTextReadsBackAsTheSameEvents) {
    LauncherAnalyticsEvent full = Sample();
    full.LaunchId = Id(kLaunchId);
    full.DownloadId = "0123456789abcdef0123456789abcdef";
    full.FailureReason = "disk_space";
    full.Properties = OriginSwitchProperties{"primary", "recovered", -1, "launcher"};
    // Has nothing but an id and a time, so the round trip also covers members that were written as
    // null or omitted; both must come back as empty.
    LauncherAnalyticsEvent sparse;
    sparse.EventId = Id(kEventId);
    // Negative numbers must survive too; the reader does not clamp them.
    sparse.OccurredAt = -5;
    const std::vector<LauncherAnalyticsEvent> events{full, sparse, Sample()};
    EXPECT_EQ(AnalyticsJsonContext::ReadEvents(AnalyticsJsonContext::WriteEvents(events)), events);
    EXPECT_EQ(AnalyticsJsonContext::WriteEvents({}), "[]");
}

TEST(LauncherAnalyticsEvent, StoredEventsReadTolerantly) {
    // Missing members take empty values, unknown members are skipped, order is free, GUIDs of
    // either case are read.
    const auto read = AnalyticsJsonContext::ReadEvents(
        R"([{"occurred_at":7,"extra":{"a":[1,2]},"event_id":"0A1B2C3D-0000-4000-8000-00000000000A","Source":"x"},null])");
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    LauncherAnalyticsEvent expected;
    expected.EventId = Id(kEventId);
    expected.OccurredAt = 7;
    EXPECT_EQ(read->front(), expected);
    EXPECT_EQ(read->front().SchemaVersion, 0);
    EXPECT_FALSE(read->front().Source);

    // The literal null gives no list at all, while an empty array gives a list without events.
    EXPECT_EQ(AnalyticsJsonContext::ReadEvents("null"), std::nullopt);
    EXPECT_EQ(AnalyticsJsonContext::ReadEvents(" [ ] "), std::vector<LauncherAnalyticsEvent>{});
}

TEST(LauncherAnalyticsEvent, WrongShapesFailTheWholeRead) {
    // One bad item refuses the list as a whole; no partial result is returned. A member may be
    // missing but not of the wrong type: event_id cannot be null, and a number in quotes is no
    // number. 4294967296 is too large for the schema version, and 9223372036854775808 is one above
    // the 64-bit maximum. Text after the closing bracket is refused as well.
    const std::vector<std::string> refused{
        "",
        "[",
        "{}",
        R"("text")",
        "[1]",
        R"([{"schema_version":"1"}])",
        R"([{"schema_version":1.5}])",
        R"([{"schema_version":4294967296}])",
        R"([{"occurred_at":9223372036854775808}])",
        R"([{"event_id":null}])",
        R"([{"event_id":"not-a-guid"}])",
        R"([{"launch_id":5}])",
        R"([{"version":1}])",
        R"([{"properties":[]}])",
        R"([{"properties":{"waited_ms":"5"}}])",
        "[{}] trailing",
        std::string(100, '[') + std::string(100, ']'),
    };
    for (const auto& text : refused) {
        EXPECT_THROW(AnalyticsJsonContext::ReadEvents(text), InvalidDataError) << text;
    }
}

TEST(LauncherAnalyticsEvent, AcknowledgementsRead) {
    struct Case {
        std::string Body;
        std::optional<LauncherAnalyticsAck> Ack;
    };
    // Missing counts have different defaults: accepted and duplicates become -1, which sets "not
    // reported" apart from a reported 0, while rejected becomes 0. A negative number in the body
    // is passed on as it is.
    const std::vector<Case> cases{
        {R"({"accepted":19,"duplicates":1,"rejected":0})", LauncherAnalyticsAck{19, 1, 0}},
        {R"({"accepted":20})", LauncherAnalyticsAck{20, -1, 0}},
        {"{}", LauncherAnalyticsAck{-1, -1, 0}},
        {R"({"rejected":3,"note":"x","accepted":-2,"duplicates":0})", LauncherAnalyticsAck{-2, 0, 3}},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AnalyticsJsonContext::ReadAck(c.Body), c.Ack) << c.Body;
    }
    // A count may be missing but not null, and it must be a plain 32-bit integer: 1e1 is refused
    // although it equals 10, and 2147483648 is one too large.
    for (const std::string body :
         {"", "[]", "20", R"({"accepted":"20"})", R"({"accepted":null})", R"({"accepted":2147483648})",
          R"({"accepted":1e1})", "{\"accepted\":1,}", "<html>"}) {
        EXPECT_THROW(AnalyticsJsonContext::ReadAck(body), InvalidDataError) << body;
    }
}

}  // namespace
}  // namespace QuendaLauncher
