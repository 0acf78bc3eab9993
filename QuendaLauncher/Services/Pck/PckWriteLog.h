#pragma once
// The start and complete lines that bracket every write of a live archive: what was asked for,
// and what the written archive holds with its digests, stamped with the launcher's version.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Quenda.Data.Pck/PckWrittenDigests.h"
#include "QuendaLauncher/Services/Pck/PckPatchRecords.h"

namespace QuendaLauncher {

class PckWriteLog {
public:
    explicit PckWriteLog(std::string launcherVersion);
    // Writes the complete lines still waiting for their digests first.
    ~PckWriteLog();
    PckWriteLog(const PckWriteLog&) = delete;
    PckWriteLog& operator=(const PckWriteLog&) = delete;

    // "PCK write start: launcherVersion=…, mode=…, path=…, isAesEncrypted=…, totalFiles=…,
    // upserts=…, removals=…" at level Info; absent values are written "unknown".
    void LogPckWriteStart(const std::filesystem::path& archivePath, std::string_view mode,
                          std::optional<bool> isAesEncrypted, std::optional<int> totalFiles, int upserts,
                          int removals) const;
    // "PCK write complete: …" with what the written archive holds and its digests. When a save
    // is digesting exactly these files, the line is written once its digests are there, which
    // may be after this returns; otherwise the files are read here.
    void LogPckWriteComplete(const std::filesystem::path& archivePath, std::string_view mode,
                             std::stop_token token) const;
    // Keeps the digests a save takes of the files it wrote, for their complete line; only the last
    // few are kept.
    void RememberWrittenDigests(std::shared_ptr<Quenda::Data::Pck::PckWrittenDigester> digests) const;
    // pckHash, pkxHash and archiveHash (SHA-256 of the .pck followed by the .pkx); pass a path
    // only for a file that exists.
    static WrittenArchiveHashes ComputeWrittenArchiveHashes(
        const std::optional<std::filesystem::path>& pckPath,
        const std::optional<std::filesystem::path>& pkxPath, std::stop_token token);

private:
    using Digester = std::shared_ptr<Quenda::Data::Pck::PckWrittenDigester>;

    // The remembered digests of the archive at these paths when its files are still the ones
    // digested; each is used once.
    Digester TakeRemembered(const std::filesystem::path& pck, const std::filesystem::path& pkx) const;

    std::string launcherVersion_;
    mutable std::mutex rememberedMutex_;
    mutable std::vector<Digester> remembered_;
    // Digests whose complete line is written when they are there.
    mutable std::vector<Digester> pending_;
};

}  // namespace QuendaLauncher
