/*
 * Supplies the device id for a game launch from a small JSON cache file, which this code reads but
 * does not write. GetDeviceIdForLaunch triggers the one-time load in StartRegistration, then
 * prefers the id held in memory and otherwise reads the file again. mutex_ guards the load and
 * registered_, idMutex_ guards deviceId_, and where both are held mutex_ is taken first.
 */
#include "QuendaLauncher/Services/Launch/DeviceFingerprintService.h"

#include <exception>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/DeviceCache.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/TextEncoding.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

fs::path DeviceFingerprintService::CachePath(const fs::path& dataRoot) {
    return dataRoot / ".cache" / "device.json";
}

DeviceFingerprintService::DeviceFingerprintService(fs::path cacheFile) : cacheFile_(std::move(cacheFile)) {}

std::optional<std::string> DeviceFingerprintService::LoadCache() const {
    std::error_code error;
    // With the error code overload, a failed lookup counts as a missing file instead of throwing.
    if (!fs::exists(cacheFile_, error)) {
        return std::nullopt;
    }
    try {
        const std::string text = JsonDocumentText(Platform::ReadFile(cacheFile_, MaxCacheBytes));
        const std::optional<DeviceCache> cache = P2PJsonContext::Deserialize<DeviceCache>(text);
        if (!cache) {
            return std::nullopt;
        }
        return cache->deviceId;
    } catch (const std::exception& failure) {
        Logger::Debug(std::string("Device cache not read: ") + failure.what());
        return std::nullopt;
    }
}

void DeviceFingerprintService::StartRegistration() {
    std::lock_guard lock(mutex_);
    if (registered_) {
        return;
    }
    std::optional<std::string> loaded = LoadCache();
    {
        std::lock_guard idLock(idMutex_);
        deviceId_ = std::move(loaded);
    }
    // Set even when no id was found, so later calls do not repeat the load.
    registered_ = true;
}

std::optional<std::string> DeviceFingerprintService::GetDeviceIdForLaunch(std::chrono::milliseconds limit) {
    StartRegistration();
    WaitForRegistration(limit);
    {
        std::lock_guard idLock(idMutex_);
        if (deviceId_ && !IsBlank(*deviceId_)) {
            return deviceId_;
        }
    }
    // Reached when the kept id is absent or blank. A file written since the first load is still
    // picked up here, but the result is not stored in deviceId_.
    return LoadCache();
}

void DeviceFingerprintService::WaitForRegistration(std::chrono::milliseconds) {
    // The registration ends inside StartRegistration, under the lock; taking the lock is the wait.
    std::lock_guard lock(mutex_);
}

}  // namespace QuendaLauncher
