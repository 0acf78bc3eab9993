/*
 * Keeps two atlas files inside surfaces.pck in step with the site by comparing a manifest with a
 * small state file and a stamp of the archive. Sync runs the steps in order: fetch and parse the
 * manifest, load the state, stamp the archive, and on a difference download both files, check
 * their hashes, patch the archive and save the new state. The state is saved last, so a patch that
 * throws leaves the old state and the next Sync tries again. What lasts between calls is that
 * file; the service object keeps its collaborators and options.
 */
#include "QuendaLauncher/Services/GuildIcons/GuildIconService.h"

#include <algorithm>
#include <string>
#include <utility>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/GuildAtlasDocuments.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/RequestDeadline.h"
#include "QuendaLauncher/Utils/TimerQueue.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

// The state is a few lines; anything larger is not ours.
constexpr std::uintmax_t MaxStateBytes = 64 * 1024;

// A member without a value and one with empty text come out alike, so callers need just an empty()
// test.
std::string TextOf(const Json::Lenient<std::string>& member) {
    return member.value.value_or(std::string());
}

// The reverse of TextOf: empty text is stored without a value and loads as empty text again.
Json::Lenient<std::string> TextOrNull(const std::string& text) {
    return {text.empty() ? std::nullopt : std::optional(text)};
}

// An empty expected hash cannot match, because the digest is 64 hex digits.
bool HashMatches(const std::vector<std::uint8_t>& bytes, const std::string& expected) {
    const std::string actual =
        Sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // The published hash may carry outer blanks or capitals: " AB12… " matches "ab12…".
    return EqualsIgnoringAsciiCase(actual, Trim(expected));
}

// Wraps downloaded bytes as a file for the patch service, which gets the content through the
// loader.
RepairedFileInfo AtlasFile(std::string_view innerPath, std::vector<std::uint8_t> bytes) {
    // Read before the move below, which leaves bytes without its content.
    const auto size = static_cast<std::int64_t>(bytes.size());
    // The loader shares ownership, so the bytes outlive this function for as long as a copy of the
    // loader does.
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    RepairedFileInfo file;
    file.InnerPath = std::string(innerPath);
    // Each call hands out a fresh copy, so the loader can run more than once; the bytes are in
    // memory already, so the stop token is ignored.
    file.LoadData = std::make_shared<const RepairedFileInfo::Loader>(
        [shared](std::stop_token) { return Quenda::Data::Pck::Bytes(shared->begin(), shared->end()); });
    file.Size = size;
    return file;
}

}  // namespace

// The timer queue is held by reference and must outlive the service.
GuildIconService::GuildIconService(std::shared_ptr<IDownloadService> downloads,
                                   std::shared_ptr<IPckPatchService> patches, TimerQueue& timers,
                                   GuildIconServiceOptions options)
    : downloads_(std::move(downloads)),
      patches_(std::move(patches)),
      timers_(timers),
      options_(std::move(options)) {}

std::optional<GuildIconService::GuildAtlasManifest> GuildIconService::ParseManifest(std::string_view text) {
    try {
        const auto document = P2PJsonContext::Deserialize<GuildAtlasManifestDocument>(text);
        if (!document) {
            return std::nullopt;
        }
        // A missing image or index entry becomes an empty document, whose empty URL is turned down
        // below.
        const GuildAtlasFileDocument image = document->dds.value.value_or(GuildAtlasFileDocument{});
        const GuildAtlasFileDocument index = document->txt.value.value_or(GuildAtlasFileDocument{});
        GuildAtlasManifest manifest;
        manifest.Version = document->version.value.value_or(0);
        manifest.ImageHash = TextOf(image.hash);
        manifest.ImageUrl = TextOf(image.url);
        manifest.IndexHash = TextOf(index.hash);
        manifest.IndexUrl = TextOf(index.url);
        // Missing hashes pass here; Sync tests for them itself.
        if (manifest.ImageUrl.empty() || manifest.IndexUrl.empty()) {
            return std::nullopt;
        }
        return manifest;
    } catch (const std::exception& failure) {
        // Malformed JSON ends like a manifest without URLs, so Sync answers UpToDate for it, not
        // Unavailable.
        Logger::Warning("Guild icons: manifest parse failed (" + BoundForMessage(failure.what()) + ")");
        return std::nullopt;
    }
}

GuildIconService::GuildAtlasState GuildIconService::LoadState(const fs::path& path) {
    std::error_code error;
    // With the error code, a path that cannot be examined does not throw; it counts as missing and
    // gives the empty state without a warning.
    if (!fs::exists(path, error)) {
        return {};
    }
    try {
        const auto document =
            P2PJsonContext::Deserialize<GuildAtlasStateDocument>(Platform::ReadFile(path, MaxStateBytes));
        if (!document) {
            // Caught just below, so a state that is no object is logged and dropped like one that
            // cannot be read.
            throw InvalidDataError("the state is not a JSON object");
        }
        GuildAtlasState state;
        state.Version = document->version.value.value_or(0);
        state.ImageHash = TextOf(document->ddsHash);
        state.IndexHash = TextOf(document->txtHash);
        state.ArchiveStamp = TextOf(document->surfacesStamp);
        return state;
    } catch (const std::exception& failure) {
        Logger::Warning("Guild icons: state read failed, treating as empty (" +
                        BoundForMessage(failure.what()) + ")");
        // Empty hashes cannot equal the non-empty ones Sync requires of a manifest, so this leads
        // to a new download.
        return {};
    }
}

