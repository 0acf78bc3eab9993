#pragma once
// The start and complete lines that bracket every write of a live archive: what was asked for,
// and what the written archive holds with its digests, stamped with the launcher's version.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "QuendaLauncher/Services/Pck/PckPatchRecords.h"

namespace QuendaLauncher {

class PckWriteLog {
public:
    explicit PckWriteLog(std::string launcherVersion);

    // "PCK write start: launcherVersion=…, mode=…, path=…, isAesEncrypted=…, totalFiles=…,
    // upserts=…, removals=…" at level Info; absent values are written "unknown".
    void LogPckWriteStart(const std::filesystem::path& archivePath, std::string_view mode,
                          std::optional<bool> isAesEncrypted, std::optional<int> totalFiles, int upserts,
                          int removals) const;
    // "PCK write complete: …" with what the written archive holds and its digests.
    void LogPckWriteComplete(const std::filesystem::path& archivePath, std::string_view mode,
                             std::stop_token token) const;
    // pckHash, pkxHash and archiveHash (SHA-256 of the .pck followed by the .pkx); pass a path
    // only for a file that exists.
    static WrittenArchiveHashes ComputeWrittenArchiveHashes(
        const std::optional<std::filesystem::path>& pckPath,
        const std::optional<std::filesystem::path>& pkxPath, std::stop_token token);

private:
    std::string launcherVersion_;
};

}  // namespace QuendaLauncher
