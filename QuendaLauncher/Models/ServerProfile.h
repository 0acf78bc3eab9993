#pragma once
// A server profile: one game service the launcher serves (its update origins, its game server)
// and the folder that holds that service's client. The launcher carries one built-in profile,
// the service's production profile; developer profiles come from launcher.json.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace QuendaLauncher {

// A further game server that the client's server lists offer beside the profile's own.
struct GameServerEntry {
    std::string Name;
    std::string Address;  // "port:host"

    friend bool operator==(const GameServerEntry&, const GameServerEntry&) = default;
};

struct ServerProfile {
    static constexpr std::string_view ProductionId = "tarnesk";
    static constexpr std::string_view DefaultGameExecutable = "ZorazedIviduz.exe";
    // Game server addresses are "port:host".
    static constexpr std::string_view AddressPattern = "^([0-9]{1,5}):([A-Za-z0-9.-]{1,253})$";

    std::string Id;
    std::string Name;         // shown in lists and used for the launcher shortcuts
    std::string DisplayName;  // further display text
    std::string LanguageCode;
    std::string ProfilePath;  // absolute, or relative to the launcher's folder
    std::string GameExecutable = std::string(DefaultGameExecutable);
    std::vector<std::string> PatchServers;  // base URLs of the update origins
    std::string BrandText;
    std::string GameServerAddress;          // "port:host"
    std::vector<std::string> ExtraEntries;  // empty in every profile
    std::string LinkServerAddress;          // "host:port" the status probe tests; empty: no probe
    std::string ServerListTitle;            // first line of the client's server lists
    std::vector<GameServerEntry> AdditionalServers;
    bool IsDev = false;

    // The built-in profiles, the production profile first.
    static const std::vector<ServerProfile>& BuiltIn();
    // The production game server and its mirror twin.
    static std::array<std::string, 2> BuiltInGameServers();
    // Whether the address is one of the two built-in game server addresses (ignoring case).
    static bool IsBuiltInGameServer(std::string_view address);

    // ProfilePath when rooted, else under the launcher's folder (by default the running one's).
    std::filesystem::path GetProfileRoot() const;
    std::filesystem::path GetProfileRoot(const std::filesystem::path& launcherDirectory) const;
    // <data folder>/.cache/profiles/<key of the profile root>: one cache per client folder.
    std::filesystem::path GetCacheDirectory() const;
    std::filesystem::path GetCacheDirectory(const std::filesystem::path& launcherDirectory) const;
    std::filesystem::path GetDataDirectory() const { return GetCacheDirectory() / "data"; }
    std::filesystem::path GetVerifyDirectory() const { return GetCacheDirectory() / "verify"; }

    // The profile's text is its name.
    const std::string& ToString() const { return Name; }

    bool IsProduction() const { return !IsDev && Id == ProductionId; }
};

}  // namespace QuendaLauncher
