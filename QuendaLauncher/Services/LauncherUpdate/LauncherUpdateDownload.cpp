/*
 * Collects the chunks of a launcher build in memory, has them assembled into an emptied staging
 * folder and marks that folder complete as the last step. Chunks come from the disk cache first,
 * then from the coordinator, and what is still absent is fetched one by one from the origin, where
 * a body must match its hash before it is kept. One chunk that no source supplies fails the whole
 * attempt. Failures caught while staging become a text for the player and the staging folder is
 * removed, while the chunk cache stays for a later attempt.
 */
#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateDownload.h"

#include <fmt/format.h>

#include <unordered_set>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Http/Downloads/HttpDownloadRequest.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateTexts.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/RequestDeadline.h"
#include "QuendaLauncher/Utils/SafePath.h"

namespace QuendaLauncher {

namespace {

// The distinct hashes of the manifest's chunks in list order, in lower case; a hash that is no
// content hash is kept as written, so it is never cached, downloaded or made into a path.
std::vector<std::string> ManifestHashes(const ChunkManifest& manifest) {
    std::vector<std::string> hashes;
    std::unordered_set<std::string> seen;
    for (const auto& chunk : Json::Items(manifest.chunks)) {
        const auto text = Json::Text(chunk.hash);
        std::string hash = NormalizeContentHash(text).value_or(std::string(text));
        // A chunk listed twice is kept once, at its first position, so later counts and downloads
        // see each hash a single time.
        if (seen.insert(hash).second) {
            hashes.push_back(std::move(hash));
        }
    }
    return hashes;
}

// Counts the bytes as stored, before inflating, because the sum is reported against the manifest's
// compressedSize.
std::int64_t SizeOf(const LauncherFileAssembly::ChunkMap& chunks) {
    std::int64_t total = 0;
    for (const auto& [hash, bytes] : chunks) {
        total += static_cast<std::int64_t>(bytes.size());
    }
    return total;
}

}  // namespace

LauncherUpdateDownload::LauncherUpdateDownload(LauncherUpdateDownloadSettings settings,
                                               IChunkDownloadCoordinator& coordinator,
                                               std::shared_ptr<HttpClient> originClient, IClock& clock)
    : settings_(std::move(settings)),
      coordinator_(coordinator),
      originClient_(std::move(originClient)),
      clock_(clock) {
    // The chunk address appends a path that starts with a slash, so all trailing slashes go: a
    // base ending in "//" loses both and the joined address has a single one there.
    while (settings_.DevChannelBase.ends_with('/')) {
        settings_.DevChannelBase.pop_back();
    }
}

// Creates the cache folder but leaves its content alone; only the staging folder is emptied. A
// removal that fails raises, which stops the attempt before old and new files can mix.
void LauncherUpdateDownload::PrepareFolders() {
    Platform::CreateDirectories(settings_.ChunkCacheFolder);
    // Files of an abandoned earlier build must never be handed over with this one.
    std::error_code error;
    std::filesystem::remove_all(settings_.StagingFolder, error);
    if (error) {
        ThrowSystemError(error,
                         "Could not empty the launcher update folder " + settings_.StagingFolder.string(),
                         settings_.StagingFolder);
    }
    Platform::CreateDirectories(settings_.StagingFolder);
}

bool LauncherUpdateDownload::Stage(const std::string& version, const std::string& buildId,
                                   const ChunkManifest& manifest, IProgress<DownloadProgress>* progress,
                                   std::stop_token token, std::string& lastError) {
    lastError.clear();
    try {
        Logger::Info(fmt::format("Downloading launcher update v{} ({} chunks)", manifest.version,
                                 manifest.totalChunks));
        // Emptying the folder also deletes an earlier completion marker, so from here until the
        // marker is written again the staging counts as incomplete, even if the process dies in
        // between.
        PrepareFolders();
        auto chunks = DownloadChunks(manifest, progress, token);
        // An empty result means a chunk came from no source; cancellation and other errors arrive
        // as exceptions and get their text in the handler below.
        if (!chunks) {
            lastError = "Failed to download chunks";
            RemoveFailedStaging();
            return false;
        }
        Logger::Info("Assembling launcher files...");
        LauncherFileAssembly::AssembleLauncherFiles(manifest, *chunks, settings_.StagingFolder, token);
        // The completion marker, last: without it the staging is never handed over.
        WriteFileAtomically(settings_.StagingFolder / CompletionMarkerName, version + "+" + buildId);
        Logger::Info("Launcher update downloaded successfully");
        return true;
    } catch (const std::exception& failure) {
        lastError = LauncherUpdateTexts::DescribeUpdateFailure(failure, "prepare", settings_.SiteAddress);
        Logger::Error(lastError, &failure);
        RemoveFailedStaging();
        return false;
    }
}

// Runs on paths that already report a failure, so a removal error is only logged and does not
// replace the reason in lastError.
void LauncherUpdateDownload::RemoveFailedStaging() noexcept {
    // What a failed attempt wrote is never handed over; the chunk cache keeps what was fetched.
    std::error_code error;
    std::filesystem::remove_all(settings_.StagingFolder, error);
    if (error) {
        Logger::Warning("Could not remove the unfinished launcher update " +
                        settings_.StagingFolder.string() + ": " + error.message());
    }
}

std::optional<LauncherFileAssembly::ChunkMap> LauncherUpdateDownload::DownloadChunks(
    const ChunkManifest& manifest, IProgress<DownloadProgress>* progress, std::stop_token token) {
    const auto hashes = ManifestHashes(manifest);
    LauncherFileAssembly::ChunkMap chunks;
    std::vector<std::string> toDownload;
    for (const auto& hash : hashes) {
        // The coordinator's cache read re-hashes the file and drops one that does not match.
        if (auto cached = coordinator_.ReadFromDiskCache(hash)) {
            chunks.emplace(hash, std::move(*cached));
        } else {
            toDownload.push_back(hash);
        }
    }
    Logger::Info(fmt::format("Chunks: {} cached, {} to download", chunks.size(), toDownload.size()));
    // Taken before anything is downloaded and then left fixed, as the base for progress: with 30
    // MB cached and 5 MB reported by the coordinator, the player sees 35 MB of the compressed
    // size.
    const std::int64_t cachedBytes = SizeOf(chunks);
    if (toDownload.empty()) {
        ReportProgress(progress,
                       DownloadProgress{"All chunks cached", cachedBytes, manifest.compressedSize, 0});
        return chunks;
    }

    std::vector<std::string> downloadable;
    // A hash that is not a content hash is withheld from the coordinator. It still ends up in the
    // missing list below, so a malformed manifest entry is not silently skipped.
    for (const auto& hash : toDownload) {
        if (IsContentHash(hash)) {
            downloadable.push_back(hash);
        }
    }
    ChunkDownloadResult result;
    if (!downloadable.empty()) {
        // Lives on this stack frame and captures by reference, so the pointer given to the
        // coordinator is valid only for the duration of the call below.
        ProgressCallback<ChunkSourceProgress> handler([&](const ChunkSourceProgress& report) {
            const std::string source = report.SourceName.empty() ? "CDN" : report.SourceName;
            ReportProgress(progress,
                           DownloadProgress{fmt::format("Chunk {}/{} ({})", report.CompletedChunks,
                                                        report.TotalChunks, source),
                                            report.DownloadedBytes + cachedBytes, manifest.compressedSize,
                                            static_cast<double>(report.SourceBytesPerSecond)});
        });
        coordinator_.InitializeSources(token);
        result = coordinator_.DownloadChunks(downloadable, progress != nullptr ? &handler : nullptr, token);
        // A stopped download also leaves chunks absent; without this check it would be logged as a
        // shortfall of the CDN.
        ThrowIfStopRequested(token);
        // What counts is which bytes can be read back, not the returned result, which only feeds
        // the error message further down. Memory is asked first and the disk cache second; a chunk
        // found in neither is left for the origin.
        for (const auto& hash : downloadable) {
            auto bytes = coordinator_.FindInMemory(hash);
            if (!bytes) {
                bytes = coordinator_.ReadFromDiskCache(hash);
            }
            if (bytes) {
                chunks.emplace(hash, std::move(*bytes));
            }
        }
    }

    std::vector<std::string> missing;
    // Compares against the full manifest list, so cached, downloaded and withheld hashes are all
    // accounted for before the map is returned as complete.
    for (const auto& hash : hashes) {
        if (!chunks.contains(hash)) {
            missing.push_back(hash);
        }
    }
    if (missing.empty()) {
        return chunks;
    }
    Logger::Warning(fmt::format("Launcher update: CDN left {} chunks, trying origin", missing.size()));
    for (const auto& hash : missing) {
        // Origin fetches run one after another, and the first chunk that cannot be had ends the
        // loop, since a build with a gap cannot be assembled.
        auto bytes = DownloadChunkFromOrigin(hash, token);
        if (!bytes) {
            Logger::Error(fmt::format("Chunk download failed: {}/{}, origin could not supply {}",
                                      result.CompletedChunks, result.TotalChunks,
                                      BoundForMessage(std::string_view(hash).substr(0, 8))));
            return std::nullopt;
        }
        chunks.emplace(hash, std::move(*bytes));
    }
    Logger::Info(fmt::format("Launcher update: origin supplied {} chunks", missing.size()));
    return chunks;
}

std::vector<std::uint8_t> LauncherUpdateDownload::FetchFromOrigin(const std::string& url,
                                                                  std::stop_token token) {
    // One deadline spans both sending the request and reading the body, so a slow body cannot
    // extend the 90 seconds. The body is also capped at MaxChunkBytes.
    RequestDeadline deadline(originClient_->Timers(), token, OriginRequestTimeout);
    HttpRequest request;
    request.Url = url;
    const auto response = originClient_->Send(request, deadline.Token());
    HttpDownloadRequest::EnsureSuccess(*response, "launcher chunk", 1);
    const std::string body = response->ReadBody(deadline.Token(), ChunkHash::MaxChunkBytes);
    return {body.begin(), body.end()};
}

std::optional<std::vector<std::uint8_t>> LauncherUpdateDownload::DownloadChunkFromOrigin(
    const std::string& hash, std::stop_token token) {
    if (!ChunkHash::IsValid(hash)) {
        return std::nullopt;  // no path or address is made of it
    }
    const std::string url =
        settings_.DevChannelBase + "/_game/launcher/chunks/" + ChunkHash::RelativePath(hash);
    const std::string shortHash(ChunkHash::Short(hash));
    for (int attempt = 1; attempt <= OriginAttempts; ++attempt) {
        ThrowIfStopRequested(token);
        try {
            auto body = FetchFromOrigin(url, token);
            // The hash is checked before the write, so a damaged body reaches neither the cache
            // nor the caller. The cache path uses the normalized hash, which keeps one file per
            // chunk whatever the case of the input.
            if (ChunkHash::Matches(hash, body)) {
                const auto path =
                    settings_.ChunkCacheFolder / ChunkHash::RelativePath(*NormalizeContentHash(hash));
                Platform::CreateDirectories(path.parent_path());
                WriteFileAtomically(
                    path, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
                return body;
            }
            Logger::Warning(fmt::format("Launcher update: origin chunk {} hash mismatch (attempt {})",
                                        shortHash, attempt));
            // A mismatch goes straight to the next attempt without the wait below, which is for
            // requests that raised an error.
            continue;
        } catch (const std::exception& failure) {
            // Looks at the caller's token rather than the deadline's: a request that merely ran
            // out of time is logged and may be retried, while a real stop ends the loop as a
            // cancellation.
            if (token.stop_requested()) {
                throw CancelledError();
            }
            Logger::Warning(fmt::format("Launcher update: origin chunk {} attempt {} failed: {}", shortHash,
                                        attempt, MessageOrPlaceholder(failure)));
        }
        // The pause grows with the attempt, 2 seconds after the first error and 4 after the
        // second, and a stop request cuts it short.
        if (!clock_.WaitFor(std::chrono::seconds(2 * attempt), token)) {
            throw CancelledError();
        }
    }
    return std::nullopt;
}

}  // namespace QuendaLauncher
