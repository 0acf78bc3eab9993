/*
 * Holds the fixed texts of the launcher's analytics events and converts the events to and from
 * JSON. Writing is done by hand through EventWriter on top of Json::Writer, which fixes the member
 * order and decides whether an absent value becomes null or is left out. Reading parses the whole
 * document into a tree first, then picks members by name and throws InvalidDataError when a type
 * or range does not fit. A journey event is a smaller copy of an analytics event, with a written
 * form of its own.
 */
#include "QuendaLauncher/Models/LauncherAnalyticsEvent.h"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Models/JsonContract.h"

namespace QuendaLauncher {
namespace {

struct TypeEntry {
    std::string_view Name;
    std::string_view Outcome;
};

// Indexed by the numeric value of LauncherAnalyticsEventType, so the order must match the
// enumeration. A new type needs its row at the same position, or later types would get the wrong
// names.
constexpr std::array<TypeEntry, 11> kTypes{{
    {"launcher_started", "started"},
    {"game_install_started", "started"},
    {"game_install_ready", "success"},
    {"game_install_failed", "failed"},
    {"game_install_cancelled", "cancelled"},
    {"client_launch_requested", "started"},
    {"client_process_started", "started"},
    {"client_launch_failed", "failed"},
    {"client_exit", "exited"},
    {"game_download_started", "started"},
    {"existing_game_verified", "success"},
}};

// Position matters in these two tables as well, because Lookup uses the enumeration's value as the
// index.
constexpr std::array<std::string_view, 3> kOperations{"install", "repair", "update"};
constexpr std::array<std::string_view, 6> kReasons{"disk_space",  "runtime",   "network",
                                                   "permissions", "cancelled", "unknown"};

// A value outside the table, possible through a cast to the enumeration, gives nothing instead of
// reading past the end.
template <std::size_t N>
std::optional<std::string_view> Lookup(const std::array<std::string_view, N>& table, std::int32_t value) {
    if (value < 0 || static_cast<std::size_t>(value) >= N) {
        return std::nullopt;
    }
    return table[static_cast<std::size_t>(value)];
}

const TypeEntry* FindType(LauncherAnalyticsEventType type) {
    const auto value = static_cast<std::int32_t>(type);
    if (value < 0 || static_cast<std::size_t>(value) >= kTypes.size()) {
        return nullptr;
    }
    return &kTypes[static_cast<std::size_t>(value)];
}

// ---- writing

class EventWriter {
public:
    // One instance writes one object, since the comma state belongs to that object. A nested
    // object takes a second instance on the same Json::Writer, which must outlive both.
    explicit EventWriter(Json::Writer& writer) : writer_(writer) {}

    void Begin() {
        writer_.Raw("{");
        first_ = true;
    }
    void End() { writer_.Raw("}"); }

