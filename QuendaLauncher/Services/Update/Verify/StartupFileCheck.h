#pragma once
// The quick check made just before the game client starts: the key client files by size, the key
// archives by presence, and the one inner file of the configuration archive that the client
// reads at start-up by content. Far cheaper than a verification, it catches the damage that
// keeps the client from starting.

#include <filesystem>
#include <stop_token>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/FileHashInfo.h"

namespace QuendaLauncher {

class IPckPatchService;

namespace StartupFileCheck {

// The configuration archive and its inner file that the client needs at start-up.
inline constexpr std::string_view ConfigArchive = "configs.pck";
inline constexpr std::string_view ShopConfigFile = "configs/qshopitem.ini";

// The key files of the client identity check (ClientIdentityGuard::CollectKeyFileMismatches),
// then the start-up inner file of the configuration archive when the
// archive is not already listed: its mismatch, or the whole archive when the archive cannot be
// opened or read (logged at Warning). Other failures, a stop request among them, are raised.
std::vector<FileHashInfo> Run(IPckPatchService& patches, const std::filesystem::path& gameFolder,
                              const ChunkManifest& manifest, const FileEntry* executableEntry,
                              std::stop_token token);

}  // namespace StartupFileCheck
}  // namespace QuendaLauncher
