#pragma once
// Places the launcher's default character-appearance presets in the client's userdata/character
// folder: each one that is missing is created, one that exists (the player may have changed it)
// is never opened or replaced. Never fails; it reports what it created, found and could not make.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QuendaLauncher {

struct GameClientDefaultPresetsResult {
    std::int32_t CreatedCount = 0;
    std::int32_t PreservedCount = 0;
    std::vector<std::string> UnavailableFiles;

    bool IsComplete() const { return UnavailableFiles.empty(); }
};

class IGameClientDefaultPresetsService {
public:
    virtual ~IGameClientDefaultPresetsService() = default;
    virtual GameClientDefaultPresetsResult EnsureDefaults(const std::filesystem::path& clientFolder) = 0;
};

class GameClientDefaultPresetsService final : public IGameClientDefaultPresetsService {
public:
    struct Preset {
        std::string_view FileName;
        std::int32_t Size;
        std::string_view Sha256;  // hexadecimal, either case
    };
    // The presets, in the order they are placed.
    static const std::vector<Preset>& Presets();
    // The name of a preset's embedded resource.
    static std::string ResourceName(std::string_view fileName);

    using ResourceLookup = std::function<std::optional<std::string_view>(std::string_view name)>;

    // Resources come from the program's embedded resources unless given.
    explicit GameClientDefaultPresetsService(ResourceLookup resources = nullptr);

    GameClientDefaultPresetsResult EnsureDefaults(const std::filesystem::path& clientFolder) override;

private:
    std::string PresetBytes(const Preset& preset) const;

    ResourceLookup resources_;
    std::mutex mutex_;
};

}  // namespace QuendaLauncher
