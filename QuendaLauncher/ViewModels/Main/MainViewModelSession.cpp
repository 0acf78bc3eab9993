// The watch of the game clients the launcher started: a row per running client, the hand-off to
// a successor, the exit report with its classification, the client's start-up failure report
// through its own reporter, the client's telemetry, the launcher window hidden while a game runs
// and the launcher closed after the last one, and the network probes towards the game server.

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <fstream>

#include "QuendaLauncher/AppConfiguration.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/DateTime.h"
#include "QuendaLauncher/Platform/ClientWindows.h"
#include "QuendaLauncher/Platform/ProcessHandle.h"
#include "QuendaLauncher/Platform/ProcessStart.h"
#include "QuendaLauncher/Platform/Processes.h"
#include "QuendaLauncher/Services/Launch/ClientReporterFallback.h"
#include "QuendaLauncher/Services/Launch/GameClientContract.h"
#include "QuendaLauncher/Services/Launch/GameExitClassification.h"
#include "QuendaLauncher/Services/Launch/GameLaunchDiagnostics.h"
#include "QuendaLauncher/Services/Launch/GameLaunchTelemetryEvent.h"
#include "QuendaLauncher/Services/Launch/GameProcessHandoff.h"
#include "QuendaLauncher/Services/Nat/INetworkProbe.h"
#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"
#include "QuendaLauncher/Services/Telemetry/LauncherAnalyticsService.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModelWatch.h"
#include "QuendaLauncher/ViewModels/Shell/ILauncherShellService.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The code a client ends with when its exit code cannot be read.
constexpr std::uint32_t UnreadableExitCode = 0x80000000u;
// A client's own "try again" exit, never a start-up failure.
constexpr std::uint32_t RetryExitCode = static_cast<std::uint32_t>(-7);

// The watch waits this long after the last process has ended before it stops the telemetry, so
// that lines still on their way can arrive.
constexpr auto kTelemetryDrainWait = 500ms;
// Upper bound on the wait for the telemetry listener to finish once stopped; past it the exit
// report is built from what has arrived by then.
constexpr auto kTelemetryListenerWait = 2s;

// Parses the raw text with the caller's time and hands the event the fields the line already
// carries. With ToLine it lets live lines and events found by SelectTelemetry be weighed as one
// type.
GameLaunchTelemetryEvent ToEvent(const GameLaunchTelemetryLine& line,
                                 std::chrono::system_clock::time_point at) {
    return GameLaunchTelemetryEvent::Parse(line.RawLine, at).WithFields(line.Fields);
}

GameLaunchTelemetryLine ToLine(const GameLaunchTelemetryEvent& event) {
    return {event.RawLine(), event.Fields(), event.IsProblem()};
}

// Tells whether a report field counts as missing. The match is exact, so "Unknown" or "0x0" would
// pass for a real value.
bool SaysNothing(const std::string& value) {
    return value.empty() || value == "0" || value == "0x00000000" || value == "none" || value == "unknown";
}

// strftime has no milliseconds, so they are appended after the separator given in millis: pattern
// "%H:%M:%S" with "." gives a text such as 14:03:09.007.
std::string LocalStamp(std::chrono::system_clock::time_point at, const char* pattern, const char* millis) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // The two patterns used here need 15 and 19 characters. A pattern that outgrows the 64 bytes
    // would leave the buffer's contents unspecified.
    char text[64] = {};
    std::strftime(text, sizeof text, pattern, &local);
    // The remainder of the milliseconds since the epoch, 0 to 999 for present-day times; the
    // format pads 7 to "007" so the stamp keeps a fixed width.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    return fmt::format("{}{}{:03}", text, millis, ms);
}

}  // namespace

// --- Counts and rows ---

std::string MainViewModel::GameProcessCounts::ToString() const {
    return "byName=" + std::to_string(ByName) + ", samePath=" + std::to_string(SamePath) +
           ", inaccessible=" + std::to_string(Inaccessible);
}

