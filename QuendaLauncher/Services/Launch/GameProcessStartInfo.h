#pragma once
// How the game client is to be started: the program, its arguments, its folder and the
// environment it gets. The launch preparation fills parts of it in before the start.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QuendaLauncher {

struct GameProcessStartInfo {
    std::filesystem::path ExecutablePath;
    std::string Arguments;
    std::filesystem::path WorkingDirectory;
    // Started through the desktop's default action, which passes no environment of its own.
    bool UseShellExecute = false;
    // The environment of the started process, in order; names are compared ignoring case.
    std::vector<std::pair<std::string, std::string>> Environment;

    // Sets the variable, replacing an entry of the same name in any case.
    void SetEnvironmentVariable(std::string_view name, std::string value);
    std::optional<std::string> FindEnvironmentVariable(std::string_view name) const;
};

}  // namespace QuendaLauncher
