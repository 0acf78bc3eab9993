#pragma once
// The profile registry: which profile is selected and which developer profiles exist. Its file,
// launcher.json, belongs to LauncherRegistryStore.

#include <string>
#include <vector>

#include "QuendaLauncher/Models/JsonContract.h"
#include "QuendaLauncher/Models/ServerProfile.h"

namespace QuendaLauncher {

struct DevProfileEntry {
    Json::String id = std::string();
    Json::String name = std::string();
    Json::String profilePath = std::string();
    Json::String gameExecutable = std::string(ServerProfile::DefaultGameExecutable);
    Json::List<std::string> patchServers = std::vector<std::string>();

    // The selectable profile of this entry (a developer profile).
    ServerProfile ToProfile() const;

    friend bool operator==(const DevProfileEntry&, const DevProfileEntry&) = default;
};
TARNESK_JSON_RECORD(DevProfileEntry);

struct LauncherRegistry {
    Json::String selected = ServerProfile::BuiltIn().front().Id;
    Json::List<DevProfileEntry> devProfiles = std::vector<DevProfileEntry>();

    // The built-in profile that is selected, or the first one (and Selected set to it, in memory
    // only). Developer profiles are never chosen here.
    static ServerProfile ResolveActiveProfile(LauncherRegistry& registry);

    // The selectable servers: the built-in profiles, then one per developer entry.
    std::vector<ServerProfile> SelectableProfiles() const;

    friend bool operator==(const LauncherRegistry&, const LauncherRegistry&) = default;
};
TARNESK_JSON_RECORD(LauncherRegistry);

}  // namespace QuendaLauncher
