#pragma once
// Opens a web address in the system's default handler for it (the browser), as the shell does
// for a link the player clicks.

#include <string>

#include "QuendaLauncher/Platform/ProcessStart.h"

namespace QuendaLauncher::Platform {

class IAddressOpener {
public:
    virtual ~IAddressOpener() = default;
    // Hands the address to its handler and returns without waiting for it. Raises
    // ArgumentError for anything but an "http" or "https" address, and the system's failure when
    // no handler could be started.
    virtual void Open(const std::string& address) = 0;
};

// Starts the desktop's opener program with the address as its only argument.
class ShellAddressOpener final : public IAddressOpener {
public:
    // starter outlives the opener.
    explicit ShellAddressOpener(IProcessStarter& starter) : starter_(starter) {}
    void Open(const std::string& address) override;

private:
    IProcessStarter& starter_;
};

}  // namespace QuendaLauncher::Platform
