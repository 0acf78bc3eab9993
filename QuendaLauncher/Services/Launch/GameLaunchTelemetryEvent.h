#pragma once
// One telemetry line of the game client ("key=value" pairs separated by spaces) in parsed form.
// The lines arrive live over the telemetry pipe and are read again from the client's uplink files
// after it has ended; both paths make their events here.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Services/Launch/GameLaunchTelemetryLine.h"

namespace QuendaLauncher {

class GameLaunchTelemetryEvent {
public:
    // Lines from outside longer than this are refused; real lines stay far below it.
    static constexpr std::size_t MaxLineBytes = 4096;
    // At most this many fields in a line from outside.
    static constexpr std::size_t MaxFields = 64;

    // Never fails: tokens without a usable "=" are ignored, the last of repeated keys wins.
    static GameLaunchTelemetryEvent Parse(std::string_view line,
                                          std::chrono::system_clock::time_point receivedAt);

    // Why a line from outside may not be parsed: too long, not UTF-8, control characters, no
    // fields, too many fields or a key that is not a plain name. Nothing when it may be parsed.
    static std::optional<std::string> Refusal(std::string_view line);

    // For lines from outside (the telemetry pipe): a refused line gives nothing and one Warning line
    // naming the reason and the line's size, never its content.
    static std::optional<GameLaunchTelemetryEvent> TryParse(std::string_view line,
                                                            std::chrono::system_clock::time_point receivedAt);

    // The launch listener's parser: TryParse stamped with the clock's time, as the line the
    // listener hands on. The clock must outlive the parser.
    static GameLaunchTelemetryParser PipeParser(IClock& clock);

    std::chrono::system_clock::time_point ReceivedAt() const { return receivedAt_; }
    const std::string& RawLine() const { return rawLine_; }
    const TelemetryFields& Fields() const { return fields_; }

    // The value of a field, or nothing when the line did not carry it.
    std::optional<std::string_view> Field(std::string_view key) const;

    // The fields "event", "stage", "session", "reason" and "code", or empty text.
    std::string_view Event() const;
    std::string_view Stage() const;
    std::string_view SessionId() const;
    std::string_view Reason() const;
    std::string_view Code() const;

    // Whether the event is "fatal_exit", "crash" or "BLOCKED", ignoring case.
    bool IsProblem() const;

    // The same line with other fields.
    GameLaunchTelemetryEvent WithFields(TelemetryFields fields) const;

    // One line for logs and reports: "session=…, event=…, stage=…, code=…, reason=…, raw="…"".
    std::string Describe() const;
    std::string ToString() const;

    friend bool operator==(const GameLaunchTelemetryEvent&, const GameLaunchTelemetryEvent&) = default;

private:
    GameLaunchTelemetryEvent(std::chrono::system_clock::time_point receivedAt, std::string rawLine,
                             TelemetryFields fields);

    std::chrono::system_clock::time_point receivedAt_;
    std::string rawLine_;
    TelemetryFields fields_;
};

}  // namespace QuendaLauncher
