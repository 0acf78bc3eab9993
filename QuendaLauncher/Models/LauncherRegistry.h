#pragma once
// The profile registry, launcher.json in the data folder: which profile is selected and which
// developer profiles exist. The launcher only reads it; the player or a developer writes it.

#include <filesystem>
#include <string>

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
    static constexpr std::string_view FileName = "launcher.json";

    Json::String selected = ServerProfile::BuiltIn().front().Id;
    Json::List<DevProfileEntry> devProfiles = std::vector<DevProfileEntry>();

    // Reads the registry; a missing file or folder gives a new registry. Any other failure (an
    // unreadable file, invalid JSON, a registry that is null) is raised as IoError "Your launcher
    // profiles could not be read. The profile file has been preserved." with the cause inside.
    static LauncherRegistry Load(const std::filesystem::path& path);
    // launcher.json in the data folder of the running launcher.
    static std::filesystem::path DefaultPath();

    // The built-in profile that is selected, or the first one (and Selected set to it, in memory
    // only). Developer profiles are never chosen here.
    static ServerProfile ResolveActiveProfile(LauncherRegistry& registry);

    // The selectable servers: the built-in profiles, then one per developer entry.
    std::vector<ServerProfile> SelectableProfiles() const;

    friend bool operator==(const LauncherRegistry&, const LauncherRegistry&) = default;
};
TARNESK_JSON_RECORD(LauncherRegistry);

}  // namespace QuendaLauncher
