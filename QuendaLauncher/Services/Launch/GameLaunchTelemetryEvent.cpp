/*
 * Splits a telemetry line into named fields and answers questions about them. Parse takes whatever
 * it finds, while TryParse asks Refusal first and logs a warning for a line it turns down; both
 * walk the line through ForEachField, so the check and the parse see the same tokens. PipeParser
 * wraps TryParse for the launch listener and moves the event's text and fields into a
 * GameLaunchTelemetryLine. The named getters look their values up through Field, and IsProblem and
 * the two text forms build on those getters.
 */
#include "QuendaLauncher/Services/Launch/GameLaunchTelemetryEvent.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/DateTime.h"
#include "QuendaLauncher/Services/Launch/GameClientContract.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace {

// Refusal holds keys to this length; Parse on its own does not check it.
constexpr std::size_t MaxKeyBytes = 64;

// Calls visit(key, value) for each token that carries a field, in line order.
template <typename Visit>
void ForEachField(std::string_view line, Visit visit) {
    std::size_t start = 0;
    // The last token sets end to the line's size and start to one past it, which ends the loop. An
    // empty line still makes one pass, with an empty token that is not visited.
    while (start <= line.size()) {
        std::size_t end = line.find(' ', start);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        const std::string_view token = Trim(line.substr(start, end - start));
        // The first "=" divides the token: "a=b=c" gives key "a" and value "b=c", while "=x", "x="
        // and a bare "x" are passed over.
        const std::size_t equals = token.find('=');
        if (equals != std::string_view::npos && equals != 0 && equals + 1 != token.size()) {
            visit(token.substr(0, equals), token.substr(equals + 1));
        }
        start = end + 1;
    }
}

bool IsPlainKeyCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

std::string ShownOr(std::string_view value, std::string_view absent) {
    return std::string(IsBlank(value) ? absent : value);
}

}  // namespace

GameLaunchTelemetryEvent::GameLaunchTelemetryEvent(std::chrono::system_clock::time_point receivedAt,
                                                   std::string rawLine, TelemetryFields fields)
    : receivedAt_(receivedAt), rawLine_(std::move(rawLine)), fields_(std::move(fields)) {}

GameLaunchTelemetryEvent GameLaunchTelemetryEvent::Parse(std::string_view line,
                                                         std::chrono::system_clock::time_point receivedAt) {
    TelemetryFields fields;
    ForEachField(line, [&fields](std::string_view key, std::string_view value) {
        // Erase first so that a later key keeps its own spelling as well as its value.
        fields.erase(std::string(key));
        fields.emplace(key, value);
    });
    return GameLaunchTelemetryEvent(receivedAt, std::string(line), std::move(fields));
}

std::optional<std::string> GameLaunchTelemetryEvent::Refusal(std::string_view line) {
    // Checked first, so the decoding below never walks more than MaxLineBytes bytes.
    if (line.size() > MaxLineBytes) {
        return fmt::format("longer than {} bytes", MaxLineBytes);
    }
    for (std::size_t offset = 0; offset < line.size();) {
        const Utf8Char c = DecodeUtf8At(line, offset);
        if (!c.Valid) {
            return "not UTF-8";
        }
        // Refuses the controls below 0x20 except tab, then DEL and 0x80 to 0x9F. The test is on
        // code points, so bytes of those values inside a longer UTF-8 sequence do not trip it.
        if ((c.CodePoint < 0x20 && c.CodePoint != '\t') || (c.CodePoint >= 0x7F && c.CodePoint < 0xA0)) {
            return "control characters";
        }
        offset += c.Length;
    }
    std::size_t count = 0;
    std::optional<std::string> refusal;
    ForEachField(line, [&](std::string_view key, std::string_view) {
        // Counts tokens, not distinct keys: 65 repeats of "a=1" are refused, although Parse would
        // keep a single field.
        ++count;
        // The walk cannot be stopped from here, so the first bad key is remembered and reported
        // ahead of the field count.
        if (!refusal &&
            (key.size() > MaxKeyBytes || !std::all_of(key.begin(), key.end(), IsPlainKeyCharacter))) {
            refusal = "a key that is not a plain name";
        }
    });
    if (refusal) {
        return refusal;
    }
    if (count == 0) {
        return "no key=value fields";
    }
    if (count > MaxFields) {
        return fmt::format("more than {} fields", MaxFields);
    }
    return std::nullopt;
}

