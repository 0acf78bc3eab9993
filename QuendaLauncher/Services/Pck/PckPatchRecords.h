#pragma once
// The records the patch service and its parts exchange with their callers: index rows, inner
// files to write, the failure of a container that cannot be read at all, and the names under
// which inner paths and archives meet.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "Quenda.Data.Pck/PckFormat.h"
#include "Quenda.Data.Pck/PckMutableArchive.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Utils/LocalHashCache.h"

namespace QuendaLauncher {

// One row of an archive's index: inner path with "/" separators and no leading "/", content size.
struct PckIndexEntry {
    std::string InnerPath;
    std::int64_t Size = 0;

    friend bool operator==(const PckIndexEntry&, const PckIndexEntry&) = default;
    std::string ToString() const;
};

// One inner file to write into a container: its content is loaded only when the writer needs it.
struct RepairedFileInfo {
    using Loader = std::function<Quenda::Data::Pck::Bytes(std::stop_token)>;

    std::string InnerPath;
    // Shared, so that copies of the record compare equal as long as they hold the same loader.
    std::shared_ptr<const Loader> LoadData;
    std::int64_t Size = 0;
    // The same content in the form the archive writer stores, where the source offers more than
    // the content (its checked zlib stream, or that it does not compress); when absent, the
    // writer takes LoadData's content.
    using EntryLoader = std::function<Quenda::Data::Pck::PckPendingEntryData(std::stop_token)>;
    std::shared_ptr<const EntryLoader> LoadEntryData;

    friend bool operator==(const RepairedFileInfo&, const RepairedFileInfo&) = default;
    std::string ToString() const;
};

// A container none of whose entries could be read (for example none decrypts): repairing single
// files cannot help, the container must be replaced as a whole.
class PckContainerUnreadableError : public IoError, public ArchiveFailure {
public:
    PckContainerUnreadableError(std::string archivePath, int failedReads, int attemptedReads,
                                std::string sample);
    std::string_view TypeName() const override { return "PckContainerUnreadableError"; }

    const std::string& ArchivePath() const { return archivePath_; }
    int FailedReads() const { return failedReads_; }
    int AttemptedReads() const { return attemptedReads_; }
    const std::string& Sample() const { return sample_; }

private:
    std::string archivePath_;
    int failedReads_;
    int attemptedReads_;
    std::string sample_;
};

// Called with (files done, expected file count, inner path) as a check advances.
using PckVerifyProgress = std::function<void(int done, int total, const std::string& innerPath)>;
// Saves the hash cache part-way through a long check.
using HashCacheCheckpoint = std::function<void(LocalHashCache& cache)>;

// The three digests of a written archive.
struct WrittenArchiveHashes {
    std::string PckHash;
    std::string PkxHash;
    std::string ArchiveHash;

    friend bool operator==(const WrittenArchiveHashes&, const WrittenArchiveHashes&) = default;
};

// How inner paths and archive files are named where the parts meet.
struct PckNames {
    // "\" becomes "/", leading "/" removed.
    static std::string NormalizeInnerPath(std::string_view path);
    // "/" becomes "\", lower-cased, leading "\" removed: upserts, existing entries and
    // removals meet under this key, whatever separators and letter case they were written with.
    static std::string UpsertKey(std::string_view innerPath);
    // The file name under which an archive's content key is asked for: a staged or backup file
    // (".pck.new", ".pck.old") stands for the archive it replaces.
    static std::string GetLogicalArchiveName(const std::filesystem::path& path);
};

}  // namespace QuendaLauncher
