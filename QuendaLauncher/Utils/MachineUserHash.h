#pragma once
// A stable, anonymous tag of this machine and user (SHA-256 of "machine:user").

#include <string>

namespace QuendaLauncher {

class MachineUserHash {
public:
    // 64 lower-case hexadecimal digits; each name is empty when the system does not give it.
    static std::string Compute();
};

}  // namespace QuendaLauncher