// Searches by image name, then splits the hits by path. Three hits, one from this path, one from
// another folder and one with no readable path, give byName=3, samePath=1, inaccessible=1; the one
// from the other folder shows up in ByName alone.
MainViewModel::GameProcessCounts MainViewModel::CountGameProcesses(const fs::path& executable) {
    GameProcessCounts counts;
    // A path without a file name leaves nothing to search for, so the counts stay zero.
    if (executable.stem().empty()) {
        return counts;
    }
    std::error_code error;
    // The overload with an error code does not throw for a path that cannot be made absolute; the
    // path is then compared as it was given.
    fs::path full = fs::absolute(executable, error);
    if (error) {
        full = executable;
    }
    try {
        for (const Platform::ProcessEntry& entry :
             Platform::FindProcessesByImageName(executable.filename().string())) {
            ++counts.ByName;
            if (!entry.ImagePath) {
                ++counts.Inaccessible;
            } else if (EqualsIgnoringAsciiCase(entry.ImagePath->lexically_normal().string(),
                                               full.lexically_normal().string())) {
                ++counts.SamePath;
            }
        }
    } catch (const std::exception& failure) {
        // The counts end up as text in the exit report, so a failed process listing is logged and
        // must not stop the watch.
        Logger::Debug(std::string("Game client processes could not be counted: ") + failure.what());
    }
    return counts;
}

// The rows are changed on the UI thread alone. RunGameWatch calls this from its own thread after a
// hand-off, so the call posts itself over and returns.
void MainViewModel::TrackRunningClient(std::int32_t processId,
                                       const std::optional<SavedAccountEntry>& account) {
    if (!Context().Ui.IsUiThread()) {
        PostToUi([this, processId, account] { TrackRunningClient(processId, account); });
        return;
    }
    // The client may have ended before a posted call gets its turn. Its removal may then have run
    // already, and a row added now would stay for good.
    if (Platform::QueryProcessLiveness(processId, std::nullopt) == Platform::ProcessLiveness::Exited) {
        return;
    }
    RunningGameClient row;
    row.ProcessId = processId;
    row.Label = account ? account->DisplayLabel() : std::string("Manual login");
    // A row without an account id stands for a manual login; ManualRunningClients counts by
    // exactly that.
    if (account) {
        row.AccountId = account->Id;
    }
    row.StartedAt = Context().Timers.Clock().UtcNow();
    runningClients_.push_back(std::move(row));
    RefreshRunningFlags();
}

void MainViewModel::RemoveRunningClient(std::int32_t processId) {
    const auto found =
        std::find_if(runningClients_.begin(), runningClients_.end(),
                     [processId](const RunningGameClient& row) { return row.ProcessId == processId; });
    // A missing row is normal: TrackRunningClient adds none for a client that had already exited.
    if (found == runningClients_.end()) {
        return;
    }
    runningClients_.erase(found);
    RefreshRunningFlags();
}

// Recomputes the running flag of each saved account from the list of clients. The signal for the
// account rows goes out only if a flag flipped, while the signals about the clients go out on each
// call.
void MainViewModel::RefreshRunningFlags() {
    bool changed = false;
    for (SavedAccountRow& row : savedAccountRows_) {
        const bool running = IsRunningAccount(row.Entry.Id);
        // Must compare before the next line overwrites the flag; the "changed ||" keeps a flip
        // found in an earlier row.
        changed = changed || row.IsRunning != running;
        row.IsRunning = running;
    }
    if (changed) {
        emit savedAccountRowsChanged();
    }
    emit hasRunningClientsChanged();
    emit hasNoRunningClientsChanged();
    emit manualRunningClientsChanged();
    emit hasManualRunningClientsChanged();
    emit runningCountTextChanged();
}

int MainViewModel::ManualRunningClients() const {
    return static_cast<int>(std::count_if(runningClients_.begin(), runningClients_.end(),
                                          [](const RunningGameClient& row) { return !row.AccountId; }));
}

// No clients give an empty text rather than "0 running"; two give "2 running".
QString MainViewModel::RunningCountText() const {
    return runningClients_.empty() ? QString()
                                   : QString::number(runningClients_.size()) + QStringLiteral(" running");
}

// Answers false for a missing window service, a client that has exited and a thrown failure alike,
// so the caller needs no handling of its own.
bool MainViewModel::BringClientWindowToFront(std::int32_t processId) {
    try {
        if (!services_.ClientWindows ||
            Platform::QueryProcessLiveness(processId, std::nullopt) == Platform::ProcessLiveness::Exited) {
            return false;
        }
        return services_.ClientWindows->BringToFront(processId);
    } catch (const std::exception&) {
        return false;
    }
}

