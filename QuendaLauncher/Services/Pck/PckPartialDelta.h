#pragma once
// The un-journalled writes of an archive's content: creation of an empty archive and the stream
// rewrite of an archive with inner files added or replaced (upserts) and inner paths removed.
// They write no journal and no write-log lines of a delta: the journalled callers own those and
// the clean-up after a failure. Opening for change and the removals are shared with the appends.

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Quenda.Data.Pck/PckArchiveService.h"
#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/PckContainerEntry.h"
#include "QuendaLauncher/Services/Pck/PckPatchRecords.h"
#include "QuendaLauncher/Services/Pck/PckWriteLog.h"

namespace QuendaLauncher {

// The upserts of one write, keyed the way the archive library is asked for them: the keys go to
// the library as the inner paths to write, and each file's content is loaded only when the library
// writes that file. Every write path of a delta (rewrite and appends) builds one of these.
class PartialDeltaUpserts {
public:
    explicit PartialDeltaUpserts(const std::vector<RepairedFileInfo>& upserts);

    // Each key once, in the order of the upsert list.
    const std::vector<std::string>& Keys() const { return keys_; }
    // The upsert the library means by an inner path: the one with its key (a later upsert with
    // the same key replaces an earlier one), else the first whose key and the path's key are one
    // a "\"-separated tail of the other; none when there is neither.
    const RepairedFileInfo* Find(std::string_view innerPath) const;
    // The content of the inner path, or none when no upsert names it or it has no loader.
    std::optional<Quenda::Data::Pck::Bytes> Load(std::string_view innerPath, std::stop_token token) const;
    // A provider over this object, which must outlive the save that uses it.
    Quenda::Data::Pck::PckContentProvider DataProvider() const;
    // The entry's data in the form the writer stores (RepairedFileInfo::LoadEntryData, else the
    // content to compress), or none as for Load.
    std::optional<Quenda::Data::Pck::PckPendingEntryData> LoadEntry(std::string_view innerPath,
                                                                    std::stop_token token) const;
    // A full save's provider over this object, which must outlive the save that uses it.
    Quenda::Data::Pck::PckPendingDataProvider EntryProvider() const;

private:
    std::vector<std::string> keys_;
    std::unordered_map<std::string, RepairedFileInfo> byKey_;
};

class PckPartialDelta {
public:
    // contentKeys gives the content key of an encrypted archive by its logical file name; the
    // clock paces the save's progress.
    PckPartialDelta(std::shared_ptr<Quenda::Data::Pck::PckArchiveService> archives,
                    Quenda::Data::Pck::PckContentKeyProvider contentKeys, const PckWriteLog& writeLog,
                    const IClock& clock);

    // Leaves an archive with no entries at the path, made as the container record says (version,
    // description, algorithm, encryption) or with the defaults when there is none.
    void CreateEmptyArchive(const std::filesystem::path& archivePath, const PckContainerEntry* container,
                            std::stop_token token);
    // Rewrites the archive in place with the delta applied.
    void ApplyPartialDelta(const std::filesystem::path& archivePath,
                           const std::vector<RepairedFileInfo>& upserts,
                           const std::vector<std::string>& removals,
                           const Quenda::Data::Pck::PckSaveProgressSink& progress, std::stop_token token);
    // The stream rewrite: reads the archive and writes it with the delta applied, into
    // outputPath when one is given (the archive read is then left as it was), else in place.
    // Removals the archive does not hold are skipped; an upsert without content fails the save.
    void ApplyPartialDeltaCore(const std::filesystem::path& archivePath,
                               const std::vector<RepairedFileInfo>& upserts,
                               const std::vector<std::string>& removals,
                               const std::optional<std::filesystem::path>& outputPath,
                               const Quenda::Data::Pck::PckSaveProgressSink& progress, std::stop_token token);

    // Opens an archive to change it. An encrypted archive whose key the archive service does not
    // know by its path gets the key of the archive it stands for, asked by logical name.
    Quenda::Data::Pck::PckMutableArchive OpenForChange(const std::filesystem::path& path,
                                                       std::stop_token token);
    // The same for an archive already read from the path.
    Quenda::Data::Pck::PckMutableArchive ForChange(Quenda::Data::Pck::PckMutableArchive archive,
                                                   const std::filesystem::path& path) const;
    // Deletes every entry of each removal that the archive holds; the others are skipped.
    void DeleteRemovals(Quenda::Data::Pck::PckMutableArchive& archive,
                        const std::vector<std::string>& removals, std::stop_token token);

private:
    std::shared_ptr<Quenda::Data::Pck::PckArchiveService> archives_;
    Quenda::Data::Pck::PckContentKeyProvider contentKeys_;
    const PckWriteLog& writeLog_;
    const IClock& clock_;
};

}  // namespace QuendaLauncher