std::optional<GameLaunchTelemetryEvent> GameLaunchTelemetryEvent::TryParse(
    std::string_view line, std::chrono::system_clock::time_point receivedAt) {
    if (const std::optional<std::string> refusal = Refusal(line)) {
        Logger::Warning(fmt::format("Refusing a game telemetry line of {} bytes: {}", line.size(), *refusal));
        return std::nullopt;
    }
    return Parse(line, receivedAt);
}

std::optional<std::string_view> GameLaunchTelemetryEvent::Field(std::string_view key) const {
    const auto found = fields_.find(key);
    if (found == fields_.end()) {
        return std::nullopt;
    }
    // The view points into this event's map, as do the views the getters below pass on; none may
    // outlive the event.
    return std::string_view(found->second);
}

std::string_view GameLaunchTelemetryEvent::Event() const {
    return Field("event").value_or("");
}

std::string_view GameLaunchTelemetryEvent::Stage() const {
    return Field("stage").value_or("");
}

std::string_view GameLaunchTelemetryEvent::SessionId() const {
    return Field("session").value_or("");
}

std::string_view GameLaunchTelemetryEvent::Reason() const {
    return Field("reason").value_or("");
}

std::string_view GameLaunchTelemetryEvent::Code() const {
    return Field("code").value_or("");
}

GameLaunchTelemetryParser GameLaunchTelemetryEvent::PipeParser(IClock& clock) {
    return [&clock](std::string_view line) -> std::optional<GameLaunchTelemetryLine> {
        std::optional<GameLaunchTelemetryEvent> event = TryParse(line, clock.UtcNow());
        if (!event) {
            return std::nullopt;
        }
        // Worked out before the moves below, because IsProblem reads the fields that are then
        // given away.
        const bool problem = event->IsProblem();
        return GameLaunchTelemetryLine{std::move(event->rawLine_), std::move(event->fields_), problem};
    };
}

// The whole value must match: "CRASH" is a problem, "crash_report" is not. A line without an event
// is compared as empty text.
bool GameLaunchTelemetryEvent::IsProblem() const {
    constexpr auto& Problems = GameClientContract::FailureEvents;
    const std::string_view event = Event();
    return std::any_of(Problems.begin(), Problems.end(),
                       [event](std::string_view problem) { return EqualsIgnoringAsciiCase(event, problem); });
}

// Time and raw line are copied unchanged, so RawLine need not agree with Fields afterwards.
GameLaunchTelemetryEvent GameLaunchTelemetryEvent::WithFields(TelemetryFields fields) const {
    return GameLaunchTelemetryEvent(receivedAt_, rawLine_, std::move(fields));
}

std::string GameLaunchTelemetryEvent::Describe() const {
    return "session=" + ShownOr(SessionId(), "n/a") + ", event=" + ShownOr(Event(), "unknown") +
           ", stage=" + ShownOr(Stage(), "unknown") + ", code=" + ShownOr(Code(), "n/a") +
           ", reason=" + ShownOr(Reason(), "n/a") + ", raw=\"" + rawLine_ + "\"";
}

std::string GameLaunchTelemetryEvent::ToString() const {
    std::string fields = "{";
    for (const auto& [key, value] : fields_) {
        // A length above 1 means a field already follows the brace: no fields give "{}", two give
        // "{ code = 7, event = crash }", in the map's key order.
        fields += (fields.size() > 1 ? ", " : " ") + key + " = " + value;
    }
    fields += fields.size() > 1 ? " }" : "}";
    return "GameLaunchTelemetryEvent { ReceivedAt = " + DateTimeOffset::FromUtc(receivedAt_).ToIso8601() +
           ", RawLine = " + rawLine_ + ", Fields = " + fields + ", Event = " + std::string(Event()) +
           ", Stage = " + std::string(Stage()) + ", SessionId = " + std::string(SessionId()) +
           ", Reason = " + std::string(Reason()) + ", Code = " + std::string(Code()) +
           ", IsProblem = " + (IsProblem() ? "True" : "False") + " }";
}

}  // namespace QuendaLauncher