// --- The watch ---

void MainViewModel::ObserveGameProcessExit(std::shared_ptr<GameWatch> watch) {
    try {
        // The count must go up before the thread exists: a client that ends at once would
        // otherwise lower it in OnObservedGameExited before it was raised.
        OnObservedGameStarted();
        // The thread shares ownership of the watch, so the reference given to RunGameWatch stays
        // valid, and Done is completed once that call has returned.
        watches_.emplace_back([this, watch](std::stop_token stop) {
            RunGameWatch(*watch, stop);
            watch->Done.set_value();
        });
    } catch (const std::exception& failure) {
        Logger::Debug(std::string("Game process observer skipped: ") + failure.what());
        // RunGameWatch normally disposes the context, but here no thread came into being to do it.
        // Done is completed below for the same reason.
        if (watch->Context) {
            watch->Context->Dispose();
        }
        watch->Done.set_value();
    }
}

// Runs on the watch's own thread. It follows the client through its successors, lets the telemetry
// drain, picks the event that best explains the end, builds and classifies the report, and last
// lowers the count of observed games. Whatever touches the view model's UI state goes through
// PostToUi.
void MainViewModel::RunGameWatch(GameWatch& watch, std::stop_token stop) {
    IClock& clock = Context().Timers.Clock();
    // Gives nothing when the process is already gone or its start time cannot be read; the callers
    // then keep the time they have.
    const auto readStart =
        [](std::int32_t processId) -> std::optional<std::chrono::system_clock::time_point> {
        const auto entry = Platform::FindProcess(processId);
        if (!entry || !entry->StartTime) {
            return std::nullopt;
        }
        return Platform::ProcessStartTimeUtc(*entry->StartTime);
    };
    try {
        // The launcher's own timestamp goes in first, so that a start time exists even if the
        // system gives none. StartTimeFromProcess remembers which of the two it is, and the report
        // names it.
        watch.StartTime = watch.PreStart;
        if (const auto started = readStart(watch.Process.ProcessId())) {
            watch.StartTime = *started;
            watch.StartTimeFromProcess = true;
        } else {
            Logger::Debug("Process start time unavailable; using the pre-start launcher timestamp");
        }

        std::optional<std::uint32_t> exitCode;
        // One pass per client process. The loop ends when no hand-off is expected or no successor
        // is found, and watch.Process is then the last process of the launch.
        for (;;) {
            // A client runs as long as the player plays: the wait has no end of its own.
            while (!watch.Process.WaitForExit(clock.SteadyNow() + 1h, stop, clock)) {
                // A false answer from the wait can mean that the hour is over or that a stop was
                // requested. Only the stop leaves, without an exit report, since the client has
                // not been seen to end.
                if (stop.stop_requested()) {
                    return;
                }
            }
            // Read anew for each process, so after a hand-off the code classified below is the
            // last process's and not that of the parent that stepped aside.
            exitCode = watch.Process.WindowsExitCode(watch.Image);
            // Copied now because watch.Process is replaced on a hand-off, while the posted
            // removal, the search and the log line still need the parent's id.
            const std::int32_t ended = watch.Process.ProcessId();
            PostToUi([this, ended] { RemoveRunningClient(ended); });
            // ShouldSearch takes a plain int, so a code that could not be read is passed as -1.
            if (!GameProcessHandoff::ShouldSearch(exitCode ? static_cast<int>(*exitCode) : -1,
                                                  watch.Context.get(), watch.Handoffs)) {
                break;
            }
            // Compared with the system's process start times, so taken from the system's clock.
            auto successor = GameProcessHandoff::TryFind(ended, watch.ExecutablePath, watch.StartTime,
                                                         std::chrono::system_clock::now());
            if (!successor) {
                break;
            }
            Logger::Info("Game process handoff confirmed: launch=" + watch.LaunchId.ToCompactString() +
                         ", parent=" + std::to_string(ended) +
                         ", child=" + std::to_string(successor->ProcessId()));
            // From here on the watch belongs to the child: the next wait, exit code, start time
            // and process id are taken from it.
            watch.Process = std::move(*successor);
            watch.Image = watch.ExecutablePath;
            if (const auto started = readStart(watch.Process.ProcessId())) {
                watch.StartTime = *started;
            }
            // The count goes to ShouldSearch on the next pass, decides below whether a live event
            // needs its process id checked, and appears in the report.
            ++watch.Handoffs;
            // Posts itself to the UI thread after the parent's removal was posted, so the child's
            // row takes the place of the parent's.
            TrackRunningClient(watch.Process.ProcessId(), watch.Account);
        }

        // Stands after the loop, so a launch counts as one client exit however many processes it
        // passed through.
        if (services_.Analytics) {
            services_.Analytics->Track(LauncherAnalyticsEventType::ClientExit, watch.LaunchId, std::nullopt,
                                       std::nullopt);
        }
        GameLaunchBootstrapContext* context = watch.Context.get();
        if (context) {
            // The pause has to come before StopTelemetry, or the last lines of the dying client
            // could be lost. A stop request cuts it short.
            clock.WaitFor(kTelemetryDrainWait, stop);
            context->StopTelemetry();
            const auto deadline = clock.SteadyNow() + kTelemetryListenerWait;
            // Polled in steps of 10 ms rather than awaited for two seconds at once, so that a stop
            // request is noticed quickly.
            const std::shared_future<void> listener = context->TelemetryListener();
            while (listener.wait_for(10ms) != std::future_status::ready) {
                if (clock.SteadyNow() >= deadline || stop.stop_requested()) {
                    Logger::Debug(
                        "Telemetry listener did not drain before process exit; continuing local diagnostics");
                    break;
                }
            }
        }

        // Measured from before the first start, so the runtime covers the whole launch with its
        // hand-offs and not just the last process.
        const double runtime = std::chrono::duration<double>(clock.UtcNow() - watch.PreStart).count();
        // An unreadable code becomes 0x80000000, which the report shows as -2147483648 and
        // ShouldSubmitClientStartupFailure turns down.
        const std::uint32_t code = exitCode.value_or(UnreadableExitCode);
        const std::int32_t processId = watch.Process.ProcessId();
        const GameProcessCounts afterExit = CountGameProcesses(watch.ExecutablePath);
        const std::string launchId = watch.LaunchId.ToCompactString();
        // The second source of telemetry next to the live pipe, looked up with the launch id,
        // process id and start time of the last process.
        const GameTelemetrySelection selection = GameLaunchDiagnostics::SelectTelemetry(
            watch.GameFolder, launchId, processId, watch.StartTime, clock);

        std::optional<GameLaunchTelemetryLine> live;
        if (context) {
            // The last problem goes before the last event, because a harmless line sent after the
            // problem would otherwise hide it.
            live = context->LastProblemEvent();
            if (!live) {
                live = context->LastEvent();
            }
            // After a hand-off the newest live event may still be the parent's. It is kept only if
            // its pid is that of the last process; without a hand-off there is no other process to
            // confuse it with.
            if (live && watch.Handoffs > 0 && live->Field("pid") != std::to_string(processId)) {
                live.reset();
            }
        }
        std::optional<GameLaunchTelemetryLine> selected;
        if (selection.Event) {
            selected = ToLine(*selection.Event);
        }
        std::optional<GameLaunchTelemetryLine> chosen;
        bool chosenIsLive = false;
        // A problem beats a harmless event, and at equal weight the live pipe beats the selected
        // one. With a harmless live event and a selected problem, the selected problem is chosen.
        // If neither source has an event, chosen stays empty.
        if (live && live->IsProblem) {
            chosen = live;
            chosenIsLive = true;
        } else if (selected && selected->IsProblem) {
            chosen = selected;
        } else if (live) {
            chosen = live;
            chosenIsLive = true;
        } else {
            chosen = selected;
        }
        const auto now = clock.UtcNow();
        std::optional<GameLaunchTelemetryEvent> chosenEvent;
        if (chosen) {
            chosenEvent = ToEvent(*chosen, now);
        }
        const std::string selectionText = "selection=" + selection.Summary() + "; " +
                                          (chosenEvent ? chosenEvent->Describe() : std::string("none"));
        // The classification works on the signed form of the code: 0xC0000005 goes in as
        // -1073741819.
        const GameExitClassification classification =
            ClassifyExit(static_cast<std::int32_t>(code), chosenEvent);

        TelemetryFields report;
        if (context) {
            // The context fills in what it knows of the launch, with a null pointer when no event
            // was chosen. Without a context only the launch id and the installation id can be
            // given.
            report = context->BuildReportContext(chosen ? &*chosen : nullptr);
        } else {
            report["launch_id"] = launchId;
            report["installation_id"] = services_.InstallationId ? services_.InstallationId() : std::string();
        }
        // The index operator adds a missing key as an empty value, so the report carries an
        // exception_code in either case.
        if (SaysNothing(report["exception_code"])) {
            report["exception_code"] = "unknown";
        }
        report["process_exit_code"] = std::to_string(static_cast<std::int32_t>(code));
        report["process_id"] = std::to_string(processId);
        report["process_started_at"] = DateTimeOffset::FromUtc(watch.StartTime).ToIso8601();
        report["process_started_at_source"] =
            watch.StartTimeFromProcess ? "os-process-start" : "launcher-before-start";
        report["telemetry_selection"] = selection.Summary();
        // Names where the last known stage came from, so that a reader of the report can tell a
        // live line from one found afterwards.
        report["last_known_stage_source"] = chosenIsLive ? std::string("live-pipe") : selection.Source;
        report["readiness"] = std::string(ToString(classification));
        report["handoff_count"] = std::to_string(watch.Handoffs);
        report["runtime_seconds"] = fmt::format("{:.1f}", runtime);

        std::string exitText;
        // The fields are joined as "key=value, key=value"; the test for an empty text keeps a
        // separator from leading the line.
        for (const auto& [key, value] : report) {
            exitText += (exitText.empty() ? "" : ", ") + key + "=" + value;
        }
        exitText += ", pid=" + std::to_string(processId) +
                    ", exitCode=" + std::to_string(static_cast<std::int32_t>(code)) +
                    ", runtime=" + fmt::format("{:.1f}", runtime) + "s, mode=" + watch.Mode +
                    ", processesBefore=(" + watch.CountsBefore.ToString() + "), processesAfterStart=(" +
                    watch.CountsAfterStart.ToString() + "), processesAfterExit=(" + afterExit.ToString() +
                    "), lastTelemetry=(" + selectionText + ")";

        bool submitted = false;
        if (ShouldSubmitClientStartupFailure(watch, code, runtime)) {
            // The id has to be made before the submission, so that the client's reporter and the
            // launcher's own report below carry the same crash_id.
            if (SaysNothing(report["crash_id"])) {
                report["crash_id"] = "exit-" + Guid::New().ToCompactString();
            }
            // SubmitClientStartupFailure swallows its own failures, so submitted means that the
            // hand-over was tried.
            SubmitClientStartupFailure(watch.ExecutablePath, processId, code, exitText, report);
            submitted = true;
        }
        const bool failureEvent = chosen && chosen->IsProblem;
        // An abnormal end alone is not enough to disturb the player: it must also have been
        // submitted, have come within StartupWindow, or have a problem event. An abnormal exit
        // after hours of play with none of these is just logged as information.
        if (classification == GameExitClassification::Abnormal &&
            (submitted || runtime <= static_cast<double>(StartupWindow.count()) || failureEvent)) {
            Logger::Warning("Game client abnormal process exit: " + exitText);
            if (services_.ErrorReporting) {
                ErrorReportContext fields(report.begin(), report.end());
                (void)services_.ErrorReporting->Report(
                    std::make_exception_ptr(InvalidOperationError(exitText)), "game-client-process-exit",
                    std::nullopt, fields);
            }
            // The text is replaced only while idle, so that a running operation keeps its own
            // status; the window comes back either way.
            PostToUi([this] {
                if (State() == LauncherState::Idle) {
                    SetStatusText(QStringLiteral("Game client closed unexpectedly"));
                }
                RevealMainWindow();
            });
        } else {
            Logger::Info("Game process exited (" + std::string(ToString(classification)) + "): " + exitText);
        }
    } catch (const std::exception& failure) {
        // A failure while reporting must still reach the lines below, or the count of observed
        // games would stay raised and the launcher would not close after the last game.
        Logger::Debug(std::string("Game process observer failed: ") + failure.what());
    }
    if (watch.Context) {
        watch.Context->Dispose();
    }
    OnObservedGameExited();
}

