#pragma once
// The few switches the launcher sets in the game client's own settings files in "userdata": the
// one-time copy of the files under their earlier names, the crash uploader and the in-game chat
// presence. Every edit is made in place, byte for byte, and a file that needs no change is not
// written.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Services/Launch/GameClientContract.h"

namespace QuendaLauncher {

// What one presence switch found and did.
enum class DiscordPresenceFileResult {
    NoFile = 0,
    Switched = 1,
    AlreadyOn = 2,
    KeyAbsent = 3,
    OtherValue = 4,
    Failed = 5,
};

std::string_view DiscordPresenceFileResultName(DiscordPresenceFileResult result);

class TarneskClientSettings {
public:
    static constexpr std::string_view UserDataFolder = GameClientContract::UserDataFolder;
    static constexpr std::string_view SystemSettingsName = GameClientContract::SystemSettingsName;
    static constexpr std::string_view EarlierSystemSettingsName = "SystemSettings.ini";
    static constexpr std::string_view ProjectSettingsName = GameClientContract::ProjectSettingsName;
    static constexpr std::string_view EarlierProjectSettingsName =
        GameClientContract::EarlierProjectSettingsName;

    // The client's settings file, after the settings files were copied once from their earlier
    // names and the crash uploader was switched on. Raises file failures of the copy.
    static std::filesystem::path GetSystemSettingsPath(const std::filesystem::path& gameFolder);

    // Sets CrashUploader = 0 lines (any section) to 1. Never raises: a failure is logged and
    // leaves the file as it was.
    static void EnableCrashUploader(const std::filesystem::path& file);

    // Switches presence on in the game folder's project settings unless the folder is in handled
    // or presence is not allowed; true when the folder was added to handled (the caller keeps it).
    static bool EnableDiscordPresenceOnce(const std::filesystem::path& gameFolder,
                                          std::vector<std::string>& handled, bool allowed);

    // Sets [Integrations] DiscordPresence from 0 to 1 in one file. Never raises.
    static DiscordPresenceFileResult EnableDiscordPresence(const std::filesystem::path& file);

    // Where the presence value of a text stands: a result when nothing is to be written, else the
    // position and length of the run of zeros to replace.
    struct PresenceValue {
        std::optional<DiscordPresenceFileResult> Result;
        std::size_t Position = 0;
        std::size_t Length = 0;
    };
    static PresenceValue FindDiscordPresenceValue(std::u32string_view text);

    // The text with every CrashUploader = 0 line switched to 1.
    static std::u32string SwitchCrashUploaderOn(std::u32string_view text);

    // Copies earlier to newer in the folder once: nothing happens when newer exists or earlier
    // does not. Tolerates only another writer making newer meanwhile.
    static void MigrateFile(const std::filesystem::path& folder, std::string_view earlier,
                            std::string_view newer);
};

}  // namespace QuendaLauncher
