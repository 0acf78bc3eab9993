/*
 * Creates empty archives and rewrites existing ones with a delta applied. A rewrite opens the
 * archive, keys the upserts, deletes the removals from the opened archive and then starts the
 * stream save, which asks back through the entry provider for the data of the files it writes.
 * Upserts, removals and archive entries are compared by PckNames::UpsertKey, so two spellings are
 * one file when their keys agree. Content keys are asked for by logical archive name, on creation
 * as well as on opening. The write log and the clock are held by reference and must outlive the
 * PckPartialDelta.
 */
#include "QuendaLauncher/Services/Pck/PckPartialDelta.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <unordered_map>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Services/Pck/PckPatchServiceSupport.h"
#include "QuendaLauncher/Services/Pck/ThrottledPckSaveProgress.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;
using namespace PckSupport;

namespace {

// One key is a "\"-separated tail of the other ("b\c.dds" of "a\b\c.dds").
bool IsTailOf(std::string_view tail, std::string_view whole) {
    // Equal strings are no tail, and the character before the tail must be a separator: "c.dds"
    // ends "a\bc.dds", but index 8 - 5 - 1 = 2 holds 'b', so the two do not match. The strict size
    // test also keeps that index from running below zero.
    return whole.size() > tail.size() && whole.ends_with(tail) &&
           whole[whole.size() - tail.size() - 1] == '\\';
}

// Overwrites key bytes with zeros when it goes, whatever way the creation ended.
struct KeyWiper {
    // A reference to the optional itself, so a key put there after the wiper was made is wiped
    // too.
    std::optional<Pck::Bytes>& Key;
    ~KeyWiper() {
        if (Key && !Key->empty()) {
            OPENSSL_cleanse(Key->data(), Key->size());
        }
    }
};

}  // namespace

// ----- upserts of one write -----

PartialDeltaUpserts::PartialDeltaUpserts(const std::vector<RepairedFileInfo>& upserts) {
    keys_.reserve(upserts.size());
    byKey_.reserve(upserts.size());
    for (const RepairedFileInfo& upsert : upserts) {
        std::string key = PckNames::UpsertKey(upsert.InnerPath);
        // The key is copied into the map, which leaves it free to be moved into keys_ below. A
        // repeated key replaces the upsert but keeps its first place: A, B, A' gives the keys A,
        // B, with A' loaded for A.
        const auto [place, added] = byKey_.insert_or_assign(key, upsert);
        if (added) {
            keys_.push_back(std::move(key));
        }
    }
}

// The map answers an exact key; the scan over every key runs only on a miss. It goes through keys_
// and not the map because the map has no fixed order, and the first match in list order has to win
// when several keys share a tail.
const RepairedFileInfo* PartialDeltaUpserts::Find(std::string_view innerPath) const {
    const std::string key = PckNames::UpsertKey(innerPath);
    if (const auto found = byKey_.find(key); found != byKey_.end()) {
        return &found->second;
    }
    for (const std::string& candidate : keys_) {
        if (IsTailOf(key, candidate) || IsTailOf(candidate, key)) {
            return &byKey_.at(candidate);
        }
    }
    return nullptr;
}

std::optional<Pck::Bytes> PartialDeltaUpserts::Load(std::string_view innerPath, std::stop_token token) const {
    const RepairedFileInfo* upsert = Find(innerPath);
    // Both the holder of the loader and the function inside it can be empty, so each is tested
    // before the call.
    if (upsert == nullptr || !upsert->LoadData || !*upsert->LoadData) {
        return std::nullopt;
    }
    return (*upsert->LoadData)(std::move(token));
}

Pck::PckContentProvider PartialDeltaUpserts::DataProvider() const {
    return [this](const std::string& innerPath, std::stop_token token) {
        return Load(innerPath, std::move(token));
    };
}

std::optional<Pck::PckPendingEntryData> PartialDeltaUpserts::LoadEntry(std::string_view innerPath,
                                                                       std::stop_token token) const {
    const RepairedFileInfo* upsert = Find(innerPath);
    // Data already in the writer's form wins over plain content. The token is moved only in the
    // branch that returns, so it is still whole for Load below.
    if (upsert != nullptr && upsert->LoadEntryData && *upsert->LoadEntryData) {
        return (*upsert->LoadEntryData)(std::move(token));
    }
    std::optional<Pck::Bytes> content = Load(innerPath, std::move(token));
    if (!content) {
        return std::nullopt;
    }
    return Pck::PckPendingEntryData{std::move(*content)};
}

Pck::PckPendingDataProvider PartialDeltaUpserts::EntryProvider() const {
    return [this](const std::string& innerPath, std::stop_token token) {
        return LoadEntry(innerPath, std::move(token));
    };
}

// ----- shared by every write path -----

PckPartialDelta::PckPartialDelta(std::shared_ptr<Pck::PckArchiveService> archives,
                                 Pck::PckContentKeyProvider contentKeys, const PckWriteLog& writeLog,
                                 const IClock& clock)
    : archives_(std::move(archives)),
      contentKeys_(std::move(contentKeys)),
      writeLog_(writeLog),
      clock_(clock) {}

