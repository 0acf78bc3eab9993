/*
 * Sets up what a started client needs to identify its launch, then talks to it from two background
 * threads. ApplyAsync gathers ids and file hashes, renders them as key=value lines and creates the
 * launch pipe before naming it in the start description, so it must run before the client starts.
 * One thread runs ServeOnce, which hands the text to one admitted peer within a time limit; the
 * other runs ListenTelemetry, which cuts received bytes into lines for HandleLine. Both use one
 * context, which admits peers, observes matching events and takes over the threads.
 */
#include "QuendaLauncher/Services/Launch/GameLaunchBootstrapService.h"

#include <unistd.h>

#include <cstring>
#include <exception>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/LocalPipe.h"
#include "QuendaLauncher/Services/Launch/DeviceFingerprintService.h"
#include "QuendaLauncher/Services/Launch/GameLaunchTelemetryEvent.h"
#include "QuendaLauncher/Services/Launch/TelemetryLineSplitter.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/RequestDeadline.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kHashBlockBytes = 64 * 1024;
// A connection's reads wake this often to notice a stop; the wait itself has no end.
constexpr auto kReadHorizon = 24h;

bool HasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Without the cast a UTF-8 byte such as 0xC3 is negative where char is signed, would
        // compare below 0x20, and a value with an accented letter would be refused.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// AppendLine leaves out a key whose value is blank; the word keeps the key present and tells the
// reader that the value was not known.
std::string OrUnknown(std::string value) {
    return IsBlank(value) ? std::string("unknown") : std::string(Trim(value));
}

// Whether the text names the launch: any of the usual GUID forms of the same 128 bits.
bool NamesLaunch(std::string_view text, const Guid& launchId) {
    const auto parsed = Guid::Parse(Trim(text));
    return parsed && *parsed == launchId;
}

// The session field is required and must name this launch; launch_id may be absent, but when
// present it must agree as well. A line with the right session and another launch's launch_id is
// therefore dropped.
bool BelongsToLaunch(const GameLaunchTelemetryLine& line, const Guid& launchId) {
    const auto session = line.Fields.find("session");
    if (session == line.Fields.end() || !NamesLaunch(session->second, launchId)) {
        return false;
    }
    const auto launch = line.Fields.find("launch_id");
    return launch == line.Fields.end() || NamesLaunch(launch->second, launchId);
}

void HandleLine(std::string_view line, GameLaunchBootstrapContext& context,
                const GameLaunchTelemetryParser& parser, const GameLaunchTelemetryCallback& callback) {
    if (IsBlank(line) || !parser) {
        return;
    }
    const std::optional<GameLaunchTelemetryLine> event = parser(line);
    if (!event || !BelongsToLaunch(*event, context.LaunchGuid())) {
        Logger::Debug("Ignoring telemetry with mismatched launch identity");
        return;
    }
    // Observed before the callback is considered, so the context has seen the event even when
    // there is no callback or it throws, and before the report below is built from the context.
    context.Observe(*event);
    if (!callback) {
        return;
    }
    // A throwing callback must not leave this function: the exception would reach the handler in
    // ListenTelemetry, outside its accept loop, and end telemetry for the rest of the launch.
    try {
        GameLaunchTelemetryLine reported = *event;
        reported.Fields = context.BuildReportContext(&*event);
        callback(reported);
    } catch (const std::exception& failure) {
        Logger::Debug(std::string("Game launch telemetry callback failed: ") + failure.what());
    }
}

}  // namespace

GameLaunchBootstrapService::GameLaunchBootstrapService(IClock& clock, TimerQueue& timers, Options options)
    : options_(std::move(options)), clock_(clock), timers_(timers) {}

std::string GameLaunchBootstrapService::LaunchPipeName(const Guid& launchId) {
    return "Tarnesk.Launch." + launchId.ToCompactString();
}

std::string GameLaunchBootstrapService::TelemetryPipeName(const Guid& launchId) {
    return "Tarnesk.LaunchTelemetry." + launchId.ToCompactString();
}