// Decides whether the launcher speaks for a client that failed to start. A zero code, an
// unreadable one and the client's retry exit are ruled out first, as is error reporting that is
// missing or switched off.
bool MainViewModel::ShouldSubmitClientStartupFailure(const GameWatch& watch, std::uint32_t exitCode,
                                                     double runtimeSeconds) const {
    if (!services_.ErrorReporting || !services_.ErrorReporting->Enabled() || exitCode == 0 ||
        exitCode == UnreadableExitCode || exitCode == RetryExitCode) {
        return false;
    }
    // With a context the client's own ready signal counts. Without one, a client that outlived
    // StartupWindow is taken as ready.
    const bool ready = watch.Context ? watch.Context->IsClientReady()
                                     : runtimeSeconds > static_cast<double>(StartupWindow.count());
    // A ready client that ends with code 1 had no start-up failure, so nothing is submitted. A
    // code that IsCrashStatus accepts goes on even when the client was ready.
    if (ready && !GameClientContract::IsCrashStatus(exitCode)) {
        return false;
    }
    // Asked last, once the cheap tests have passed: a crash report the client itself left for this
    // launch makes a second one needless.
    return !GameLaunchDiagnostics::HasCurrentCrashReport(watch.ExecutablePath.parent_path(),
                                                         watch.LaunchId.ToCompactString(),
                                                         watch.Process.ProcessId(), watch.StartTime);
}

