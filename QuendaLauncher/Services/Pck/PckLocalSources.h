#pragma once
// Local sources of inner files: before an inner file is downloaded, its exact bytes are looked for
// as a loose file in the game folder and in the archives on the disk (the live one, a stage or
// backup left by an earlier transaction, files of earlier staging schemes), each opened and
// indexed once per archive path and file stamp.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Quenda.Data.Pck/PckArchiveService.h"
#include "QuendaLauncher/Services/Pck/PckPatchRecords.h"

namespace QuendaLauncher {

class LocalHashCache;

// The digests that checks recorded for the entries of a live archive: the hash cache, and the
// archive's path in the manifest, under which the cache keeps them. A lookup does not read an
// entry whose recorded digest, for its present archive and sizes, is not the one it wants.
struct RecordedDigests {
    const LocalHashCache* Cache = nullptr;
    std::string_view ContainerName;
};

// A gate of one holder whose waiters give up when their stop token asks them to. A waiter is
// woken each time the gate is left, so that it can look at what the holder did before it tries
// the gate again.
class StoppableGate {
public:
    // Takes the gate when it is free and returns true; else waits until its holder leaves and
    // returns false without taking it. Throws CancelledError when the token asks to stop first.
    bool EnterOrAwaitLeave(const std::stop_token& token);
    void Leave();

    // Leaves a gate that was entered, at the end of a scope.
    class Held {
    public:
        explicit Held(StoppableGate& gate) : gate_(gate) {}
        ~Held() { gate_.Leave(); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        StoppableGate& gate_;
    };

private:
    std::mutex mutex_;
    std::condition_variable_any free_;
    bool held_ = false;
    // Counts the times the gate was left.
    std::uint64_t leaves_ = 0;
};

// One archive opened as a source of inner files. Shared by the readers that use it, so that a
// reader keeps it open even when the cache forgets it meanwhile. Nothing changes it once it is
// indexed, so that any number of readers use it at once.
struct LocalArchiveSource {
    // The archive file's stamp when it was opened.
    std::string Stamp;
    Quenda::Data::Pck::PckMutableArchive Archive;
    // The position in Archive.Entries of every entry under its path with "/" separators and no
    // leading "/", upper-cased so that any letter case finds it; a later entry of the same path
    // replaces an earlier one.
    std::unordered_map<std::string, std::size_t> Index;

    LocalArchiveSource() = default;
    ~LocalArchiveSource() { Archive.Dispose(); }
    LocalArchiveSource(const LocalArchiveSource&) = delete;
    LocalArchiveSource& operator=(const LocalArchiveSource&) = delete;

    // The entry of an inner path written with either separator and in any letter case.
    const Quenda::Data::Pck::PckFileEntry* Find(std::string_view innerPath) const;
};

// The lookups of inner files on the disk. No failure of a local source fails the caller: it gives
// nothing (logged), and the caller downloads instead. Only cancellation passes through.
class PckLocalSources {
public:
    explicit PckLocalSources(std::shared_ptr<Quenda::Data::Pck::PckArchiveService> archives);

    // The exact bytes of an inner file when the disk already holds them: as a loose file in the
    // game folder, or in the archive, its stage or backup, or files of earlier staging schemes.
    // Nothing when none holds a file of the expected size (negative: any) and SHA-256.
    // Digests recorded for the live archive spare reading its entries that are known to differ.
    std::optional<Quenda::Data::Pck::Bytes> TryLoadInnerFileFromLocalSources(
        const std::filesystem::path& gameFolder, const std::filesystem::path& archivePath,
        std::string_view innerPath, std::int64_t expectedSize, std::string_view expectedSha256,
        std::stop_token token, const RecordedDigests& recorded = {});

    // A loose file's content when it has the expected size and SHA-256. A loose file is any file
    // in the game folder, so it is never taken without a hash to check it by.
    std::optional<Quenda::Data::Pck::Bytes> TryLoadExpectedLooseFile(const std::filesystem::path& filePath,
                                                                     std::int64_t expectedSize,
                                                                     std::string_view expectedSha256,
                                                                     std::stop_token token);
    // An inner file of one archive when it matches; an archive that fails is remembered with its
    // stamp and not opened again until it changes.
    std::optional<Quenda::Data::Pck::Bytes> TryLoadExpectedInnerFileFromArchive(
        const std::filesystem::path& archivePath, std::string_view innerPath, std::int64_t expectedSize,
        std::string_view expectedSha256, std::stop_token token, const RecordedDigests& recorded = {});
    // The archive opened and indexed, once per stamp; null when the file does not exist or failed
    // before with the same stamp. Fails when the archive cannot be opened or listed.
    std::shared_ptr<LocalArchiveSource> GetLocalArchiveSource(const std::filesystem::path& archivePath,
                                                              std::stop_token token);
    // Forgets every cached source; each closes when its last reader lets it go.
    void DisposeLocalSources();
    // "<length>:<last-write ticks>" (100 ns units since 0001-01-01 UTC); none when missing.
    static std::optional<std::string> GetFileStamp(const std::filesystem::path& path);
    // Where an archive's inner files may lie, in the order they are tried: the stage (".new"),
    // the archive, the backup (".old"), then "<stem>.*.stage<ext>" and "<stem>.*.bak<ext>" files
    // beside it.
    static std::vector<std::filesystem::path> GetLocalArchiveCandidates(
        const std::filesystem::path& archivePath);
    // The size (unless negative) and the SHA-256 (unless blank) match, ignoring letter case.
    static bool MatchesExpected(std::span<const std::uint8_t> bytes, std::int64_t expectedSize,
                                std::string_view expectedSha256);

private:
    // Records the archive's present stamp as one that failed as a source.
    void RememberUnusable(const std::filesystem::path& archivePath);

    std::shared_ptr<Quenda::Data::Pck::PckArchiveService> archives_;
    // Local sources by archive path, upper-cased so that any letter case meets; the sources are
    // shared with their readers.
    std::mutex sourcesMutex_;
    std::unordered_map<std::string, std::shared_ptr<LocalArchiveSource>> localSources_;
    // Archives that failed as sources, with their stamp at the time.
    std::unordered_map<std::string, std::string> unusableSources_;
    // Serialises opening sources, so that concurrent requests open an archive once; the others
    // take the opened source from the cache as soon as it is there.
    StoppableGate sourceGate_;
};

}  // namespace QuendaLauncher