// A missing path, a failed open or a failed read yields "unknown" and a debug line instead of an
// exception, so a launch does not fail because a program could not be measured.
std::string GameLaunchBootstrapService::MeasureExecutableHash(const fs::path& path) {
    const auto unavailable = [&path](std::string_view reason) {
        Logger::Debug("Executable diagnostic hash unavailable: " + BoundForMessage(path.string()) + ": " +
                      BoundForMessage(reason));
        return std::string("unknown");
    };
    if (path.empty()) {
        return unavailable("no executable path");
    }
    std::optional<Platform::Descriptor> file;
    try {
        file = Platform::OpenFile(path, Platform::OpenMode::Read);
    } catch (const std::exception& failure) {
        return unavailable(failure.what());
    }
    Sha256Hasher hasher;
    std::vector<char> block(kHashBlockBytes);
    try {
        // Zero bytes read means the end of the file. A short read is fine, since only the first
        // got bytes of the block are hashed.
        while (const std::size_t got = Platform::ReadSome(file->Get(), block.data(), block.size(), path)) {
            hasher.Add({reinterpret_cast<const std::uint8_t*>(block.data()), got});
        }
    } catch (const std::exception&) {
        // The bytes hashed so far are given up: a digest of part of the file would look like a
        // valid hash of a different program.
        Logger::Debug("Executable diagnostic hash unavailable: could not read " +
                      BoundForMessage(path.string()));
        return std::string("unknown");
    }
    return hasher.FinishHex();
}

void GameLaunchBootstrapService::AppendLine(std::string& text, std::string_view key,
                                            const std::optional<std::string>& value) {
    if (!value || IsBlank(*value)) {
        return;
    }
    const std::string_view trimmed = Trim(*value);
    // Checks the trimmed value because that is what gets written. For example "a\nserver_id=b" is
    // refused, since it would end its line and add a server_id line.
    if (HasControlCharacter(trimmed)) {
        throw ArgumentError("The launch value '" + std::string(key) + "' holds a control character",
                            std::string(key));
    }
    text.append(key).append("=").append(trimmed).append("\n");
}

std::string GameLaunchBootstrapService::BuildBootstrap(const GameLaunchBootstrapValues& values) {
    std::string text;
    AppendLine(text, "launcher_device_id", values.DeviceId);
    AppendLine(text, "launch_session_id", values.LaunchId);
    AppendLine(text, "launch_id", values.LaunchId);
    AppendLine(text, "installation_id", OrUnknown(values.InstallationId));
    AppendLine(text, "game_release", OrUnknown(values.GameRelease));
    AppendLine(text, "exe_sha256", OrUnknown(values.ExecutableSha256));
    AppendLine(text, "telemetry_pipe", values.TelemetryPipe);
    AppendLine(text, "launcher_pid", values.LauncherProcessId);
    AppendLine(text, "launcher_version", values.LauncherVersion);
    AppendLine(text, "server_id", values.ServerId);
    AppendLine(text, "launcher_channel", values.LauncherChannel);
    AppendLine(text, "game_update_channel", values.GameChannel);
    return text;
}

