/*
 * Keeps the list of environment changes at one entry per name, whatever the case, with both
 * setting and removing going through Replace.
 */
#include "QuendaLauncher/Services/Launch/GameProcessStartInfo.h"

#include <algorithm>

#include "QuendaLauncher/Base/Text.h"

namespace QuendaLauncher {

namespace {

// The old entry goes before the new one is appended, so setting "Path" and then "PATH" leaves only
// "PATH", at the end of the list.
void Replace(std::vector<Platform::EnvironmentChange>& changes, std::string_view name,
             std::optional<std::string> value) {
    std::erase_if(changes, [name](const auto& change) { return EqualsIgnoringAsciiCase(change.Name, name); });
    changes.push_back({std::string(name), std::move(value)});
}

}  // namespace

void GameProcessStartInfo::SetEnvironmentVariable(std::string_view name, std::string value) {
    Replace(Environment, name, std::move(value));
}

void GameProcessStartInfo::RemoveEnvironmentVariable(std::string_view name) {
    // An entry without a value stands for removal.
    Replace(Environment, name, std::nullopt);
}

std::optional<std::string> GameProcessStartInfo::FindEnvironmentVariable(std::string_view name) const {
    const auto found = std::find_if(Environment.begin(), Environment.end(), [name](const auto& change) {
        return EqualsIgnoringAsciiCase(change.Name, name);
    });
    // Both an absent entry and a removal come out as nothing.
    return found == Environment.end() ? std::nullopt : found->Value;
}

}  // namespace QuendaLauncher
