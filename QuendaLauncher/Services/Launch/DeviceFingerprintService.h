#pragma once
// The device id of this launcher installation, for launches: taken once per process from the
// device cache file that an earlier registration stored. Nothing here writes that file; without
// it there is no device id and launches go on without one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "QuendaLauncher/Services/Launch/IDeviceFingerprintService.h"

namespace QuendaLauncher {

class DeviceFingerprintService final : public IDeviceFingerprintService {
public:
    static constexpr std::uintmax_t MaxCacheBytes = 64 * 1024;
    static constexpr std::chrono::milliseconds LaunchWait{2000};

    // The cache file: <data folder>/.cache/device.json.
    static std::filesystem::path CachePath(const std::filesystem::path& dataRoot);

    explicit DeviceFingerprintService(std::filesystem::path cacheFile);

    // Takes the id from the cache file, once: a registration that completed is not run again in
    // the life of this object.
    void StartRegistration() override;
    // Starts the registration when needed and answers the held id; a blank held id sends the
    // launch to the file once more, whose id (even an empty one) is the answer.
    std::optional<std::string> GetDeviceIdForLaunch(std::chrono::milliseconds limit = LaunchWait) override;
    // Returns once the registration has ended, or at once when none was started. The registration
    // only reads a small file and ends before StartRegistration returns, so nothing ever waits
    // here for longer than that read; the limit is the callers' promise of how long they would.
    void WaitForRegistration(std::chrono::milliseconds limit) override;

    // The id in the cache file; nothing when the file is missing, unreadable or malformed.
    std::optional<std::string> LoadCache() const override;

private:
    std::filesystem::path cacheFile_;
    std::mutex mutex_;
    bool registered_ = false;
    // Launches read the held id under its own lock, so a reader sees none or the whole text.
    mutable std::mutex idMutex_;
    std::optional<std::string> deviceId_;
};

}  // namespace QuendaLauncher
