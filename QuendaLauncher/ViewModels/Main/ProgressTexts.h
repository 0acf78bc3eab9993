#pragma once
// The texts the main view model makes of an operation's progress reports: which kind of step a
// report's status line names, the detail line, the status line, and the time formats.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "QuendaLauncher/Models/DualProgress.h"
#include "QuendaLauncher/ViewModels/Main/LauncherState.h"

namespace QuendaLauncher::ProgressTexts {

// The report's text begins with "Installing game files:" (exact case).
bool IsInstallingGameFilesText(std::string_view text);
// Connecting to the update servers or reading the file list (any case).
bool IsPreparationText(std::string_view text);
// Installing game files from a payload or an archive.
bool IsInstallingPayloadText(std::string_view text);
// A file being hashed ("hashing:..." in any case).
bool IsFileCheckProgressText(std::string_view text);

// The report's text ("Checking game files" for a file check) and, while the current file is part
// done, "Current file <n>%", joined by " • ".
std::string DetailText(const DualProgress& report);
// The one line the window's status shows for a report in the state.
std::string StatusLine(const DualProgress& report, LauncherState state);

// "~2h 5m", "~3m 20s" or "~59s" for a time left.
std::string FormatTimeLeft(double seconds);
// "5m 3s" from a minute on, else "4.2s": how long an operation took.
std::string FormatElapsed(std::chrono::steady_clock::duration elapsed);
// The seconds of a time text such as "~1h 5m" or "3m 20s" ("h", "m" and "s" parts); none when no
// part reads.
std::optional<double> ParseTimeText(std::string_view text);

}  // namespace QuendaLauncher::ProgressTexts
