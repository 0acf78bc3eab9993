#pragma once
// Which client paths a verification never checks and a synchronisation never removes: the
// player's own files (settings, logs, chat, caches, server choice) and the launcher's working
// folders inside the client folder.

#include <filesystem>
#include <optional>
#include <string_view>

namespace QuendaLauncher {

// True when the path ("/" or "\" separated, relative to the client folder) is never checked or
// removed. "userdata/project.ini" counts only when a client folder is given and the file exists
// there: the client writes it on first start, until then the release's copy is checked.
bool IsVerifyExcluded(std::string_view path, const std::optional<std::filesystem::path>& clientFolder);

}  // namespace QuendaLauncher