    // Writes the comma, the name and the colon, so a value has to follow straight away. The name
    // goes out unescaped and must therefore be a plain literal.
    void Name(std::string_view name) {
        if (!first_) {
            writer_.Raw(",");
        }
        first_ = false;
        writer_.Raw("\"");
        writer_.Raw(name);
        writer_.Raw("\":");
    }
    // An absent text still shows up as a member with the value null; TextOrOmit leaves the member
    // out altogether. Swapping the two changes the document's shape for its receiver.
    void Text(std::string_view name, const std::optional<std::string>& value) {
        Name(name);
        if (value) {
            writer_.String(*value);
        } else {
            writer_.Null();
        }
    }
    void TextOrOmit(std::string_view name, const std::optional<std::string>& value) {
        if (value) {
            Text(name, value);
        }
    }
    void Id(std::string_view name, const Guid& value) {
        Name(name);
        writer_.String(value.ToString());
    }
    void Id(std::string_view name, const std::optional<Guid>& value) {
        Name(name);
        if (value) {
            writer_.String(value->ToString());
        } else {
            writer_.Null();
        }
    }
    void Number(std::string_view name, std::int64_t value) {
        Name(name);
        writer_.Integer(value);
    }

private:
    Json::Writer& writer_;
    bool first_ = true;
};

void WriteEvent(Json::Writer& writer, const LauncherAnalyticsEvent& event) {
    EventWriter out(writer);
    out.Begin();
    out.Id("event_id", event.EventId);
    out.Number("schema_version", event.SchemaVersion);
    out.Text("source", event.Source);
    out.Text("event", event.Event);
    out.Id("installation_id", event.InstallationId);
    out.Id("launcher_session_id", event.LauncherSessionId);
    out.Id("launch_id", event.LaunchId);
    out.Text("version", event.Version);
    out.TextOrOmit("download_id", event.DownloadId);
    out.Number("occurred_at", event.OccurredAt);
    out.Text("operation", event.Operation);
    out.Text("outcome", event.Outcome);
    out.Text("failure_reason", event.FailureReason);
    out.TextOrOmit("origin", event.Origin);
    // Without properties the member is left out, not written as null.
    if (event.Properties) {
        out.Name("properties");
        // The inner object keeps its own comma state, so the outer writer can carry on afterwards
        // as if a simple value had been written.
        EventWriter properties(writer);
        properties.Begin();
        properties.Text("to", event.Properties->To);
        properties.Text("reason", event.Properties->Reason);
        properties.Number("waited_ms", event.Properties->WaitedMs);
        properties.Text("process", event.Properties->Process);
        properties.End();
    }
    out.End();
}

void WriteJourneyEvent(Json::Writer& writer, const LauncherJourneyEvent& event) {
    EventWriter out(writer);
    out.Begin();
    out.Id("event_id", event.EventId);
    out.Id("installation_id", event.InstallationId);
    // Unlike in the full event, a missing download id is written as null here.
    out.Text("download_id", event.DownloadId);
    out.Text("event", event.Event);
    out.Number("occurred_at", event.OccurredAt);
    out.Text("version", event.Version);
    out.TextOrOmit("origin", event.Origin);
    out.End();
}

// Wrapped output is {"events":[...]}, the form of the batches; otherwise it is the bare array that
// ReadEvents takes back. An empty span gives an empty array.
template <class T, class WriteOne>
std::string WriteArray(std::span<const T> items, WriteOne writeOne, bool wrapped) {
    Json::Writer writer;
    if (wrapped) {
        writer.Raw("{\"events\":");
    }
    writer.Raw("[");
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) {
            writer.Raw(",");
        }
        writeOne(writer, items[i]);
    }
    writer.Raw("]");
    if (wrapped) {
        writer.Raw("}");
    }
    // Text returns a reference to the writer's string; the move hands that string over instead of
    // copying it.
    return std::move(writer.Text());
}

// ---- reading

using JsonValue = nlohmann::json;

[[noreturn]] void Fail(std::string_view what) {
    throw InvalidDataError("Analytics JSON: " + std::string(what));
}

JsonValue Parse(std::string_view text) {
    // A file or an answer is small, but its nesting still must not run deep.
    const auto depthGuard = [](int depth, JsonValue::parse_event_t, JsonValue&) {
        // The callback runs during parsing, so a document that nests too deeply is given up before
        // its whole tree is built.
        if (depth > static_cast<int>(Json::MaxDepth)) {
            Fail("nested too deeply");
        }
        return true;
    };
    try {
        // The last two arguments turn library exceptions on and comments off. InvalidDataError
        // thrown by the guard is not a library exception, so it passes the catch below with its
        // own message.
        return JsonValue::parse(text.begin(), text.end(), depthGuard, true, false);
    } catch (const nlohmann::json::exception&) {
        Fail("malformed document");
    }
}

// The pointer leads into the parsed document and is valid only while that document lives.
const JsonValue* Member(const JsonValue& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// A missing member and an explicit null mean the same here; any other type than a string is an
// error and is not converted.
std::optional<std::string> ReadText(const JsonValue& object, const char* name) {
    const JsonValue* value = Member(object, name);
    if (value == nullptr || value->is_null()) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        Fail(std::string(name) + " is not a string");
    }
    return value->get<std::string>();
}

// Missing and null both give no id, but a string that does not parse as a GUID fails the read.
std::optional<Guid> ReadOptionalId(const JsonValue& object, const char* name) {
    const JsonValue* value = Member(object, name);
    if (value == nullptr || value->is_null()) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        Fail(std::string(name) + " is not a GUID string");
    }
    const auto id = Guid::Parse(value->get_ref<const std::string&>());
    if (!id) {
        Fail(std::string(name) + " is not a GUID");
    }
    return id;
}

