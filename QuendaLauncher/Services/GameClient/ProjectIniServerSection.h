#pragma once
// The client's own project.ini names the game server in the Host and Port keys of its [Server]
// section. This edit sets those two keys and keeps every other byte: the encoding and its mark,
// the line ends, the other lines untrimmed.

#include <string>
#include <string_view>

namespace QuendaLauncher {

// The file's new bytes for a game server address "port:host" (bytes is empty for a missing
// file). InvalidDataError for an address without a port and a host around its first ":", and
// for UTF-16 text that does not decode. Unmarked text that is not UTF-8 is edited byte for byte.
std::string SetProjectIniServer(std::string_view bytes, std::string_view address);

}  // namespace QuendaLauncher
