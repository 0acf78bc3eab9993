#pragma once
// How the game client is to be started: the program, its argument vector, its folder and the
// changes to the launcher's environment that it gets. The launch preparation fills parts of it in
// before the start.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Platform/ProcessStart.h"

namespace QuendaLauncher {

struct GameProcessStartInfo {
    std::filesystem::path ExecutablePath;
    // Each reaches the client as one argument of its own, never split or joined by a shell.
    std::vector<std::string> Arguments;
    std::filesystem::path WorkingDirectory;
    // Started through the desktop's default action, which passes no environment of its own.
    bool UseShellExecute = false;
    // Changes to the inherited environment, in order; at most one per name, and names are
    // compared ignoring case, as the client's system compares them.
    std::vector<Platform::EnvironmentChange> Environment;

    // Sets the variable, replacing a change of the same name in any case.
    void SetEnvironmentVariable(std::string_view name, std::string value);
    // Leaves the variable out of the inherited environment, replacing a change of the same name.
    void RemoveEnvironmentVariable(std::string_view name);
    // The value this start sets; nothing when it sets none (or removes the variable).
    std::optional<std::string> FindEnvironmentVariable(std::string_view name) const;
};

}  // namespace QuendaLauncher