void PckPartialDelta::CreateEmptyArchive(const fs::path& archivePath, const PckContainerEntry* container,
                                         std::stop_token token) {
    // Stops before a content key is asked for or anything is written to the log.
    ThrowIfStopRequested(token);
    // Held in the form the library takes, so that the key is handed over without a copy.
    std::optional<Pck::PckArchiveCreateOptions> options(std::in_place);
    options->Version = PckContainerEntry::DefaultArchiveVersion;
    options->Description = std::string(PckContainerEntry::DefaultDescription);
    // Bound before the key is fetched, so that an exception from any later step still wipes it.
    // Being declared after options, it is destroyed first, while the key's bytes still exist.
    KeyWiper wiper{options->ContentKey};
    if (container != nullptr) {
        options->Version = container->CreationVersion();
        options->Description = std::string(container->CreationDescription());
        options->AlgorithmId = container->AlgorithmId();
        options->Encrypt = container->IsAesEncrypted();
        if (options->Encrypt && contentKeys_) {
            options->ContentKey = contentKeys_(fs::path(PckNames::GetLogicalArchiveName(archivePath)));
        }
        // Logged only when there is a container record; the file count is the record's, while the
        // new archive starts with no entries.
        writeLog_.LogPckWriteStart(archivePath, "create-empty", container->IsAesEncrypted(),
                                   static_cast<int>(container->Files().size()), 0, 0);
    }
    WithLauncherCancellation(token, [&] {
        PckTransactionJournals::RemoveStoppedJournalWrites(archivePath);
        OpenedArchive created{archives_->CreateArchive(archivePath, options, token)};
    });
}

Pck::PckMutableArchive PckPartialDelta::OpenForChange(const fs::path& path, std::stop_token token) {
    return ForChange(PckSupport::OpenArchive(*archives_, path, std::move(token)), path);
}

Pck::PckMutableArchive PckPartialDelta::ForChange(Pck::PckMutableArchive archive,
                                                  const fs::path& path) const {
    // A key the archive was opened with is kept; the provider is asked only when an encrypted
    // archive came without one.
    if (archive.IsAesEncrypted && !archive.ContentKey && contentKeys_) {
        // The archive service asks by the file's own path; a stage ("x.pck.new") uses the key of
        // the archive it replaces.
        archive.ContentKey = contentKeys_(fs::path(PckNames::GetLogicalArchiveName(path)));
    }
    return archive;
}

void PckPartialDelta::DeleteRemovals(Pck::PckMutableArchive& archive,
                                     const std::vector<std::string>& removals, std::stop_token token) {
    // Entries per key: an archive may hold one inner path twice, and a removal must leave none
    // of them behind (the later one is the one readers see).
    std::unordered_map<std::string, int> existing;
    for (const auto& row : archives_->GetFileList(archive)) {
        ++existing[PckNames::UpsertKey(row.Path)];
    }
    for (const std::string& removal : removals) {
        // A key leaves the map with its entries, so a removal named twice (in any spelling) is
        // skipped the second time instead of failing the whole delta as not found.
        const auto found = existing.find(PckNames::UpsertKey(removal));
        if (found == existing.end()) {
            continue;
        }
        // One call for each entry counted under the key, so a path held twice is deleted twice.
        for (int held = found->second; held > 0; --held) {
            archives_->DeleteFile(archive, removal, token);
        }
        existing.erase(found);
    }
}

// ----- stream rewrite -----

void PckPartialDelta::ApplyPartialDelta(const fs::path& archivePath,
                                        const std::vector<RepairedFileInfo>& upserts,
                                        const std::vector<std::string>& removals,
                                        const Pck::PckSaveProgressSink& progress, std::stop_token token) {
    // No output path means that the core rewrites the archive in place.
    ApplyPartialDeltaCore(archivePath, upserts, removals, std::nullopt, progress, std::move(token));
}

void PckPartialDelta::ApplyPartialDeltaCore(const fs::path& archivePath,
                                            const std::vector<RepairedFileInfo>& upserts,
                                            const std::vector<std::string>& removals,
                                            const std::optional<fs::path>& outputPath,
                                            const Pck::PckSaveProgressSink& progress, std::stop_token token) {
    // Counts the lists as given, before repeated upserts are merged or absent removals skipped.
    const std::string counts = fmt::format("{} upserts, {} removals", upserts.size(), removals.size());
    Logger::Info(fmt::format("ApplyPartialDelta: {}, {}{}", archivePath.string(), counts,
                             outputPath ? " -> .new " + outputPath->string() : std::string()));
    PckSupport::WithLauncherCancellation(token, [&] {
        PckSupport::OpenedArchive opened{OpenForChange(archivePath, token)};
        // Lives until the lambda ends, past the save, because the entry provider keeps a plain
        // pointer to it.
        const PartialDeltaUpserts keyed(upserts);
        // Removals go before the save writes the upserts, so a path named in both lists ends up in
        // the archive with its new content.
        DeleteRemovals(opened.Archive, removals, token);

        Logger::Info(
            fmt::format("PCK save path: .new stream rewrite for {} ({})", archivePath.string(), counts));
        // Declared outside the if so that it is still alive while the save reports to its sink;
        // without a progress receiver the save gets an empty sink.
        std::optional<ThrottledPckSaveProgress> throttled;
        if (progress) {
            throttled.emplace(progress, outputPath.value_or(archivePath), clock_);
        }
        archives_->StreamSaveArchiveEntries(opened.Archive, keyed.Keys(), keyed.EntryProvider(), outputPath,
                                            throttled ? throttled->Sink() : Pck::PckSaveProgressSink{},
                                            token);
        // Reached only when the save did not throw, so digests of a failed or cancelled rewrite
        // are not remembered.
        if (opened.Archive.WrittenDigests) {
            writeLog_.RememberWrittenDigests(opened.Archive.WrittenDigests);
        }
    });
    Logger::Info("ApplyPartialDelta complete: " + archivePath.string());
}

}  // namespace QuendaLauncher