void GuildIconService::SaveState(const fs::path& path, const GuildAtlasState& state) {
    try {
        const GuildAtlasStateDocument document{{state.Version},
                                               TextOrNull(state.ImageHash),
                                               TextOrNull(state.IndexHash),
                                               TextOrNull(state.ArchiveStamp)};
        Platform::CreateDirectories(path.parent_path());
        // Replaced atomically, so an interrupted save does not leave half a document for
        // LoadState.
        WriteFileAtomically(path, Json::Indented(P2PJsonContext::Serialize(document), "\n"));
    } catch (const std::exception& failure) {
        // A lost save costs a repeated download: the old state still holds the stamp from before
        // the patch, which no longer fits the archive.
        Logger::Warning("Guild icons: state write failed (" + BoundForMessage(failure.what()) + ")");
    }
}

// Tells whether the archive changed without reading its content: 2048 bytes last written at tick
// 638000000000000000 give "2048:638000000000000000".
std::string GuildIconService::StampOf(const fs::path& file) {
    // The file system may hold any time at all: the stamp's ticks are held to what they can count.
    const std::optional<Platform::FileStatus> status = Platform::QueryFile(file);
    if (!status) {
        throw NotFoundError("'" + file.string() + "' is not a file that can be read.");
    }
    return std::to_string(status->Size) + ":" + std::to_string(status->LastWriteTicks);
}

// Asks the callback on each call, so a change of the folder is followed without a new service.
fs::path GuildIconService::StatePath() const {
    return options_.StateFolder() / StateFileName;
}

GuildIconSyncResult GuildIconService::Sync(const fs::path& gameFolder, std::stop_token token) {
    if (gameFolder.empty() || !options_.SiteFeaturesEnabled) {
        return GuildIconSyncResult::Unavailable;
    }
    const fs::path archive = gameFolder / ArchiveName;
    std::error_code missing;
    // A failed query counts as no archive instead of throwing.
    if (!fs::is_regular_file(archive, missing)) {
        Logger::Debug("Guild icons: surfaces.pck not found at " + archive.string() + ", skipping");
        return GuildIconSyncResult::Unavailable;
    }

    // One budget for the three site requests; the archive write later answers to the caller alone.
    const RequestDeadline site(timers_, token, options_.SiteBudget);
    std::optional<GuildAtlasManifest> manifest;
    GuildAtlasState state;
    std::string stamp;
    std::vector<std::uint8_t> image;
    std::vector<std::uint8_t> index;
    try {
        manifest = ParseManifest(
            downloads_->DownloadText(options_.SiteUrl + std::string(ManifestPath), site.Token()));
        // Without both hashes the downloads could not be checked, so nothing is fetched and the
        // installed atlas stays.
        if (!manifest || manifest->ImageHash.empty() || manifest->IndexHash.empty()) {
            return GuildIconSyncResult::UpToDate;
        }
        state = LoadState(StatePath());
        stamp = StampOf(archive);
        // All four must agree. The stamp catches an archive changed by something else: with the
        // same version and hashes but a size gone from 2048 to 4096, the atlas is written again.
        if (state.Version == manifest->Version &&
            EqualsIgnoringAsciiCase(state.ImageHash, manifest->ImageHash) &&
            EqualsIgnoringAsciiCase(state.IndexHash, manifest->IndexHash) && state.ArchiveStamp == stamp) {
            return GuildIconSyncResult::UpToDate;
        }
        // The manifest's URLs are appended to the site's address as they stand, so they have to be
        // paths that begin with "/".
        image = downloads_->DownloadBytes(options_.SiteUrl + manifest->ImageUrl, nullptr, site.Token());
        index = downloads_->DownloadBytes(options_.SiteUrl + manifest->IndexUrl, nullptr, site.Token());
    } catch (const std::exception& failure) {
        // Tested first, so that the caller's own cancellation is raised and not mistaken for a
        // slow site; the bare throw keeps the exception's type.
        if (token.stop_requested()) {
            throw;
        }
        // The caller has not cancelled at this point, so a cancellation seen here is put down to
        // the site's time budget.
        if (site.Expired() || dynamic_cast<const CancelledError*>(&failure) != nullptr ||
            dynamic_cast<const TimeoutError*>(&failure) != nullptr) {
            Logger::Info("Guild icons: site did not respond in time, skipping");
        } else {
            Logger::Info("Guild icons: site unavailable, skipping (" + BoundForMessage(failure.what()) + ")");
        }
        return GuildIconSyncResult::Unavailable;
    }

    // Both files are checked before the archive is touched; one bad file rejects the pair, so
    // image and index do not drift apart.
    if (!HashMatches(image, manifest->ImageHash) || !HashMatches(index, manifest->IndexHash)) {
        Logger::Warning("Guild icons: downloaded atlas hash mismatch, skipping");
        return GuildIconSyncResult::Unavailable;
    }
    Logger::Info("Guild icons: updating atlas in surfaces.pck (manifest v" +
                 std::to_string(manifest->Version) + ")");
    // Both files go in one call, under the caller's token: a spent site budget does not interrupt
    // the write.
    patches_->ApplyPartialDeltaSafely(
        archive, {AtlasFile(ImagePath, std::move(image)), AtlasFile(IndexPath, std::move(index))}, {}, {},
        token);
    // The stamp is taken anew because the patch changed the archive; saving the earlier one would
    // make the next Sync download everything again.
    SaveState(StatePath(), {manifest->Version, manifest->ImageHash, manifest->IndexHash, StampOf(archive)});
    Logger::Info("Guild icons: atlas updated");
    return GuildIconSyncResult::Updated;
}

}  // namespace QuendaLauncher
