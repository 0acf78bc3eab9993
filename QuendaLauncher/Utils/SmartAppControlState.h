#pragma once
// Whether the system's application control policy is on, to explain a start that the system
// blocked: "off", "on", "evaluation", another number as it stands, or nothing when unknown.

#include <optional>
#include <string>

#include "QuendaLauncher/Utils/Registry.h"

namespace QuendaLauncher {

class SmartAppControlState {
public:
    static constexpr std::string_view PolicyKey = "SYSTEM\\CurrentControlSet\\Control\\CI\\Policy";
    static constexpr std::string_view PolicyValue = "VerifiedAndReputablePolicyState";

    // The state from the machine hive; only a 32-bit number counts, any failure gives nothing.
    static std::optional<std::string> Read(const RegistryStore& machineHive);
    static std::optional<std::string> Read();

    // The Warning line for a game start that the system refused.
    static std::string BlockedStartMessage(const std::optional<std::string>& state);
};

}  // namespace QuendaLauncher