void MainViewModel::SubmitClientStartupFailure(const fs::path& executable, std::int32_t processId,
                                               std::uint32_t exitCode, const std::string& summary,
                                               const TelemetryFields& context) const {
    // Leaves a text report in the client's diagnostics folder and starts the client's reporter on
    // it. Failures are logged here and go no further, so the exit report of the caller is
    // completed regardless.
    try {
        const fs::path clientFolder = executable.parent_path();
        const fs::path reporter =
            clientFolder / GameClientContract::ReporterFolder / GameClientContract::ReporterName;
        // Checked before the file is written, so a client without a reporter gets no report file
        // either.
        if (!fs::exists(reporter)) {
            Logger::Warning("Client startup failure not submitted: reporter missing at " + reporter.string());
            return;
        }
        const auto now = std::chrono::system_clock::now();
        // Local time, milliseconds, process id and a fresh id make the name unique, even for two
        // clients that fail in the same millisecond.
        const std::string fileName = "tk-startup_" + LocalStamp(now, "%Y%m%d_%H%M%S", "_") + "_" +
                                     std::to_string(processId) + "_" + Guid::New().ToCompactString() + ".txt";
        const fs::path folder = clientFolder / GameClientContract::DiagnosticsFolder;
        fs::create_directories(folder);
        const auto signedCode = static_cast<std::int32_t>(exitCode);
        std::string text = "=== Launcher Client Failure Report ===\r\n";
        text += "Timestamp: " + LocalStamp(now, "%Y-%m-%d %H:%M:%S", ".") + "\r\n";
        text += "Launcher: " + AppConfiguration::LauncherVersion() + "\r\n";
        text += "Process ID: " + std::to_string(processId) + "\r\n";
        // Both forms of the code are written, for example "-1073741819 (0xC0000005)".
        text += "Exit Code: " + std::to_string(signedCode) + fmt::format(" (0x{:08X})", exitCode) + "\r\n";
        for (const auto& [key, value] : context) {
            text += key + ": " + value + "\r\n";
        }
        text += "Summary: " + summary + "\r\n";
        text += "Minidump: not available; the client exited without its own crash report.\r\n";
        {
            // Binary mode keeps the "\r\n" line ends as they are written. The inner block closes
            // the file before the reporter is started on it.
            std::ofstream out(folder / fileName, std::ios::binary | std::ios::trunc);
            out << text;
            // A stream that failed on opening or writing throws to the handler below, which skips
            // the start of the reporter.
            if (!out) {
                throw IoError("The failure report could not be written to " + (folder / fileName).string() +
                              ".");
            }
        }
        // The report file stays in the folder when the reporter is not supported; only the start
        // is left out.
        if (!ClientReporterFallback::IsSupported(reporter)) {
            Logger::Warning(
                "Client fallback saved locally; installed reporter cannot isolate this launch. Launcher exit "
                "report "
                "retains the current identity.");
            return;
        }
        // The values from the client's telemetry travel as arguments of their own: no shell or
        // joined command text ever reads them.
        const ReporterStart start =
            ClientReporterFallback::BuildArguments(reporter, fileName, processId, signedCode, context);
        Platform::ProcessStartInfo info{start.Executable, start.Arguments, start.WorkingDirectory};
        Platform::ProcessStarter system;
        // A starter supplied with the services takes precedence over the system's; the local one
        // lives until the call below is done.
        Platform::IProcessStarter& starter = services_.ReporterStarter ? *services_.ReporterStarter : system;
        (void)starter.Start(info);
        Logger::Info("Client failure submitted through its reporter: report=" + fileName +
                     ", pid=" + std::to_string(processId) + ", exitCode=" + std::to_string(signedCode));
    } catch (const std::exception& failure) {
        Logger::Warning(std::string("Client startup failure submission failed: ") + failure.what());
    }
}

