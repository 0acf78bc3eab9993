/*
 * Reads the policy value from the registry and turns it into a word for the message, treating an
 * unreadable and an absent value alike as no state.
 */
#include "QuendaLauncher/Utils/SmartAppControlState.h"

#include <exception>

namespace QuendaLauncher {

std::optional<std::string> SmartAppControlState::Read(const RegistryStore& machineHive) {
    std::optional<std::uint32_t> value;
    try {
        value = machineHive.ReadDWord(PolicyKey, PolicyValue);
    } catch (const std::exception&) {
        // The state only explains a failure; being unable to read it is not one of its own.
        return std::nullopt;
    }
    if (!value) {
        return std::nullopt;
    }
    switch (*value) {
        case 0:
            return "off";
        case 1:
            return "on";
        case 2:
            return "evaluation";
        default:
            // A number without a name here is kept, so the message still shows what was read.
            return std::to_string(*value);
    }
}

std::optional<std::string> SmartAppControlState::Read() {
    try {
        // The store is created before the other overload's try block is entered, so an exception
        // from that is caught here.
        return Read(RegistryStore(RegistryHive::LocalMachine));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string SmartAppControlState::BlockedStartMessage(const std::optional<std::string>& state) {
    return "Game start blocked by Windows; Smart App Control: " + state.value_or("n/a");
}

}  // namespace QuendaLauncher
