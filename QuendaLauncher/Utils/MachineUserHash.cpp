/*
 * Hashes the machine and user names, joined by a colon, afresh on each call.
 */
#include "QuendaLauncher/Utils/MachineUserHash.h"

#include "QuendaLauncher/Platform/Environment.h"
#include "QuendaLauncher/Utils/Hashing.h"

namespace QuendaLauncher {

std::string MachineUserHash::Compute() {
    return Sha256Hex(Platform::MachineName() + ":" + Platform::UserName());
}

}  // namespace QuendaLauncher
