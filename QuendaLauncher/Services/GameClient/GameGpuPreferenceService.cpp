/*
 * Turns a free-form preference into one of three known words and stores it in the current user's
 * registry hive under a value named by the executable's canonical path. Normalize runs first, so
 * the rest of Apply sees only those three words: the default one deletes the value, the other two
 * write a short string. A failure inside the try block ends as one warning in the log.
 */
#include "QuendaLauncher/Services/GameClient/GameGpuPreferenceService.h"

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

std::string GameGpuPreferenceService::Normalize(std::optional<std::string_view> preference) {
    if (!preference) {
        return std::string(Default);
    }
    std::string normalized = ToLowerInvariant(Trim(*preference));
    if (normalized == PowerSaving || normalized == HighPerformance) {
        return normalized;
    }
    return std::string(Default);
}

GameGpuPreferenceService::GameGpuPreferenceService(fs::path registryDirectory)
    : registryDirectory_(std::move(registryDirectory)) {}

void GameGpuPreferenceService::Apply(const fs::path& executable,
                                     std::optional<std::string_view> preference) const {
    const std::string fileName = executable.filename().string();
    try {
        const std::string normalized = Normalize(preference);
        // The throw is caught at the end of this same method, so an empty path ends as a logged
        // warning and no value is written.
        if (executable.empty()) {
            throw ArgumentError("The game client's path is empty.", "executable");
        }
        const std::string valueName = fs::weakly_canonical(fs::absolute(executable)).string();
        RegistryStore store(RegistryHive::CurrentUser, registryDirectory_);
        if (normalized == Default) {
            store.DeleteValue(KeyPath, valueName);
            Logger::Debug("GPU preference cleared for " + fileName);
            return;
        }
        // The default word has returned above, so just two cases are left: "high-performance"
        // gives "GpuPreference=2;" and "power-saving" gives "GpuPreference=1;".
        const char digit = normalized == HighPerformance ? '2' : '1';
        store.Write(KeyPath, valueName, std::string("GpuPreference=") + digit + ";");
        Logger::Info("GPU preference applied for " + fileName + ": " + normalized);
    } catch (const std::exception& failure) {
        Logger::Warning("GPU preference failed for " + fileName + ": " + BoundForMessage(failure.what()));
    }
}

}  // namespace QuendaLauncher
