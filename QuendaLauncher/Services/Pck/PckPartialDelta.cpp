// The partial delta core of the patch service: upsert keys, the data provider that every delta
// write path hands to the archive library, and the stream rewrite of an archive with a delta.

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Pck/PckPatchServiceSupport.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;

namespace {

// One key is a "\"-separated tail of the other ("b\c.dds" of "a\b\c.dds").
bool IsTailOf(std::string_view tail, std::string_view whole) {
    return whole.size() > tail.size() && whole.ends_with(tail) &&
           whole[whole.size() - tail.size() - 1] == '\\';
}

}  // namespace

std::string PckPatchService::UpsertKey(std::string_view innerPath) {
    std::string key(innerPath);
    std::replace(key.begin(), key.end(), '/', '\\');
    key = ToLowerInvariant(key);
    const std::size_t start = key.find_first_not_of('\\');
    return start == std::string::npos ? std::string() : key.substr(start);
}

// ----- upserts of one write -----

PartialDeltaUpserts::PartialDeltaUpserts(const std::vector<RepairedFileInfo>& upserts) {
    keys_.reserve(upserts.size());
    byKey_.reserve(upserts.size());
    for (const RepairedFileInfo& upsert : upserts) {
        std::string key = PckPatchService::UpsertKey(upsert.InnerPath);
        const auto [place, added] = byKey_.insert_or_assign(key, upsert);
        if (added) {
            keys_.push_back(std::move(key));
        }
    }
}

const RepairedFileInfo* PartialDeltaUpserts::Find(std::string_view innerPath) const {
    const std::string key = PckPatchService::UpsertKey(innerPath);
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

// ----- shared by every write path -----

Pck::PckMutableArchive PckPatchService::OpenForChange(const fs::path& path, std::stop_token token) {
    Pck::PckMutableArchive archive = PckSupport::OpenArchive(*archives_, path, std::move(token));
    if (archive.IsAesEncrypted && !archive.ContentKey && contentKeys_) {
        // The archive service asks by the file's own path; a stage ("x.pck.new") uses the key of
        // the archive it replaces.
        archive.ContentKey = contentKeys_(fs::path(GetLogicalArchiveName(path)));
    }
    return archive;
}

void PckPatchService::DeleteRemovals(Pck::PckMutableArchive& archive,
                                     const std::vector<std::string>& removals, std::stop_token token) {
    // Entries per key: an archive may hold one inner path twice, and a removal must leave none
    // of them behind (the later one is the one readers see).
    std::unordered_map<std::string, int> existing;
    for (const auto& row : archives_->GetFileList(archive)) {
        ++existing[UpsertKey(row.Path)];
    }
    for (const std::string& removal : removals) {
        // A key leaves the map with its entries, so a removal named twice (in any spelling) is
        // skipped the second time instead of failing the whole delta as not found.
        const auto found = existing.find(UpsertKey(removal));
        if (found == existing.end()) {
            continue;
        }
        for (int held = found->second; held > 0; --held) {
            archives_->DeleteFile(archive, removal, token);
        }
        existing.erase(found);
    }
}

// ----- stream rewrite -----

void PckPatchService::ApplyPartialDelta(const fs::path& archivePath,
                                        const std::vector<RepairedFileInfo>& upserts,
                                        const std::vector<std::string>& removals,
                                        const Pck::PckSaveProgressSink& progress, std::stop_token token) {
    ApplyPartialDeltaCore(archivePath, upserts, removals, std::nullopt, progress, std::move(token));
}

void PckPatchService::ApplyPartialDeltaCore(const fs::path& archivePath,
                                            const std::vector<RepairedFileInfo>& upserts,
                                            const std::vector<std::string>& removals,
                                            const std::optional<fs::path>& outputPath,
                                            const Pck::PckSaveProgressSink& progress, std::stop_token token) {
    const std::string counts = fmt::format("{} upserts, {} removals", upserts.size(), removals.size());
    Logger::Info(fmt::format("ApplyPartialDelta: {}, {}{}", archivePath.string(), counts,
                             outputPath ? " -> .new " + outputPath->string() : std::string()));
    PckSupport::WithLauncherCancellation(token, [&] {
        PckSupport::OpenedArchive opened{OpenForChange(archivePath, token)};
        const PartialDeltaUpserts keyed(upserts);
        DeleteRemovals(opened.Archive, removals, token);

        Logger::Info(
            fmt::format("PCK save path: .new stream rewrite for {} ({})", archivePath.string(), counts));
        std::optional<ThrottledPckSaveProgress> throttled;
        if (progress) {
            throttled.emplace(progress, outputPath.value_or(archivePath));
        }
        archives_->StreamSaveArchive(opened.Archive, keyed.Keys(), keyed.DataProvider(), outputPath,
                                     throttled ? throttled->Sink() : Pck::PckSaveProgressSink{}, token);
    });
    Logger::Info("ApplyPartialDelta complete: " + archivePath.string());
}

}  // namespace QuendaLauncher
