#pragma once
// One telemetry line of a running game client as the launch listener needs it: its fields and
// whether it reports a problem. The listener hands each raw line to a parser of this shape; the
// event grammar lives behind it.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace QuendaLauncher {

// Orders field names ignoring ASCII letter case.
struct TelemetryKeyLess {
    bool operator()(std::string_view a, std::string_view b) const;
    using is_transparent = void;
};

using TelemetryFields = std::map<std::string, std::string, TelemetryKeyLess>;

struct GameLaunchTelemetryLine {
    std::string RawLine;
    TelemetryFields Fields;
    bool IsProblem = false;

    // The field's value, or empty text when the line has none.
    std::string Field(std::string_view key) const;
};

// Parses one raw line (without its line end); nothing for a line that says nothing.
using GameLaunchTelemetryParser =
    std::function<std::optional<GameLaunchTelemetryLine>(std::string_view line)>;

// Receives each accepted line, its fields completed with the launch's identity for reports.
using GameLaunchTelemetryCallback = std::function<void(const GameLaunchTelemetryLine&)>;

}  // namespace QuendaLauncher
