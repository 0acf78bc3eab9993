#pragma once
// Writes the player's graphics-processor choice for the game client executable into the
// current user's per-program GPU preferences, just before the client starts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "QuendaLauncher/Utils/Registry.h"

namespace QuendaLauncher {

class GameGpuPreferenceService {
public:
    static constexpr std::string_view KeyPath = "Software\\Microsoft\\DirectX\\UserGpuPreferences";
    static constexpr std::string_view Default = "default";
    static constexpr std::string_view PowerSaving = "power-saving";
    static constexpr std::string_view HighPerformance = "high-performance";

    // "power-saving" or "high-performance" (surrounding white space and letter case ignored);
    // anything else, and none, is "default".
    static std::string Normalize(std::optional<std::string_view> preference);

    // The preferences in the current user's hive of the registry store in this folder.
    explicit GameGpuPreferenceService(
        std::filesystem::path registryDirectory = RegistryStore::DefaultDirectory());

    // Sets the executable's value (named by its absolute, canonical path), or removes it for
    // "default". Never raises: a failure is logged and the launch goes on with what is stored.
    void Apply(const std::filesystem::path& executable, std::optional<std::string_view> preference) const;

private:
    std::filesystem::path registryDirectory_;
};

}  // namespace QuendaLauncher
