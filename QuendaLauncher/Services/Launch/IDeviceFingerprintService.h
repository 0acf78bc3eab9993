#pragma once
// The device identity of this launcher installation, as launches and the view models ask for it.

#include <chrono>
#include <optional>
#include <string>

namespace QuendaLauncher {

class IDeviceFingerprintService {
public:
    virtual ~IDeviceFingerprintService() = default;

    // Takes the id from the device cache, once.
    virtual void StartRegistration() = 0;
    // Starts the registration when needed and answers the held id.
    virtual std::optional<std::string> GetDeviceIdForLaunch(std::chrono::milliseconds limit) = 0;
    // Returns once the registration has ended, or at once when none was started.
    virtual void WaitForRegistration(std::chrono::milliseconds limit) = 0;
    // The id in the device cache; nothing when it is missing, unreadable or malformed.
    virtual std::optional<std::string> LoadCache() const = 0;
};

}  // namespace QuendaLauncher
