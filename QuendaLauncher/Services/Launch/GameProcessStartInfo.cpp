#include "QuendaLauncher/Services/Launch/GameProcessStartInfo.h"

#include <algorithm>

#include "QuendaLauncher/Base/Text.h"

namespace QuendaLauncher {

void GameProcessStartInfo::SetEnvironmentVariable(std::string_view name, std::string value) {
    std::erase_if(Environment,
                  [name](const auto& entry) { return EqualsIgnoringAsciiCase(entry.first, name); });
    Environment.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> GameProcessStartInfo::FindEnvironmentVariable(std::string_view name) const {
    const auto found = std::find_if(Environment.begin(), Environment.end(), [name](const auto& entry) {
        return EqualsIgnoringAsciiCase(entry.first, name);
    });
    return found == Environment.end() ? std::nullopt : std::optional<std::string>(found->second);
}

}  // namespace QuendaLauncher