// For required ids the two cases differ: a missing member gives the default Guid, while an
// explicit null fails.
Guid ReadId(const JsonValue& object, const char* name) {
    const JsonValue* value = Member(object, name);
    if (value == nullptr) {
        return Guid{};
    }
    if (value->is_null()) {
        Fail(std::string(name) + " is null");
    }
    // The result always holds a value: the member is present and not null, and text that is no
    // GUID throws inside the call.
    return *ReadOptionalId(object, name);
}

template <class Integer>
Integer ReadInteger(const JsonValue& object, const char* name, Integer absent) {
    const JsonValue* value = Member(object, name);
    if (value == nullptr) {
        return absent;
    }
    // Must be asked first, because the library's is_number_integer is true for unsigned numbers
    // too. Read as signed, a number above the 64-bit signed maximum would turn negative and might
    // slip through the range test.
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<Integer>::max())) {
            Fail(std::string(name) + " is out of range");
        }
        return static_cast<Integer>(number);
    }
    if (value->is_number_integer()) {
        const auto number = value->get<std::int64_t>();
        // For a 32-bit field, -2147483648 is accepted and -2147483649 fails.
        if (number < std::numeric_limits<Integer>::min() || number > std::numeric_limits<Integer>::max()) {
            Fail(std::string(name) + " is out of range");
        }
        return static_cast<Integer>(number);
    }
    // Null lands here as well, so the default serves missing members only. Fractions such as 1.5,
    // and also 1.0, are refused.
    Fail(std::string(name) + " is not an integer");
}

// Checks types and ranges, not meaning: missing members take their defaults, unknown ones are
// ignored, and the event name is not compared with the known types.
LauncherAnalyticsEvent ReadEvent(const JsonValue& value) {
    if (!value.is_object()) {
        Fail("an event is not an object");
    }
    LauncherAnalyticsEvent event;
    event.EventId = ReadId(value, "event_id");
    event.SchemaVersion = ReadInteger<std::int32_t>(value, "schema_version", 0);
    event.Source = ReadText(value, "source");
    event.Event = ReadText(value, "event");
    event.InstallationId = ReadId(value, "installation_id");
    event.LauncherSessionId = ReadId(value, "launcher_session_id");
    event.LaunchId = ReadOptionalId(value, "launch_id");
    event.Version = ReadText(value, "version");
    event.DownloadId = ReadText(value, "download_id");
    event.OccurredAt = ReadInteger<std::int64_t>(value, "occurred_at", 0);
    event.Operation = ReadText(value, "operation");
    event.Outcome = ReadText(value, "outcome");
    event.FailureReason = ReadText(value, "failure_reason");
    event.Origin = ReadText(value, "origin");
    // Missing and null both leave the properties unset. An empty object sets them, with absent
    // texts and a wait of 0.
    if (const JsonValue* properties = Member(value, "properties");
        properties != nullptr && !properties->is_null()) {
        if (!properties->is_object()) {
            Fail("properties is not an object");
        }
        OriginSwitchProperties read;
        read.To = ReadText(*properties, "to");
        read.Reason = ReadText(*properties, "reason");
        read.WaitedMs = ReadInteger<std::int64_t>(*properties, "waited_ms", 0);
        read.Process = ReadText(*properties, "process");
        event.Properties = std::move(read);
    }
    return event;
}

}  // namespace

// The view points to text that lasts as long as the program, so it may be kept.
std::optional<std::string_view> LauncherAnalyticsEventName(LauncherAnalyticsEventType type) {
    const TypeEntry* entry = FindType(type);
    return entry != nullptr ? std::optional(entry->Name) : std::nullopt;
}

std::optional<std::string_view> LauncherAnalyticsOutcome(LauncherAnalyticsEventType type) {
    const TypeEntry* entry = FindType(type);
    return entry != nullptr ? std::optional(entry->Outcome) : std::nullopt;
}

// No operation and a number outside the table both give nothing, so a caller cannot tell them
// apart.
std::optional<std::string_view> LauncherAnalyticsOperationText(
    std::optional<LauncherAnalyticsOperation> operation) {
    return operation ? Lookup(kOperations, static_cast<std::int32_t>(*operation)) : std::nullopt;
}

std::optional<std::string_view> LauncherAnalyticsFailureReasonText(
    std::optional<LauncherAnalyticsFailureReason> reason) {
    return reason ? Lookup(kReasons, static_cast<std::int32_t>(*reason)) : std::nullopt;
}

