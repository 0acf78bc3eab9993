#include "QuendaLauncher/Models/LauncherRegistry.h"

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/TextEncoding.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

TARNESK_JSON_CONTRACT(DevProfileEntry, JsonField(DevProfileEntry, id), JsonField(DevProfileEntry, name),
                      JsonField(DevProfileEntry, profilePath), JsonField(DevProfileEntry, gameExecutable),
                      JsonField(DevProfileEntry, patchServers))

TARNESK_JSON_CONTRACT(LauncherRegistry, JsonField(LauncherRegistry, selected),
                      JsonField(LauncherRegistry, devProfiles))

namespace {

// A profile registry is a few hundred bytes; anything near this is not one.
constexpr std::uintmax_t kMaxRegistryBytes = 4u << 20;

}  // namespace

ServerProfile DevProfileEntry::ToProfile() const {
    ServerProfile profile;
    profile.Id = std::string(Json::Text(id));
    profile.Name = std::string(Json::Text(name));
    profile.ProfilePath = std::string(Json::Text(profilePath));
    profile.GameExecutable = std::string(Json::Text(gameExecutable));
    profile.IsDev = true;
    return profile;
}

fs::path LauncherRegistry::DefaultPath() {
    return LauncherUserDataPaths::GetRoot(LauncherUserDataPaths::LauncherDirectory()) / FileName;
}

LauncherRegistry LauncherRegistry::Load(const fs::path& path) {
    try {
        std::string bytes;
        try {
            bytes = Platform::ReadFile(path, kMaxRegistryBytes);
        } catch (const NotFoundError&) {
            return LauncherRegistry{};
        }
        auto registry = P2PJsonContext::Deserialize<LauncherRegistry>(JsonDocumentText(bytes));
        if (!registry) {
            throw InvalidDataError("The launcher profile registry is empty.");
        }
        return std::move(*registry);
    } catch (const std::exception& failure) {
        Logger::Error("Launcher profiles could not be read from " + path.filename().string(), &failure);
        throw IoError("Your launcher profiles could not be read. The profile file has been preserved.",
                      std::current_exception());
    }
}

ServerProfile LauncherRegistry::ResolveActiveProfile(LauncherRegistry& registry) {
    const auto& builtIn = ServerProfile::BuiltIn();
    for (const ServerProfile& profile : builtIn) {
        if (registry.selected && profile.Id == *registry.selected) {
            return profile;
        }
    }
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
