#pragma once
// The update engine's whole-file writes into the client folder and its working folders: each one
// leaves the old file or the complete new one, never a mix, whatever stops it.

#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>

#include "QuendaLauncher/Models/InstallSnapshot.h"

namespace QuendaLauncher::EngineFileWrites {

// Replaces target (creating its folder) with bytes through a temporary sibling that is flushed
// and renamed over it; a read-only target is replaced too. On failure, a stop request included,
// the temporary file is removed and target is as it was.
void WriteBytesToPath(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                      std::stop_token token);

// Writes the side file that ties a partly downloaded install archive to its entry (the entry's
// ResumeKey, UTF-8 without a byte-order mark), creating its folder and replacing an earlier one.
void WriteInstallArchiveTempMeta(const std::filesystem::path& metaPath, const InstallArchiveEntry& entry,
                                 std::stop_token token);

}  // namespace QuendaLauncher::EngineFileWrites