// Compares exactly, including case: "install" is known, "Install" is not.
bool IsLauncherAnalyticsOperationText(std::string_view text) {
    return std::find(kOperations.begin(), kOperations.end(), text) != kOperations.end();
}

bool IsLauncherAnalyticsFailureReasonText(std::string_view text) {
    return std::find(kReasons.begin(), kReasons.end(), text) != kReasons.end();
}

bool LauncherAnalyticsEvent::IsJourneyEvent() const {
    if (!Event) {
        return false;
    }
    // These two count whatever the operation is.
    if (*Event == "launcher_started" || *Event == "client_process_started") {
        return true;
    }
    const bool installFlow = *Event == "game_install_ready" || *Event == "game_install_failed" ||
                             *Event == "game_install_cancelled" || *Event == "game_download_started" ||
                             *Event == "existing_game_verified";
    // The remaining journey events count for a first install alone: "game_install_ready" with
    // "repair" or "update" does not. An event without an operation compares unequal to the text
    // and is left out too.
    return installFlow && Operation == "install";
}

LauncherJourneyEvent LauncherJourneyEvent::FromAnalytics(const LauncherAnalyticsEvent& event) {
    // Filled by position, so the order must follow the member declarations of
    // LauncherJourneyEvent. The event id is carried over, which keeps both forms of one event
    // linked.
    return LauncherJourneyEvent{event.EventId,    event.InstallationId, event.DownloadId, event.Event,
                                event.OccurredAt, event.Version,        event.Origin};
}

std::string AnalyticsJsonContext::Write(const LauncherAnalyticsEvent& event) {
    Json::Writer writer;
    WriteEvent(writer, event);
    return std::move(writer.Text());
}

std::string AnalyticsJsonContext::Write(const LauncherJourneyEvent& event) {
    Json::Writer writer;
    WriteJourneyEvent(writer, event);
    return std::move(writer.Text());
}

std::string AnalyticsJsonContext::Write(const LauncherAnalyticsBatch& batch) {
    // The span is spelled out because the template cannot deduce its element type from a vector.
    return WriteArray(std::span<const LauncherAnalyticsEvent>(batch.Events), WriteEvent, true);
}

std::string AnalyticsJsonContext::Write(const LauncherJourneyBatch& batch) {
    return WriteArray(std::span<const LauncherJourneyEvent>(batch.Events), WriteJourneyEvent, true);
}

std::string AnalyticsJsonContext::WriteEvents(std::span<const LauncherAnalyticsEvent> events) {
    return WriteArray(events, WriteEvent, false);
}

// A document that is just null gives nothing, while an empty array gives an empty list. One
// malformed event throws, and then none of the list is returned.
std::optional<std::vector<LauncherAnalyticsEvent>> AnalyticsJsonContext::ReadEvents(std::string_view text) {
    const JsonValue document = Parse(text);
    if (document.is_null()) {
        return std::nullopt;
    }
    if (!document.is_array()) {
        Fail("the event list is not an array");
    }
    std::vector<LauncherAnalyticsEvent> events;
    // Counts null items too, so the reserved room may be larger than needed but is never too
    // small.
    events.reserve(document.size());
    for (const JsonValue& item : document) {
        // A null item stands for no event; the validity rules would drop it anyway.
        if (!item.is_null()) {
            events.push_back(ReadEvent(item));
        }
    }
    return events;
}

std::optional<LauncherAnalyticsAck> AnalyticsJsonContext::ReadAck(std::string_view bytes) {
    const JsonValue document = Parse(bytes);
    if (document.is_null()) {
        return std::nullopt;
    }
    if (!document.is_object()) {
        Fail("the acknowledgement is not an object");
    }
    LauncherAnalyticsAck ack;
    // The default -1 lets a caller tell a missing count from a reported 0. A missing rejected
    // count, by contrast, reads as 0, meaning nothing was refused.
    ack.Accepted = ReadInteger<std::int32_t>(document, "accepted", -1);
    ack.Duplicates = ReadInteger<std::int32_t>(document, "duplicates", -1);
    ack.Rejected = ReadInteger<std::int32_t>(document, "rejected", 0);
    return ack;
}

}  // namespace QuendaLauncher