std::shared_ptr<GameLaunchBootstrapContext> GameLaunchBootstrapService::ApplyAsync(
    GameProcessStartInfo& start, GameLaunchRequest request) {
    if (start.UseShellExecute) {
        return nullptr;
    }
    const Guid launchId = request.LaunchId ? *request.LaunchId : Guid::New();
    const std::string launchPipe = LaunchPipeName(launchId);
    const std::string telemetryPipe = TelemetryPipeName(launchId);

    std::optional<std::string> deviceId;
    if (options_.Devices) {
        try {
            deviceId = options_.Devices->GetDeviceIdForLaunch(DeviceFingerprintService::LaunchWait);
        } catch (const std::exception& failure) {
            Logger::Debug(std::string("Game launch bootstrap device id failed: ") + failure.what());
        }
    }
    // The device id comes from a file on disk: one that could break the text is left out.
    if (deviceId && HasControlCharacter(Trim(*deviceId))) {
        Logger::Debug("Game launch bootstrap device id failed: the id holds a control character");
        // Left in place, the id would make AppendLine throw and stop the launch.
        deviceId.reset();
    }

    GameLaunchBootstrapContext::Identity identity;
    identity.LaunchId = launchId;
    identity.TelemetryPipeName = telemetryPipe;
    identity.InstallationId = OrUnknown(options_.InstallationId ? options_.InstallationId() : std::string());
    identity.GameRelease = OrUnknown(request.GameRelease.value_or(""));
    identity.ExecutableSha256 = MeasureExecutableHash(start.ExecutablePath);
    identity.LauncherExecutableSha256 = MeasureExecutableHash(options_.LauncherExecutable);

    GameLaunchBootstrapValues values;
    values.DeviceId = deviceId;
    values.LaunchId = launchId.ToCompactString();
    values.TelemetryPipe = telemetryPipe;
    values.LauncherChannel = request.LauncherChannel;
    values.GameChannel = request.GameChannel;
    values.ServerId = request.ServerId;
    values.InstallationId = identity.InstallationId;
    values.GameRelease = identity.GameRelease;
    values.ExecutableSha256 = identity.ExecutableSha256;
    values.LauncherProcessId = std::to_string(::getpid());
    values.LauncherVersion = options_.LauncherVersion;
    // The text is built before the pipe and the environment variable, so when a value is refused
    // the start description is still unchanged and no thread has to be stopped.
    const std::string text = BuildBootstrap(values);

    // Made on the calling thread, not in ServeOnce: the pipe exists before the caller can start
    // the client, and a failure here reaches the caller.
    auto pipe = std::make_shared<Platform::LocalPipeListener>(launchPipe);
    auto context = std::make_shared<GameLaunchBootstrapContext>(identity, clock_);
    start.SetEnvironmentVariable(EnvironmentVariable, launchPipe);

    IClock& clock = clock_;
    TimerQueue& timers = timers_;
    // Becomes true only when ServeOnce delivered the text, and false after expiry, a stop or a
    // failure.
    auto delivered = std::make_shared<std::promise<bool>>();
    auto deliveryResult = delivered->get_future().share();
    auto listened = std::make_shared<std::promise<void>>();
    auto listenerRun = listened->get_future().share();
    // The threads hold the context by reference: it joins them before it goes.
    GameLaunchBootstrapContext& held = *context;
    std::jthread delivery(
        [pipe, text, launchPipe, &held, &clock, &timers, delivered](std::stop_token stop) mutable {
            const bool result = ServeOnce(*pipe, text, launchPipe, held, stop, clock, timers);
            // Closed before the result is known, so a later client finds no pipe.
            pipe.reset();
            delivered->set_value(result);
        });
    GameLaunchTelemetryParser parser =
        request.Parser ? std::move(request.Parser) : GameLaunchTelemetryEvent::PipeParser(clock_);
    // This callable takes no stop token, so a stop request on the jthread does not reach the loop;
    // the context's own telemetry token ends it.
    std::jthread listener(
        [&held, parser = std::move(parser), callback = std::move(request.Callback), &clock, listened] {
            ListenTelemetry(held, parser, callback, held.TelemetryStopToken(), clock);
            listened->set_value();
        });
    context->Attach(std::move(delivery), std::move(deliveryResult), std::move(listener),
                    std::move(listenerRun));

    Logger::Info("Game launch bootstrap prepared: launch_id=" + context->LaunchId() +
                 ", installation_id=" + identity.InstallationId + ", game_release=" + identity.GameRelease +
                 ", exe_sha256=" + identity.ExecutableSha256 + ", telemetryPipe=" + telemetryPipe);
    return context;
}

