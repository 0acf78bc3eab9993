#include "QuendaLauncher/Platform/AddressOpener.h"

#include <algorithm>
#include <cctype>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"

namespace QuendaLauncher::Platform {

namespace {

// Only web addresses: the handler of any other scheme may run a program or open a file.
bool IsWebAddress(const std::string& address) {
    const bool web =
        StartsWithIgnoringAsciiCase(address, "https://") || StartsWithIgnoringAsciiCase(address, "http://");
    return web && std::none_of(address.begin(), address.end(), [](char c) {
               return std::iscntrl(static_cast<unsigned char>(c)) != 0 || c == ' ';
           });
}

}  // namespace

void ShellAddressOpener::Open(const std::string& address) {
    if (!IsWebAddress(address)) {
        throw ArgumentError("Only web addresses can be opened: " + address, "address");
    }
    starter_.Start(ProcessStartInfo{"/usr/bin/xdg-open", {address}});
}

}  // namespace QuendaLauncher::Platform