// --- The client's telemetry ---

std::string MainViewModel::TelemetryReportStage(std::string_view eventName) {
    // Turns an event name into a short, uniform stage name. ASCII letters become lower case,
    // digits, '-' and '_' stay, and other characters are dropped: "Map Load!" gives
    // "game-client-telemetry-mapload".
    std::string kept;
    for (const char c : eventName) {
        // The limit of 48 counts the kept characters, not those read, and leaves the prefix out.
        if (kept.size() >= 48) {
            break;
        }
        if ((c >= 'A' && c <= 'Z')) {
            kept += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            kept += c;
        }
    }
    // A name of which nothing was kept yields the bare prefix, without a trailing dash.
    return kept.empty() ? std::string("game-client-telemetry") : "game-client-telemetry-" + kept;
}

// Logs each telemetry line as it comes in. One that names a problem is also reported and shown to
// the player at once, without waiting for the client to exit.
void MainViewModel::HandleGameLaunchTelemetry(const GameLaunchTelemetryLine& line) {
    const GameLaunchTelemetryEvent event = ToEvent(line, Context().Timers.Clock().UtcNow());
    Logger::Info("Game launch telemetry: " + event.Describe());
    if (!event.IsProblem()) {
        return;
    }
    if (services_.ErrorReporting) {
        ErrorReportContext fields(line.Fields.begin(), line.Fields.end());
        (void)services_.ErrorReporting->Report(std::make_exception_ptr(InvalidOperationError(
                                                   "Game client telemetry problem: " + event.Describe())),
                                               TelemetryReportStage(event.Event()), std::nullopt, fields);
    }
    // Worked out before posting, because the line is a reference that may be gone when the posted
    // code runs.
    const bool runtime = line.Field("phase") == "runtime";
    PostToUi([this, runtime] {
        // During another operation the status text is left alone, but the window is still
        // revealed.
        if (State() == LauncherState::Launching || State() == LauncherState::Idle) {
            SetStatusText(runtime ? QStringLiteral("Game client reported a problem while running")
                                  : QStringLiteral("Game client reported a startup problem"));
        }
        RevealMainWindow();
    });
}

