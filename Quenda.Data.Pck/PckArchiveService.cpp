/*
 * Turns calls on inner paths into work for the reader, the writer and the two save engines, and
 * keeps the archive object ready for them. Opening yields a PckMutableArchive that carries the key
 * provider; listing, reading, deleting and saving then work on that object. Reads and deletes look
 * an entry up by its normalised path and throw FileNotFound when there is none. The save calls
 * that take plain content wrap the provider and go through the overloads that take entry data, so
 * both kinds follow one path into an engine.
 */
#include "PckArchiveService.h"

#include "PckArchiveAppendSaveEngine.h"
#include "PckArchiveSaveEngine.h"
#include "PckErrors.h"
#include "PckSaveRecovery.h"

namespace Quenda::Data::Pck {
namespace {

PckPathSet ModifiedSet(const std::vector<std::string>& paths) {
    PckPathSet set;
    for (const auto& path : paths) {
        set.Add(path);
    }
    return set;
}

// Adapts a plain content provider to the engines' shape. The lambda keeps a reference to the
// provider, so it must not outlive it; both callers pass it straight into a call that ends before
// their own provider argument goes away.
PckPendingDataProvider Wrap(const PckContentProvider& provider) {
    return [&provider](const std::string& path, std::stop_token token) -> std::optional<PckPendingEntryData> {
        // An empty provider is not called: it counts as having no content for the path, the same
        // answer as a provider that returns nullopt.
        std::optional<Bytes> content = provider ? provider(path, std::move(token)) : std::nullopt;
        if (!content) {
            return std::nullopt;
        }
        return PckPendingEntryData{std::move(*content), true};
    };
}

// Being noreturn, it lets callers use a looked-up entry after their null check. The message shows
// the path as the caller wrote it, not its normalised form.
[[noreturn]] void NotFound(std::string_view innerPath) {
    throw PckError(PckErrorKind::FileNotFound, "File not found in archive: " + std::string(innerPath));
}

}  // namespace

PckMutableArchive PckArchiveService::OpenArchive(const std::filesystem::path& path, std::stop_token token) {
    // Tested ahead of the recovery step, so a call that is already cancelled leaves the files as
    // they are.
    ThrowIfCancelled(token);
    PckSaveRecovery::Settle(path);
    PckArchiveInfo info = PckArchiveReader::Open(path, keys_);
    // Has to come before the next line, which moves info away.
    PckArchiveReader::EnsureWritable(info);
    PckMutableArchive archive = PckMutableArchive::FromInfo(std::move(info));
    archive.Keys = keys_;
    return archive;
}

// Writes an archive with no entries, opens it the usual way, then saves it once more with the
// chosen options applied. Both writes go through the existing code, so a new archive ends up in
// the same state as an opened one.
PckMutableArchive PckArchiveService::CreateArchive(const std::filesystem::path& path,
                                                   const std::optional<PckArchiveCreateOptions>& options,
                                                   std::stop_token token) {
    ThrowIfCancelled(token);
    // Read in place: a copy would leave the content key in freed memory.
    const PckArchiveCreateOptions defaults;
    const PckArchiveCreateOptions& chosen = options ? *options : defaults;
    // A bare file name has no parent, and there is then no directory to create.
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    PckWriter::RewriteNewArchive(path, {}, chosen.AlgorithmId, DefaultDescription);
    PckMutableArchive archive = OpenArchive(path, token);
    archive.ApplyCreateOptions(chosen);
    PckArchiveSaveEngine::Save(archive, std::nullopt, {}, token);
    // The save re-read the archive, and the key may be one the key provider does not know.
    archive.ApplyCreateOptions(chosen);
    return archive;
}

std::vector<PckArchiveFileInfo> PckArchiveService::GetFileList(const PckMutableArchive& archive) const {
    std::vector<PckArchiveFileInfo> list;
    list.reserve(archive.Entries.size());
    for (const auto& entry : archive.Entries) {
        PckArchiveFileInfo row;
        row.Path = PckPathUtils::Normalize(entry.Path);
        const auto slash = row.Path.rfind('\\');
        row.Name = slash == std::string::npos ? row.Path : row.Path.substr(slash + 1);
        row.Directory = slash == std::string::npos ? std::string() : row.Path.substr(0, slash);
        // Searched in the name alone, so a dot in a directory does not count: v1.2\readme has no
        // extension. A name ending in its only dot, such as readme., has none either, while .cfg
        // is wholly extension.
        const auto dot = row.Name.rfind('.');
        row.Extension =
            dot == std::string::npos || dot + 1 == row.Name.size() ? std::string() : row.Name.substr(dot);
        row.Size = entry.Size;
        row.StoredSize = entry.StoredLength();
        row.IsCompressed = entry.IsCompressed();
        list.push_back(std::move(row));
    }
    return list;
}

namespace {

// Finds the entry for both reads and readies archive.Info for decoding, which is why the archive
// is not const. The result refers to the entry FindEntry pointed at, so use it before the entries
// change.
const PckFileEntry& EntryToRead(PckMutableArchive& archive, std::string_view innerPath) {
    const PckFileEntry* entry = archive.FindEntry(PckPathUtils::Normalize(innerPath));
    if (entry == nullptr) {
        NotFound(innerPath);
    }
    // The reader is handed archive.Info, not the archive, so a key held only by the archive is
    // copied there. A key already in Info is kept.
    if (!archive.Info.ContentKey && archive.ContentKey) {
        archive.Info.ContentKey = archive.ContentKey;
    }
    return *entry;
}

}  // namespace

Bytes PckArchiveService::ReadFile(PckMutableArchive& archive, std::string_view innerPath,
                                  std::stop_token token) {
    ThrowIfCancelled(token);
    return PckArchiveReader::ReadContent(archive.Info, EntryToRead(archive, innerPath));
}

std::span<const std::uint8_t> PckArchiveService::ReadFile(PckMutableArchive& archive,
                                                          std::string_view innerPath, PckReadBuffers& buffers,
                                                          std::stop_token token) {
    ThrowIfCancelled(token);
    // Comes before the two reader calls because it may put the content key into archive.Info,
    // which both of them take.
    const PckFileEntry& entry = EntryToRead(archive, innerPath);
    // Reads in two steps, each with its own buffer: stored bytes first, then the content decoded
    // from them. The caller must keep both buffers alive while it uses the returned span.
    const auto stored =
        PckArchiveReader::ReadStoredData(archive.Info.Path, archive.Info, entry, buffers.Stored);
    return PckArchiveReader::DecodeStoredData(archive.Info, entry, stored, buffers.Content);
}

// Starts no save itself. A path without an entry throws, so a caller that may delete twice has to
// expect FileNotFound.
void PckArchiveService::DeleteFile(PckMutableArchive& archive, std::string_view innerPath,
                                   std::stop_token token) {
    ThrowIfCancelled(token);
    if (!archive.RemoveEntry(PckPathUtils::Normalize(innerPath))) {
        NotFound(innerPath);
    }
}

void PckArchiveService::StreamSaveArchive(PckMutableArchive& archive,
                                          const std::vector<std::string>& modifiedPaths,
                                          const PckContentProvider& provider,
                                          const std::optional<std::filesystem::path>& outputPath,
                                          const PckSaveProgressSink& progress, std::stop_token token) {
    // The wrapped provider is a temporary that lasts until this call returns, which covers the
    // whole save.
    StreamSaveArchiveEntries(archive, modifiedPaths, Wrap(provider), outputPath, progress, std::move(token));
}

void PckArchiveService::StreamSaveArchiveEntries(PckMutableArchive& archive,
                                                 const std::vector<std::string>& modifiedPaths,
                                                 const PckPendingDataProvider& provider,
                                                 const std::optional<std::filesystem::path>& outputPath,
                                                 const PckSaveProgressSink& progress, std::stop_token token) {
    // The engines test the token per entry; an archive with none would be saved regardless.
    ThrowIfCancelled(token);
    PckArchiveSaveEngine::StreamSave(archive, ModifiedSet(modifiedPaths), provider, outputPath, progress,
                                     std::move(token), writer_);
}

PckAppendResult PckArchiveService::TryAppendStreamSaveArchive(
    PckMutableArchive& archive, const std::vector<std::string>& modifiedPaths,
    const PckContentProvider& provider, const std::optional<std::filesystem::path>& outputPath,
    const PckSaveProgressSink& progress, std::stop_token token) {
    return TryAppendStreamSaveArchiveEntries(archive, modifiedPaths, Wrap(provider), outputPath, progress,
                                             std::move(token));
}

PckAppendResult PckArchiveService::TryAppendStreamSaveArchiveEntries(
    PckMutableArchive& archive, const std::vector<std::string>& modifiedPaths,
    const PckPendingDataProvider& provider, const std::optional<std::filesystem::path>& outputPath,
    const PckSaveProgressSink& progress, std::stop_token token) {
    ThrowIfCancelled(token);
    // Digests left by an earlier save would not describe this one, so they are dropped first, even
    // if the append then declines. A call cancelled on the line above keeps them.
    archive.WrittenDigests.reset();
    return PckArchiveAppendSaveEngine::TrySave(archive, ModifiedSet(modifiedPaths), provider, outputPath,
                                               progress, std::move(token), AppendMemoryLimit());
}

}  // namespace Quenda::Data::Pck
