#pragma once
// An absolute URL taken apart into the pieces that origin mapping and request tagging read.

#include <optional>
#include <string>
#include <string_view>

namespace QuendaLauncher {

struct Uri {
    std::string Scheme;    // lower case
    std::string UserInfo;  // empty when absent
    std::string Host;      // as written, without brackets for IPv6
    std::string Port;      // empty when the URL names none
    std::string Path;      // "/" at least
    std::string Query;     // without "?"; empty when absent
    std::string Fragment;  // without "#"; empty when absent
    bool HasQuery = false;
    bool HasFragment = false;

    // Nothing for text that is not an absolute URL with a host.
    static std::optional<Uri> Parse(std::string_view text);

    // Whether the port is absent or the scheme's own (80 for http, 443 for https).
    bool IsDefaultPort() const;
    std::string ToString() const;
};

}  // namespace QuendaLauncher