// --- The window and the session ---

void MainViewModel::HidePatcherWhileGameRuns() {
    // Without a main window there is nothing to hide or to show again, so the launcher ends right
    // away.
    if (!services_.Shell->HasMainWindow()) {
        services_.Shell->RequestShutdown();
        return;
    }
    Logger::Info("Client started; hiding patcher until the game exits");
    // No status is fetched for a hidden window. The handler set below starts the probe again when
    // the window is shown.
    StopServerStatusProbe();
    // The flag keeps the handler to a single registration, though this method runs for each client
    // started.
    if (!mainWindowShownHooked_) {
        mainWindowShownHooked_ = true;
        services_.Shell->SetMainWindowShownHandler([this, lifetime = Lifetime()] {
            // The shell may call this after the view model has gone, so the lifetime is asked
            // before any member is touched. A probe that already runs is not replaced.
            if (lifetime->IsAlive() && !statusProbe_) {
                const auto servers = AvailableServerProfiles();
                RestartServerStatusProbe(servers.empty() ? std::nullopt : std::optional(servers.front()));
            }
        });
    }
    services_.Shell->HideMainWindow();
}

void MainViewModel::StopServerStatusProbe() {
    if (statusProbe_) {
        if (!statusProbe_->IsCancelled()) {
            statusProbe_->Cancel();
        }
        // The empty pointer is what the window-shown handler tests to see that a probe has to be
        // started.
        statusProbe_.reset();
    }
}

