#pragma once
// What the launcher relies on of the game client, an outside Windows program: how it is started,
// what it reports, how its exit codes read, where its crash reporter and its diagnostics lie, and
// which of its settings files the launcher writes. Everything else about the client is its own.

#include <array>
#include <cstdint>
#include <string_view>

#include "QuendaLauncher/Shared/GameClientExecutable.h"

namespace QuendaLauncher::GameClientContract {

// Start: the executable in the game folder, started in that folder, directly (never by a shell).
inline constexpr std::string_view ExecutableName = GameClientExecutable::FileName;
// The token the client looks for on its command line; every login form carries it once.
inline constexpr std::string_view LaunchMarker = "q7tarnesk4launch";
// The client's 32-bit mode, the only one the launcher starts.
inline constexpr std::string_view Architecture = "x32";
// Diagnostics switches that may follow the login arguments.
inline constexpr std::string_view DiagnosticsFlag = "tk_diag";
inline constexpr std::string_view GraphicsSyncFlag = "gfx_sync";
// The argument prefix that carries the password: its value never reaches a log or a report.
inline constexpr std::string_view PasswordPrefix = "pwd:";

// Environment: the one-shot bootstrap pipe's name, and the player's referral code (removed from
// the inherited environment first, set only when the player has one).
inline constexpr std::string_view BootstrapVariable = "TARNESK_BOOTSTRAP";
inline constexpr std::string_view ReferralCodeVariable = "TARNESK_REFERRAL_CODE";

// Reports: any of these start-up stages means the client is up (compared ignoring case).
inline constexpr std::array<std::string_view, 3> ReadyStages{"first_frame_ready", "create_threads",
                                                             "main_loop_enter"};
// Events that report a failure (compared ignoring case).
inline constexpr std::array<std::string_view, 3> FailureEvents{"fatal_exit", "crash", "BLOCKED"};
// A normal end: the event "exit" with this reason or stage.
inline constexpr std::string_view ExitEvent = "exit";
inline constexpr std::string_view NormalEndStage = "wWinMain_returning_normally";
// The client's telemetry logs and its own crash reports ("tk-*.txt") lie in this folder of the
// game folder.
inline constexpr std::string_view DiagnosticsFolder = "tk-diagnostics";

// Exit: 0 is a normal end, after which the client may hand over to one child process of the
// same executable.
inline constexpr std::uint32_t NormalExitCode = 0;
// The status of a console-style interruption (the player closed it): not a crash.
inline constexpr std::uint32_t InterruptedExitCode = 0xC000013Au;
// Codes from here upwards (read unsigned) are the system's error statuses.
inline constexpr std::uint32_t FirstCrashStatus = 0xC0000000u;

// Whether an exit code, read unsigned, is a crash status.
constexpr bool IsCrashStatus(std::uint32_t exitCode) {
    return exitCode >= FirstCrashStatus && exitCode != InterruptedExitCode;
}

// The client's crash reporter, in this folder of the game folder; it takes a report of the
// launcher only when its file contains the fallback switch.
inline constexpr std::string_view ReporterFolder = "ReportBugs";
inline constexpr std::string_view ReporterName = "CReportBugs.exe";
inline constexpr std::string_view ReporterFallbackSwitch = "--launcher-fallback";

// The client's "userdata" folder and the files in it that the launcher writes: the settings file
// ([Video], [Audio], [UI], [Optimize]), and the project files with the presence and crash-uploader
// switches (the second under its earlier name).
inline constexpr std::string_view UserDataFolder = "userdata";
inline constexpr std::string_view SystemSettingsName = "tarnesk-settings.ini";
inline constexpr std::string_view ProjectSettingsName = "tarnesk.ini";
inline constexpr std::string_view EarlierProjectSettingsName = "project.ini";

}  // namespace QuendaLauncher::GameClientContract
