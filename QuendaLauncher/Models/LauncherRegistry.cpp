/*
 * Maps registry records to JSON and turns their entries into server profiles. Built-in profiles
 * come from ServerProfile, while developer entries are converted on demand. Selection is resolved
 * against the built-in ones alone, so the two methods can disagree about a developer id.
 */
#include "QuendaLauncher/Models/LauncherRegistry.h"

namespace QuendaLauncher {

TARNESK_JSON_CONTRACT(DevProfileEntry, JsonField(DevProfileEntry, id), JsonField(DevProfileEntry, name),
                      JsonField(DevProfileEntry, profilePath), JsonField(DevProfileEntry, gameExecutable),
                      JsonField(DevProfileEntry, patchServers))

TARNESK_JSON_CONTRACT(LauncherRegistry, JsonField(LauncherRegistry, selected),
                      JsonField(LauncherRegistry, devProfiles))

ServerProfile DevProfileEntry::ToProfile() const {
    // patchServers has no counterpart set here, so it stays behind in the entry.
    ServerProfile profile;
    profile.Id = std::string(Json::Text(id));
    profile.Name = std::string(Json::Text(name));
    profile.ProfilePath = std::string(Json::Text(profilePath));
    profile.GameExecutable = std::string(Json::Text(gameExecutable));
    profile.IsDev = true;
    return profile;
}

ServerProfile LauncherRegistry::ResolveActiveProfile(LauncherRegistry& registry) {
    const auto& builtIn = ServerProfile::BuiltIn();
    for (const ServerProfile& profile : builtIn) {
        if (registry.selected && profile.Id == *registry.selected) {
            return profile;
        }
    }
    // Reached for an absent id and for one that matches no built-in exactly, including a developer
    // id, which is overwritten here. front() needs a non-empty built-in list.
    registry.selected = builtIn.front().Id;
    return builtIn.front();
}

std::vector<ServerProfile> LauncherRegistry::SelectableProfiles() const {
    std::vector<ServerProfile> profiles = ServerProfile::BuiltIn();
    for (const DevProfileEntry& entry : Json::Items(devProfiles)) {
        profiles.push_back(entry.ToProfile());
    }
    return profiles;
}

}  // namespace QuendaLauncher