// Uses the first available server profile, and gives an empty address when there is none.
std::string MainViewModel::LinkServerAddress() const {
    const auto servers = AvailableServerProfiles();
    return servers.empty() ? std::string() : servers.front().LinkServerAddress;
}

void MainViewModel::OnObservedGameStarted() {
    // fetch_add returns the count before the increase, so only the step from 0 to 1 opens a
    // session and its probe thread; further clients share them.
    if (observedGames_->fetch_add(1) == 0) {
        gameSession_ = NewCancellation();
        if (services_.NetworkProbe) {
            const auto probe = services_.NetworkProbe;
            const auto session = gameSession_;
            const std::string address = LinkServerAddress();
            IClock& clock = Context().Timers.Clock();
            // The thread keeps shared copies of the probe and the session instead of reaching
            // through the view model, whose gameSession_ is reset when the last game ends.
            watches_.emplace_back([probe, session, address, &clock](std::stop_token stop) {
                // The wait and the probe listen to the session's token alone. This callback passes
                // the thread's own stop on to it, so that either one ends the loop.
                const std::stop_callback onStop(stop, [session] { session->Cancel(); });
                try {
                    // The wait comes first, so the first probe runs one interval after the start
                    // and a short session gets none.
                    while (!clock.WaitFor(InGameProbeInterval, session->Token())) {
                        probe->Run(address, "in-game", 10, false, session->Token());
                    }
                } catch (const CancelledError&) {
                } catch (const std::exception& failure) {
                    Logger::Debug(std::string("In-game network probe stopped: ") + failure.what());
                }
            });
        }
    }
    emit observedGameCountChanged();
}

void MainViewModel::OnObservedGameExited() {
    // fetch_sub returns the count before the decrease: with two games it gives 2, one is left, and
    // the session goes on.
    if (observedGames_->fetch_sub(1) - 1 > 0) {
        PostToUi([this] { emit observedGameCountChanged(); });
        return;
    }
    PostToUi([this] {
        // Counted again on the UI thread, because another client may have started since the post;
        // its session must not be cancelled.
        if (observedGames_->load() == 0 && gameSession_) {
            gameSession_->Cancel();
            gameSession_.reset();
        }
        emit observedGameCountChanged();
        // The launcher closes only when no game is left and no operation is running.
        if (observedGames_->load() != 0 || State() != LauncherState::Idle) {
            return;
        }
        // A visible window means that the launcher is in use again, so it stays open. After an
        // abnormal exit RunGameWatch posts its reveal of the window before this code is posted.
        if (services_.Shell->VisibleMainWindow() == nullptr) {
            Logger::Info("Game exited while the patcher was hidden; closing patcher");
            services_.Shell->RequestShutdown();
        }
    });
}

// Runs one probe in the background. The work gets copies of the probe, the address and the
// lifetime token, so it does not need the view model while it runs.
void MainViewModel::StartNetworkProbe(std::string label, int pingCount, bool withTcpCheck) {
    if (!services_.NetworkProbe) {
        return;
    }
    const auto probe = services_.NetworkProbe;
    const std::string address = LinkServerAddress();
    const std::stop_token token = LifetimeToken();
    (void)Context().Pool.Submit([probe, address, label, pingCount, withTcpCheck, token] {
        try {
            probe->Run(address, label, pingCount, withTcpCheck, token);
        } catch (const CancelledError&) {
        } catch (const std::exception& failure) {
            // The probe is diagnostic only: a failure is logged and the player sees nothing of it.
            Logger::Debug(std::string("Network probe failed: ") + failure.what());
        }
    });
}

}  // namespace QuendaLauncher
