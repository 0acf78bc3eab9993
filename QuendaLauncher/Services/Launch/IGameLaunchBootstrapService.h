#pragma once
// The bootstrap of one start of the game client, as the launch flow prepares it.

#include <memory>

#include <optional>
#include <string>
#include "QuendaLauncher/Services/Launch/GameLaunchBootstrapContext.h"

#include "QuendaLauncher/Services/Launch/GameLaunchTelemetryLine.h"
#include "QuendaLauncher/Services/Launch/GameProcessStartInfo.h"
#include "QuendaLauncher/Utils/Guid.h"

namespace QuendaLauncher {

// What one launch tells the client beside its identity; absent texts are left out.
struct GameLaunchRequest {
    std::optional<std::string> LauncherChannel;
    std::optional<std::string> GameChannel;
    std::optional<std::string> ServerId;
    std::optional<std::string> GameRelease;
    // A new random id when none is given.
    std::optional<Guid> LaunchId;
    // Reads the client's telemetry lines; without it, GameLaunchTelemetryEvent's pipe parser.
    GameLaunchTelemetryParser Parser;
    GameLaunchTelemetryCallback Callback;
};

class IGameLaunchBootstrapService {
public:
    virtual ~IGameLaunchBootstrapService() = default;

    // Puts the bootstrap into the start description and starts serving the launch's pipes.
    virtual std::shared_ptr<GameLaunchBootstrapContext> ApplyAsync(GameProcessStartInfo& start,
                                                                   GameLaunchRequest request) = 0;
};

}  // namespace QuendaLauncher
