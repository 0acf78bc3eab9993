/*
 * Turns a repair plan into a finished .pck and optional .pkx pair on disk. A full rebuild first
 * tries the prebuilt archive, which is downloaded to temporaries, hashed and swapped in under a
 * repair journal; if that does not work out, control falls through to the route a partial plan
 * takes from the start. There a payload fetch is started and its files are handed to the patch
 * service, which writes while later payloads may still be arriving. Both stages report into one
 * progress sink, and an atomic flag decides which of them is heard.
 */
#include "QuendaLauncher/Services/Update/Containers/PckContainerInstall.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/Descriptor.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Pck/PckTransactionJournals.h"
#include "QuendaLauncher/Services/Pck/PckWorkingPaths.h"
#include "QuendaLauncher/Services/Update/Containers/PckContainerState.h"
#include "QuendaLauncher/Services/Update/Containers/PckPayloadPrefetcher.h"
#include "QuendaLauncher/Services/Update/Containers/PckProgressAdapters.h"
#include "QuendaLauncher/Services/Update/Containers/ReleaseFullArchives.h"
#include "QuendaLauncher/Services/Update/IHashService.h"
#include "QuendaLauncher/Services/Update/Sources/ObjectDownloads.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace fs = std::filesystem;

namespace QuendaLauncher {

namespace {

constexpr std::size_t HashBlock = 1024 * 1024;

// Appends to the whole name instead of swapping the extension: "a.pck" with ".full.tmp" gives
// "a.pck.full.tmp". Replacing the extension would give the .pck and the .pkx of one container the
// same temporary.
fs::path WithSuffix(const fs::path& path, std::string_view suffix) {
    fs::path result = path;
    result += suffix;
    return result;
}

// The error_code overload does not throw; a path that cannot be examined counts as absent.
bool Exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// Removal errors are dropped on purpose: this runs while another failure is being handled, and a
// missing file is no error here.
void RemoveIfPresent(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
}

// Own SHA-256 of each file, and one over all of them in order, in one pass of 1 MiB blocks.
struct PartHashes {
    // In the order of the files passed in, so index 0 is the .pck and index 1, when there is one,
    // the .pkx.
    std::vector<std::string> Parts;
    // Equals the hash of the files joined end to end: for contents "ab" and "c" it is the hash of
    // "abc". Swapping the files changes it.
    std::string Combined;
};

// One read feeds both hashers, so large archives are not read twice. An empty file adds nothing to
// the combined hash but still gets its own entry. Throws CancelledError on a stop request.
PartHashes HashParts(const std::vector<fs::path>& files, std::stop_token token) {
    Sha256Hasher combined;
    PartHashes hashes;
    std::vector<std::uint8_t> buffer(HashBlock);
    for (const fs::path& file : files) {
        Platform::Descriptor fd = Platform::OpenFile(file, Platform::OpenMode::Read);
        ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        Sha256Hasher own;
        while (true) {
            // Tested before each block, so a stop waits for one block at most and not for a whole
            // archive.
            if (token.stop_requested()) {
                throw CancelledError();
            }
            const std::size_t read =
                Platform::ReadSome(fd.Get(), reinterpret_cast<char*>(buffer.data()), buffer.size(), file);
            if (read == 0) {
                break;
            }
            const std::span<const std::uint8_t> block(buffer.data(), read);
            combined.Add(block);
            own.Add(block);
        }
        hashes.Parts.push_back(own.FinishHex());
    }
    hashes.Combined = combined.FinishHex();
    return hashes;
}

// Turns a missing size into NotFoundError, so callers can compare lengths without a separate
// existence test.
std::int64_t LengthOf(const fs::path& path) {
    const auto size = Platform::FileSize(path);
    if (!size) {
        throw NotFoundError("File not found: " + path.string(), nullptr, ENOENT, path);
    }
    return static_cast<std::int64_t>(*size);
}

// The prefetcher as the payload fetch of an install; disposed with it in every case.
class PrefetcherFetch final : public IPckPayloadFetch {
public:
    PrefetcherFetch(PckPayloadPrefetcherContext context, const PckRepairPlan& plan, std::stop_token token,
                    IProgress<PckContainerProgress>* progress)
        : prefetcher_(std::move(context), plan, token, progress) {}
    ~PrefetcherFetch() override { prefetcher_.Dispose(); }
    std::vector<RepairedFileInfo> CreateRepairedFiles() override { return prefetcher_.CreateRepairedFiles(); }
    std::size_t RequestCount() const override { return prefetcher_.Requests().size(); }
    void Start() override { prefetcher_.Start(); }

private:
    PckPayloadPrefetcher prefetcher_;
};

// The payload prefetcher over the context as the payload fetch of an install; disposed with it.
PckPayloadFetchFactory PrefetchedPayloads(PckPayloadPrefetcherContext context) {
    // The lambda is not mutable, so the captured context stays const and each call copies it into
    // a new prefetcher. One factory can therefore serve many containers.
    return [context = std::move(context)](const PckRepairPlan& plan, std::stop_token token,
                                          IProgress<PckContainerProgress>* progress) {
        return std::make_unique<PrefetcherFetch>(context, plan, std::move(token), progress);
    };
}

// The checked parts become the staged pair of a replacement under the repair journal, so that a
// stop at any point leaves either the previous pair or the new one for the archive library's
// recovery; a failure puts the previous pair back.
void PlaceUnderRepairJournal(const PckWorkingPaths& working, const fs::path& pckPart,
                             const std::optional<fs::path>& pkxPart) {
    PckRepairTransactionJournal journal = PckTransactionJournals::CreateRepairJournal(working);
    // Saved before the first staged file is moved in, so no part lands on a staged path without a
    // journal on disk that covers it.
    PckTransactionJournals::SaveRepairJournal(journal);
    try {
        Platform::ReplaceFile(pckPart, working.StagedPck);
        if (pkxPart) {
            Platform::ReplaceFile(*pkxPart, working.StagedPkx);
        } else {
            // Without a .pkx in the new archive, one left on the staged path from earlier must not
            // be paired with the new .pck.
            Platform::RemoveFile(working.StagedPkx);
        }
        // Makes the moves into the folder durable before the journal declares them ready;
        // otherwise a power loss could leave a journal that promises a staged pair the disk no
        // longer has.
        Platform::FlushDirectory(working.StagedPck.parent_path());
        journal.stagedHasPkx = pkxPart.has_value();
        // The state changes and is saved once both parts are in place, and promotion starts after
        // that save. Keep this order: stage, flush, save, promote.
        journal.SetState(RepairTransactionState::StagedReady);
        PckTransactionJournals::SaveRepairJournal(journal);
        PckTransactionJournals::PromoteStagedArchive(journal);
    } catch (const std::exception&) {
        try {
            // A failing clean-up is logged and swallowed, so that the rethrow below still carries
            // the first error.
            PckTransactionJournals::CleanupRepairTransaction(journal);
        } catch (const std::exception& cleanup) {
            Logger::Warning(
                "PCK transaction clean-up after a failure failed, the journal stays for recovery: " +
                std::string(cleanup.what()));
        }
        throw;
    }
}

}  // namespace

std::int64_t PckInstalledFiles::GetPckArchiveStamp(const fs::path& pckPath) {
    return PckContainerState::ArchiveStamp(pckPath);
}

std::int64_t PckInstalledFiles::GetInstalledPckPairSize(const fs::path& clientFolder,
                                                        std::string_view relativePath) {
    const fs::path path = ClientPathOf(clientFolder, relativePath);
    std::int64_t size = LengthOf(path);
    // A .pck of 100 bytes with a .pkx of 40 gives 140. A missing .pkx adds nothing, while a
    // missing main file has already thrown.
    if (EndsWithIgnoringAsciiCase(relativePath, ".pck")) {
        if (const auto pkx = Platform::FileSize(Quenda::Data::Pck::PckPathUtils::GetPkxPath(path))) {
            size += static_cast<std::int64_t>(*pkx);
        }
    }
    return size;
}

std::int64_t PckInstalledFiles::GetInstalledFileLength(const fs::path& clientFolder,
                                                       std::string_view relativePath) {
    return LengthOf(ClientPathOf(clientFolder, relativePath));
}

std::string PckInstalledFiles::ComputeInstalledFileHash(const fs::path& clientFolder,
                                                        std::string_view relativePath, IHashService& hashes,
                                                        std::stop_token token) {
    return hashes.ComputeFileHash(ClientPathOf(clientFolder, relativePath), token);
}

// The payload context is read from the member, since the parameter has been moved from by then.
// This relies on context_ being declared before fetch_.
PckContainerInstall::PckContainerInstall(PckContainerInstallContext context, PckPayloadFetchFactory fetch)
    : context_(std::move(context)),
      fetch_(fetch ? std::move(fetch) : PrefetchedPayloads(context_.Payloads)) {}

// The client folder is asked for on each call and not stored, so a path is built from the folder
// in force at that moment.
fs::path PckContainerInstall::ArchivePathOf(const PckContainerEntry& container) const {
    return ClientPathOf(context_.ClientFolder(), container.Path());
}

void PckContainerInstall::DeletePayloadCache(const PckContainerEntry& container) const {
    context_.RemovePayloadCache(container.Path());
}

void PckContainerInstall::InstallPckContainer(const PckRepairPlan& plan, std::stop_token token,
                                              IProgress<PckContainerProgress>* progress) {
    // Fetch and write reports both pass through this one wrapper. With no progress given it stays
    // empty, and the null sink is passed on down.
    std::optional<RisingPercentProgress> rising;
    if (progress != nullptr) {
        rising.emplace(*progress);
    }
    IProgress<PckContainerProgress>* const risingSink = rising ? &*rising : nullptr;

    if (plan.RequiresFullRebuild) {
        // No index, no entry under the container's key, or a failed attempt all lead on to the
        // rebuild from inner files below.
        const auto archives = context_.FullArchives.Get();
        if (archives) {
            const auto it = archives->find(PckContainerState::ContainerKey(plan.Container.Path()));
            if (it != archives->end() &&
                TryInstallFullPckArchive(plan.Container, it->second, risingSink, token)) {
                DeletePayloadCache(plan.Container);
                return;
            }
        }
    }

    // While the live archive is copied to its stage the fetch reports are held back.
    std::atomic<bool> suppressed = false;
    // The flag is set by the write sink and read here; it is atomic because the two may report
    // from different threads.
    ProgressCallback<PckContainerProgress> fetchSink([&](const PckContainerProgress& report) {
        if (!suppressed.load()) {
            risingSink->Report(report);
        }
    });
    // Declared after the sinks and the flag, so it is destroyed before them, also when the writer
    // throws. Moving it above them would let a late report reach a dead object.
    std::unique_ptr<IPckPayloadFetch> fetch = fetch_(plan, token, risingSink ? &fetchSink : nullptr);
    const std::vector<RepairedFileInfo> files = fetch->CreateRepairedFiles();
    fetch->Start();
    const bool fetches = fetch->RequestCount() > 0;
    // With something to fetch, writing is mapped to 65 through 100; a plan with no requests, such
    // as one of removals alone, gives the writer the full range from 0.
    const std::int32_t startPercent = fetches ? FetchPercent : 0;

    // Until the writer has written something, the fetch progress shows instead of its reports.
    ProgressCallback<PckContainerProgress> writeSink([&](const PckContainerProgress& report) {
        const bool staging = report.Phase == PckPhase::Staging;
        // A staging report at 40 percent silences the fetch; one at 100, one without a stage
        // percent, or one of another phase lets it speak again.
        suppressed.store(staging && report.StagePercent && *report.StagePercent < 100);
        // With fetches running, a non-staging report with Done 0 at 65 percent is dropped, while
        // the same report with Done 1 passes. A report at 100 passes in either case.
        if (staging || !fetches || report.Done != 0 || report.Percent >= 100) {
            risingSink->Report(report);
        }
    });
    IProgress<PckContainerProgress>* const writeProgress = risingSink ? &writeSink : nullptr;
    // Removals go to the partial repair alone; a rebuild writes the archive from the given files
    // and has nothing to remove.
    if (plan.RequiresFullRebuild) {
        RebuildPckContainer(plan.Container, files, startPercent, writeProgress, token);
    } else {
        RepairPckContainer(plan.Container, files, plan.Removals, startPercent, writeProgress, token);
    }
    DeletePayloadCache(plan.Container);
}

// Downloads into temporaries beside the live pair, so the live files stay untouched until sizes
// and hash match. Failures inside the try block become false, which sends the caller to the
// rebuild; cancellation is thrown on.
bool PckContainerInstall::TryInstallFullPckArchive(const PckContainerEntry& container,
                                                   const PckFullArchive& archive,
                                                   IProgress<PckContainerProgress>* progress,
                                                   std::stop_token token) {
    if (!archive.IsUsable()) {
        return false;
    }
    const fs::path pck = ArchivePathOf(container);
    // A pending change of the archive is settled by the archive library first: the prebuilt
    // archive does not replace it while one of its journals is there.
    const PckWorkingPaths working = PckWorkingPaths::For(pck);
    if (Exists(working.RepairJournal) || Exists(working.InPlaceJournal)) {
        return false;
    }
    const bool hasPkx = archive.HasPkx();
    const fs::path pkx = Quenda::Data::Pck::PckPathUtils::GetPkxPath(pck);
    const fs::path pckTemp = WithSuffix(pck, ".full.tmp");
    const fs::path pkxTemp = WithSuffix(pkx, ".full.tmp");
    // Progress runs over both parts as one amount: with a .pck of 300 bytes and a .pkx of 100 the
    // total is 400, and the second part counts from offset 300.
    const std::int64_t total = archive.pckSize + (hasPkx ? archive.pkxSize : 0);
    IClock& clock = context_.Clock;
    const auto started = clock.SteadyNow();
    const std::string path(container.Path());
    try {
        Platform::CreateDirectories(pck.parent_path());
        Logger::Info("Full PCK archive download: " + path + " (" + ByteSizeFormatter::Format(total) + ")");
        FullArchiveDownloadProgress download(progress, total, clock);
        ObjectDownloads& objects = context_.Objects;
        bool prefetched = false;
        const auto fetchPart = [&](std::string_view objectPath, const fs::path& temp, std::int64_t size,
                                   bool takePrefetched) {
            // One part taken from the prefetch is enough to set the flag, which later permits a
            // second attempt. If no copy can be moved, the part is downloaded.
            if (takePrefetched && objects.TryMovePrefetchedObject(objectPath, temp, size)) {
                prefetched = true;
                return;
            }
            objects.DownloadObjectFromSources(objectPath, temp, size, &download, token);
        };
        // The .pck has to come first: the combined hash depends on this order, and so do the
        // indexes used in the log line.
        std::vector<fs::path> parts{pckTemp};
        if (hasPkx) {
            parts.push_back(pkxTemp);
        }
        const auto fetchAndCheck = [&](bool takePrefetched) {
            // Needed for the second attempt, which would otherwise count on from the offset of the
            // .pkx.
            download.SetOffset(0);
            fetchPart(Json::Text(archive.pckPath), pckTemp, archive.pckSize, takePrefetched);
            if (hasPkx) {
                download.SetOffset(archive.pckSize);
                fetchPart(Json::Text(archive.pkxPath), pkxTemp, archive.pkxSize, takePrefetched);
            }
            // Lengths are compared first because that costs no read; a truncated part is rejected
            // without hashing the archive.
            if (LengthOf(pckTemp) != archive.pckSize || (hasPkx && LengthOf(pkxTemp) != archive.pkxSize)) {
                throw DamagedDataError("downloaded archive size differs from the manifest");
            }
            PartHashes hashes = HashParts(parts, token);
            if (!EqualsIgnoringAsciiCase(hashes.Combined, Json::Text(archive.hash))) {
                throw DamagedDataError("archive hash mismatch: " + hashes.Combined);
            }
            return hashes;
        };
        PartHashes hashes;
        // Only damaged data leads to a second attempt. Other errors, such as a failed download, go
        // straight to the outer handler.
        try {
            hashes = fetchAndCheck(true);
        } catch (const DamagedDataError& error) {
            // A copy downloaded ahead may have been damaged on disk since: the sources' copy decides.
            if (!prefetched) {
                // The bytes already came from the sources, so downloading them again is not tried;
                // the outer handler turns this into false.
                throw;
            }
            Logger::Warning("Prefetched archive of " + path + " is damaged, downloading it: " + error.what());
            // Fetches both parts from the sources, even if just one of them had been prefetched.
            hashes = fetchAndCheck(false);
        }
        // A read-only flag on an installed file could block its replacement. The .pkx is included
        // even when the new archive has none, since the old one then has to go.
        for (const fs::path& live : {pck, pkx}) {
            if (Exists(live)) {
                Platform::MakeWritable(live);
            }
        }
        PlaceUnderRepairJournal(working, pckTemp, hasPkx ? std::optional<fs::path>(pkxTemp) : std::nullopt);

        const double seconds = std::chrono::duration<double>(clock.SteadyNow() - started).count();
        Logger::Info(fmt::format("Full PCK archive installed: {}, archiveHash={}, {} in {:.1f}s", path,
                                 Json::Text(archive.hash), ByteSizeFormatter::Format(total), seconds));
        Logger::Info(fmt::format(
            "PCK write complete: launcherVersion={}, mode=full-archive, path={}, isAesEncrypted={}, "
            "files={}, "
            "pckSize={}, pckHash={}, pkxSize={}, pkxHash={}, archiveHash={}",
            context_.LauncherVersion, pck.string(), container.IsAesEncrypted() ? "True" : "False",
            container.Files().size(), archive.pckSize, hashes.Parts[0], hasPkx ? archive.pkxSize : 0,
            hasPkx ? hashes.Parts[1] : "none", Json::Text(archive.hash)));
        return true;
    } catch (const CancelledError&) {
        // Needs its own handler ahead of the general one, which would report a cancelled download
        // as failed and start a rebuild.
        throw;
    } catch (const std::exception& error) {
        // A stop can surface as some other error, such as a broken transfer; it is still reported
        // as cancellation.
        if (token.stop_requested()) {
            throw CancelledError();
        }
        Logger::Warning("Full PCK archive download failed for " + path +
                        ", rebuilding from files: " + error.what());
        // Parts that were already moved to the staged paths are simply absent here, which the
        // helper tolerates.
        RemoveIfPresent(pckTemp);
        RemoveIfPresent(pkxTemp);
        return false;
    }
}

void PckContainerInstall::RebuildPckContainer(const PckContainerEntry& container,
                                              const std::vector<RepairedFileInfo>& files,
                                              std::int32_t startPercent,
                                              IProgress<PckContainerProgress>* progress,
                                              std::stop_token token) {
    const fs::path pck = ArchivePathOf(container);
    Logger::Info(fmt::format("Full PCK install: {}, {} files", container.Path(), files.size()));
    // A container of a fresh install may be the first thing in its folder; its repair journal
    // and staged archive are written beside it.
    Platform::CreateDirectories(pck.parent_path());
    // The last two numbers are start and span: from 65 the save covers the remaining 35, from 0
    // the whole 100.
    context_.Patches->RepairFromFilesSafely(pck, container, files,
                                            PckProgressAdapters::CreatePckSaveProgressAdapter(
                                                progress, startPercent, 100 - startPercent, context_.Clock),
                                            token);
}

void PckContainerInstall::RepairPckContainer(const PckContainerEntry& container,
                                             const std::vector<RepairedFileInfo>& files,
                                             const std::vector<std::string>& removals,
                                             std::int32_t startPercent,
                                             IProgress<PckContainerProgress>* progress,
                                             std::stop_token token) {
    const fs::path pck = ArchivePathOf(container);
    // A partial change builds on the inner files already in the archive, so without it there is
    // nothing to apply the delta to.
    if (!Exists(pck)) {
        throw NotFoundError(
            "PCK container disappeared before install phase: " + std::string(container.Path()), nullptr,
            ENOENT, pck);
    }
    Logger::Info(fmt::format("Partial PCK install: {}, {} upserts, {} removals", container.Path(),
                             files.size(), removals.size()));
    const std::string key = PckContainerState::ContainerKey(container.Path());
    PckCheckedContainers& checked = context_.Checked;
    // The container is marked when its present stamp equals the one recorded at its check, meaning
    // nothing has changed the pair's lengths or times since. This has to happen before the write,
    // which alters the stamp itself. Without a recorded stamp no mark is set.
    if (const auto stamp = checked.StampOf(key);
        stamp && *stamp == PckInstalledFiles::GetPckArchiveStamp(pck)) {
        checked.AddCheckedBeforeRepair(key);
    }
    // The catch-all also covers cancellation: an interrupted write must not leave the mark behind,
    // since the archive's contents are then no longer known.
    try {
        context_.Patches->ApplyPartialDeltaSafely(
            pck, files, removals,
            PckProgressAdapters::CreatePckSaveProgressAdapter(progress, startPercent, 100 - startPercent,
                                                              context_.Clock),
            token);
    } catch (...) {
        // The archive is not what the check saw plus this write: the next check reads it whole.
        checked.RemoveCheckedBeforeRepair(key);
        throw;
    }
}

}  // namespace QuendaLauncher