// Accepts peers until one is admitted, gives that one the text and is done. Refused peers do not
// use up the delivery, but the 30 seconds run from the start of the method: after refusals lasting
// 12 seconds, 18 remain for the client.
bool GameLaunchBootstrapService::ServeOnce(Platform::LocalPipeListener& pipe, const std::string& text,
                                           const std::string& pipeName,
                                           const GameLaunchBootstrapContext& context, std::stop_token stop,
                                           IClock& clock, TimerQueue& timers) {
    const auto deadline = clock.SteadyNow() + DeliveryLimit;
    // The delivery's time limit is a timer on the service's queue: it stops every wait below.
    const RequestDeadline limit(timers, stop, DeliveryLimit);
    const std::stop_token waitStop = limit.Token();
    try {
        for (;;) {
            std::optional<Platform::LocalPipeConnection> connection = pipe.Accept(waitStop);
            if (!connection) {
                if (limit.Expired()) {
                    Logger::Debug("Game launch bootstrap expired: " + pipeName);
                }
                return false;
            }
            const Platform::PeerCredentials peer = connection->Peer();
            if (!context.AdmitsPeer(peer.UserId, peer.ProcessId, deadline, waitStop)) {
                Logger::Info("Game launch bootstrap refused process " + std::to_string(peer.ProcessId) +
                             " on " + pipeName);
                continue;
            }
            // The try block surrounds the loop, so a failed write ends the delivery with false; no
            // second client is served after it.
            connection->Write(text, deadline, clock);
            // Delivered once the client has read all of the text, even while it keeps its end
            // open, or once it closed its end; a client that breaks off has been handed it all.
            if (!connection->WaitUntilRead(deadline, waitStop, clock)) {
                Logger::Debug("Game launch bootstrap expired: " + pipeName);
                return false;
            }
            Logger::Info("Game launch bootstrap delivered: " + pipeName);
            return true;
        }
    } catch (const CancelledError&) {
        if (limit.Expired()) {
            Logger::Debug("Game launch bootstrap expired: " + pipeName);
        }
        return false;
    } catch (const std::exception& failure) {
        Logger::Debug(std::string("Game launch bootstrap failed: ") + failure.what());
        return false;
    }
}

// Serves one peer at a time, so a second client waits until the current one closes its end. The
// outer loop then accepts again, which lets a successor of the first process report too.
void GameLaunchBootstrapService::ListenTelemetry(GameLaunchBootstrapContext& context,
                                                 const GameLaunchTelemetryParser& parser,
                                                 const GameLaunchTelemetryCallback& callback,
                                                 std::stop_token stop, IClock& clock) {
    try {
        // Created inside the try block on the listener's thread: when it fails, the launch goes on
        // without telemetry.
        Platform::LocalPipeListener pipe(context.TelemetryPipeName());
        while (!stop.stop_requested()) {
            std::optional<Platform::LocalPipeConnection> connection = pipe.Accept(stop);
            if (!connection) {
                return;
            }
            const Platform::PeerCredentials peer = connection->Peer();
            if (!context.AdmitsPeer(peer.UserId, peer.ProcessId, clock.SteadyNow() + kReadHorizon, stop)) {
                Logger::Info("Game launch telemetry refused process " + std::to_string(peer.ProcessId));
                continue;
            }
            // One splitter per connection, so an unfinished line of one client is not joined to
            // the first bytes of the next.
            TelemetryLineSplitter splitter;
            const auto onLine = [&](std::string_view line) { HandleLine(line, context, parser, callback); };
            char buffer[4096];
            for (;;) {
                std::size_t got = 0;
                try {
                    got = connection->Read(buffer, sizeof buffer, clock.SteadyNow() + kReadHorizon, stop,
                                           clock);
                } catch (const TimeoutError&) {
                    // A quiet client is not dropped: the read starts over with a new horizon, on
                    // the same connection and with the same splitter.
                    continue;
                }
                if (got == 0) {
                    splitter.Finish(onLine);
                    break;
                }
                // A line can span several reads, and one read can hold several lines, so the bytes
                // go through the splitter.
                splitter.Feed({buffer, got}, onLine);
            }
        }
    } catch (const CancelledError&) {
    } catch (const std::exception& failure) {
        // Caught here because an exception leaving a thread's callable ends the whole program;
        // this way only the telemetry stops, and the caller's listened promise is still fulfilled.
        Logger::Debug(std::string("Game launch telemetry listener failed: ") + failure.what());
    }
}

}  // namespace QuendaLauncher
