#pragma once
// Deletes a launcher installation folder once the launcher that asked for it has ended. A game
// client may be installed inside that folder: a folder holding a client executable or a
// "game.manifest" is kept, with everything in it, and named in the log.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaUpdater/UpdaterLog.h"

namespace QuendaUpdater {

// Written by the launcher's install; a folder without it is never deleted.
inline constexpr std::string_view InstallationMarker = ".installed";
inline constexpr int FolderRemovalAttempts = 60;
inline constexpr std::chrono::milliseconds FolderRemovalRetryPause{500};

// True when the folder holds a game client directly: its executable (or "bin32" with it) or
// "game.manifest".
bool HoldsGameClient(const std::filesystem::path& folder);

// Deletes everything under folder except the folders that hold a game client, then folder
// itself unless something was kept; returns the kept folders. Fails with the first deletion
// that fails (IoError or AccessDeniedError); what was deleted before stays deleted.
std::vector<std::filesystem::path> RemoveFolderKeepingGameClients(const std::filesystem::path& folder);

// The removal mode: refuses a folder without the marker (1), waits for the process when one is
// given, then deletes with retries: 0 once the folder is gone or only kept game folders remain,
// 1 after the last attempt failed. A launcher that does not end is raised (TimeoutError).
int RemoveFolderAfterExit(const std::string& folder, std::optional<std::int32_t> processId, UpdaterLog& log,
                          QuendaLauncher::IClock& clock = QuendaLauncher::IClock::System());

}  // namespace QuendaUpdater
