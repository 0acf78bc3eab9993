#pragma once
// Prepares one start of the game client: gives the launch its id, measures the client, hands the
// client a short bootstrap text through a one-shot local pipe named in its environment, and
// listens on a second pipe for the client's telemetry lines. Both pipes live in the user's
// private session folder and speak only to the started client and its successors.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Services/Launch/GameClientContract.h"
#include "QuendaLauncher/Services/Launch/GameLaunchBootstrapContext.h"
#include "QuendaLauncher/Services/Launch/GameLaunchTelemetryLine.h"
#include "QuendaLauncher/Services/Launch/GameProcessStartInfo.h"
#include "QuendaLauncher/Services/Launch/IGameLaunchBootstrapService.h"
#include "QuendaLauncher/Utils/Guid.h"

namespace QuendaLauncher {

class DeviceFingerprintService;
class TimerQueue;

namespace Platform {
class LocalPipeListener;
}

// The values of a bootstrap text, in the order the text carries them.
struct GameLaunchBootstrapValues {
    std::optional<std::string> DeviceId;
    std::string LaunchId;
    std::string TelemetryPipe;
    std::optional<std::string> LauncherChannel;
    std::optional<std::string> GameChannel;
    std::optional<std::string> ServerId;
    std::string InstallationId;
    std::string GameRelease;
    std::string ExecutableSha256;
    std::string LauncherProcessId;
    std::string LauncherVersion;
};

class GameLaunchBootstrapService final : public IGameLaunchBootstrapService {
public:
    static constexpr std::string_view EnvironmentVariable = GameClientContract::BootstrapVariable;
    static constexpr std::chrono::seconds DeliveryLimit{30};

    struct Options {
        // The device id source; launches go on without a device id when null.
        std::shared_ptr<DeviceFingerprintService> Devices;
        // The launcher installation's id (empty when unknown).
        std::function<std::string()> InstallationId;
        // The running launcher program, measured for reports.
        std::filesystem::path LauncherExecutable;
        std::string LauncherVersion;
    };

    // The deliveries' time limits and the telemetry's stamps run on clock, the limits as timers
    // of timers (on the same clock), which outlive the service and its contexts.
    GameLaunchBootstrapService(IClock& clock, TimerQueue& timers, Options options);

    // Sets TARNESK_BOOTSTRAP in the start description and starts serving both pipes; nothing
    // when the description asks for the shell, which passes no environment. The caller admits the
    // client's process id on the context once it has started it. ArgumentError when a value of
    // the bootstrap text holds a control character, before anything is created.
    std::shared_ptr<GameLaunchBootstrapContext> ApplyAsync(GameProcessStartInfo& start,
                                                           GameLaunchRequest request) override;

    // Lower-case hexadecimal SHA-256 of the file, or "unknown" when it cannot be read.
    static std::string MeasureExecutableHash(const std::filesystem::path& path);

    static std::string BuildBootstrap(const GameLaunchBootstrapValues& values);
    // Adds "key=value\n" with the value trimmed, or nothing for a missing or blank value.
    // ArgumentError for a value with a control character: it could end the line and add keys.
    static void AppendLine(std::string& text, std::string_view key, const std::optional<std::string>& value);

    static std::string LaunchPipeName(const Guid& launchId);
    static std::string TelemetryPipeName(const Guid& launchId);

private:
    static bool ServeOnce(Platform::LocalPipeListener& pipe, const std::string& text,
                          const std::string& pipeName, const GameLaunchBootstrapContext& context,
                          std::stop_token stop, IClock& clock, TimerQueue& timers);
    static void ListenTelemetry(GameLaunchBootstrapContext& context, const GameLaunchTelemetryParser& parser,
                                const GameLaunchTelemetryCallback& callback, std::stop_token stop,
                                IClock& clock);

    Options options_;
    IClock& clock_;
    TimerQueue& timers_;
};

}  // namespace QuendaLauncher
