#pragma once
// The first step of a full synchronisation: removes the "*.tmp" files that stopped writes left in
// the client folder (atomic-write siblings, package extractions, prebuilt-archive downloads,
// payload-cache writes) and keeps what later steps resume from or settle: resumable install-archive
// downloads (".install.tmp" with their ".meta"), kept payload bundles and the staged files of an
// archive's pending journal, none of which ends in ".tmp".

#include <filesystem>
#include <stop_token>
#include <string_view>
#include <vector>

namespace QuendaLauncher::SyncTemporarySweep {

// Whether the sweep removes a file of this name: it ends in ".tmp" but not ".install.tmp" (letter
// case ignored).
bool IsSweptName(std::string_view fileName);

// Creates the client folder when missing, then removes every swept regular file in it and below.
// Symbolic links are neither followed nor removed; a file or folder that cannot be removed or read
// is skipped. Checks the token before each file. Returns the removed files.
std::vector<std::filesystem::path> Run(const std::filesystem::path& clientFolder, std::stop_token token);

}  // namespace QuendaLauncher::SyncTemporarySweep
