/*
 * Turns a release announcement into a folder of objects downloaded ahead of the update.
 * GetNextRelease reads the announcement; PrefetchNextRelease then loads both manifests, plans,
 * deletes what the plan no longer names, writes the state file and downloads, small objects on
 * worker threads first and whole objects one by one after them. Objects already in the folder are
 * not fetched again, so a later run continues where an earlier one ended. The workers share one
 * progress state under a mutex. An object that fails is logged and leaves the result partial,
 * while a stop request reaches the caller as an exception.
 */
#include "QuendaLauncher/Services/Update/Prefetch/NextReleasePrefetch.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/ObjectPaths.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"
#include "QuendaLauncher/Services/Update/Containers/PckPayloadCache.h"
#include "QuendaLauncher/Services/Update/Sources/ObjectDownloads.h"
#include "QuendaLauncher/Services/Update/Sources/ReleaseMetadata.h"
#include "QuendaLauncher/Services/Update/Sources/SourcePayloadDecoder.h"
#include "QuendaLauncher/Services/Update/Sources/UpdateSources.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/Guid.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MaxBuildIdLength = 64;
constexpr int SmallObjectParallelism = 4;
constexpr double PacedBytesPerSecond = 2097152.0;
constexpr auto PausedWholeObjectWait = std::chrono::seconds(30);
constexpr std::size_t MaxLoggedMessage = 300;

// The ASCII ranges are spelled out so that the answer does not depend on the locale, as
// std::isalnum would. File names, request paths and the unescaped state file all build on this
// set.
bool IsBuildIdCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Outside text in a log line is cut short.
std::string Bounded(std::string_view text) {
    if (text.size() <= MaxLoggedMessage) {
        return std::string(text);
    }
    return std::string(text.substr(0, MaxLoggedMessage)) + "...";
}

// generic_string gives forward slashes, so planned paths and paths found on disk compare equal
// whatever separator or letter case they were written with.
std::string Lowered(const fs::path& path) {
    return ToLowerAscii(path.generic_string());
}

}  // namespace

// An empty query is replaced here, so availableSpace_ can be called later without a test.
NextReleasePrefetch::NextReleasePrefetch(NextReleasePrefetchContext context, SpaceQuery availableSpace)
    : context_(std::move(context)),
      availableSpace_(availableSpace ? std::move(availableSpace) : &GetAvailableDiskSpace) {}

std::optional<NextGameRelease> NextReleasePrefetch::ParseAnnouncement(std::string_view text) {
    // Measured before trimming, so surrounding white space counts towards the limit.
    if (text.size() > MaxAnnouncementBytes) {
        return std::nullopt;
    }
    const std::string_view trimmed = Trim(text);
    // Splits at the first plus sign: " 57+ab.3 " gives version 57 and build "ab.3". A further plus
    // sign stays in the build part and is refused by the character check below.
    const std::size_t plus = trimmed.find('+');
    if (plus == std::string_view::npos || plus == 0) {
        return std::nullopt;
    }
    const std::optional<std::int32_t> version = ParseInt32(trimmed.substr(0, plus));
    const std::string_view build = Trim(trimmed.substr(plus + 1));
    if (!version || *version <= 0 || build.empty() || build.size() > MaxBuildIdLength ||
        !std::all_of(build.begin(), build.end(), IsBuildIdCharacter)) {
        return std::nullopt;
    }
    // The build id names files and addresses: "." and ".." would name folders instead.
    if (build.find_first_not_of('.') == std::string_view::npos) {
        return std::nullopt;
    }
    return NextGameRelease{*version, std::string(build)};
}

std::optional<NextGameRelease> NextReleasePrefetch::GetNextRelease(std::stop_token token) {
    try {
        const std::string text =
            context_.Metadata.DownloadStringFromSources("version-next.txt", "Next version", token, true);
        // ParseAnnouncement applies the same limit; testing it here as well lets the log state the
        // size.
        if (text.size() > MaxAnnouncementBytes) {
            Logger::Debug(fmt::format("No upcoming game release announced: the announcement has {} bytes",
                                      text.size()));
            return std::nullopt;
        }
        return ParseAnnouncement(text);
    } catch (const std::exception& error) {
        // The token decides, not the type of the exception: once a stop is requested, whatever was
        // thrown goes to the caller, and otherwise a failure just means that no release is
        // announced.
        if (token.stop_requested()) {
            throw;
        }
        Logger::Debug("No upcoming game release announced: " + Bounded(error.what()));
        return std::nullopt;
    }
}

std::optional<ChunkManifest> NextReleasePrefetch::LoadPrefetchManifest(const NextGameRelease& release,
                                                                       std::stop_token token) {
    const std::string described = fmt::format("v{} ({})", release.Version, release.BuildId);
    try {
        const fs::path verify = context_.Folders.Verify();
        Platform::CreateDirectories(verify);
        // The build id is sanitized for the local file name but used as it is in the request path:
        // version 58 with build "ab.3" asks for "releases/v58-ab.3.json".
        const fs::path cache =
            verify / fmt::format("next_v{}_{}.json", release.Version,
                                 ReleaseMetadata::SanitizeBuildIdForFileName(release.BuildId));
        std::optional<ChunkManifest> manifest;
        // The callback stores the parsed manifest in the local variable above. Throwing from it
        // rejects a text that does not parse into a manifest.
        context_.Metadata.DownloadManifestJsonFromSources(
            fmt::format("releases/v{}-{}.json", release.Version, release.BuildId), cache, token, false,
            nullptr, [&manifest](std::string_view text) {
                manifest = P2PJsonContext::Deserialize<ChunkManifest>(text);
                if (!manifest) {
                    throw InvalidDataError("The document is not a release manifest.");
                }
            });
        // A readable manifest of another version is refused too, since a plan made from it would
        // fetch objects for the wrong release.
        if (!manifest || manifest->version != release.Version) {
            Logger::Warning("Prefetch manifest " + described + " does not describe that release");
            return std::nullopt;
        }
        return manifest;
    } catch (const std::exception& error) {
        if (token.stop_requested()) {
            throw;
        }
        Logger::Info("Prefetch manifest " + described + " unavailable: " + Bounded(error.what()));
        return std::nullopt;
    }
}

std::optional<GamePrefetchProgress> NextReleasePrefetch::PrefetchNextRelease(
    const NextGameRelease& release, const PausePredicate& paused, IProgress<GamePrefetchProgress>* progress,
    std::stop_token token) {
    // Only the recorded release decides that what was fetched ahead is of no use; an installed
    // release whose manifest cannot be had now keeps it for a later run.
    const std::optional<GameManifest> recorded = context_.Metadata.ReadLocalGameManifest();
    if (!recorded || recorded->version <= 0 || recorded->version >= release.Version) {
        ClearPrefetch("installed game is already at or past the announced release");
        return std::nullopt;
    }
    const std::optional<ChunkManifest> installed = context_.Metadata.LoadInstalledManifest(token);
    // Checked before the result is looked at, so that a stop during the load ends the run as a
    // cancellation and is not logged as a missing manifest.
    ThrowIfStopRequested(token);
    if (!installed) {
        Logger::Info(
            fmt::format("Prefetch skipped: the manifest of installed v{} is unavailable", recorded->version));
        return std::nullopt;
    }
    if (installed->version >= release.Version) {
        ClearPrefetch("installed game is already at or past the announced release");
        return std::nullopt;
    }
    const std::optional<ChunkManifest> next = LoadPrefetchManifest(release, token);
    if (!next) {
        return std::nullopt;
    }
    // A delta is only meaningful against its base. With a delta from v57 to v58 and v56 installed,
    // a plan would miss whatever changed between v56 and v57. The folder is kept, as nothing in it
    // has been shown to be useless.
    if (next->isDelta && next->baseVersion != installed->version) {
        Logger::Info(fmt::format("Prefetch skipped: v{} is a delta from v{}, installed is v{}", next->version,
                                 next->baseVersion, installed->version));
        return std::nullopt;
    }

    // The callback runs inside this call, so capturing by reference is fine. The archive index is
    // requested only if a container turns out to be missing locally.
    const std::vector<PrefetchItem> plan =
        PlanPrefetch(*installed, *next, context_.Folders.Client(), [&]() -> std::optional<FullArchiveMap> {
            return context_.Metadata.LoadFullArchiveIndex(*next, token);
        });
    // Must come before the deletion: a plan made while a stop was under way could lack the archive
    // index and name other objects, and pruning by it would throw away finished downloads.
    ThrowIfStopRequested(token);
    // Runs before the free space is measured, so that space held by leftovers counts as available.
    RemoveUnplannedPrefetchObjects(plan);
    WritePrefetchState(release);

    ObjectDownloads& objects = context_.Objects;
    // These point into plan, which is const and outlives the workers, so the pointers stay valid
    // throughout.
    std::vector<const PrefetchItem*> pendingSmall;
    std::vector<const PrefetchItem*> pendingWhole;
    GamePrefetchProgress state{release.Version, 0, static_cast<std::int32_t>(plan.size()), 0, 0, false};
    std::int64_t pendingBytes = 0;
    for (const PrefetchItem& item : plan) {
        state.TotalBytes += item.Size;
        // Only whole objects pass their size for the comparison: archives and bundles carry no
        // hash, so the size is all that is known about them.
        if (!objects.IsPrefetchedObjectPresent(item.SourcePath, item.WholeObject ? item.Size : -1)) {
            (item.WholeObject ? pendingWhole : pendingSmall).push_back(&item);
            pendingBytes += item.Size;
        }
    }
    const auto pendingCount = static_cast<std::int32_t>(pendingSmall.size() + pendingWhole.size());
    // What is already there is derived by subtraction: of 10 planned items with 3 pending, 7 start
    // as done, and the bytes are treated the same way. An empty plan is therefore complete at
    // once.
    state.DoneBytes = state.TotalBytes - pendingBytes;
    state.DoneItems = state.TotalItems - pendingCount;
    state.Complete = pendingCount == 0;
    Logger::Info(fmt::format("Prefetch v{} ({}): {} objects, {}; {} to download ({})", release.Version,
                             release.BuildId, plan.size(), ByteSizeFormatter::Format(state.TotalBytes),
                             pendingCount, ByteSizeFormatter::Format(pendingBytes)));
    if (progress != nullptr) {
        progress->Report(state);
    }
    if (state.Complete) {
        return state;
    }

    const std::int64_t free = availableSpace_(context_.Folders.Client());
    const std::int64_t need = pendingBytes + SpaceMargin;
    // A negative answer means the free space is unknown and does not block the run. With 1 GiB
    // pending, 3 GiB must be free; at 2.5 GiB the run ends here and returns the partial state.
    if (free >= 0 && free < need) {
        Logger::Warning(fmt::format("Prefetch skipped: needs {} free, {} available",
                                    ByteSizeFormatter::Format(need), ByteSizeFormatter::Format(free)));
        return state;
    }

    IClock& clock = context_.Clock;
    const auto started = clock.SteadyNow();
    std::mutex stateMutex;
    // The lock is held during the report as well, so that reports arrive one at a time with rising
    // counts. Report must therefore not wait for another worker to finish an item.
    const auto count = [&](const PrefetchItem& item) {
        std::lock_guard lock(stateMutex);
        ++state.DoneItems;
        state.DoneBytes += item.Size;
        if (progress != nullptr) {
            progress->Report(state);
        }
    };
    // An unset predicate means never paused. Workers call it without a lock, so it has to tolerate
    // calls from several threads at once.
    const auto isPaused = [&paused] { return paused && paused(); };
    const auto failed = [](const PrefetchItem& item, const std::exception& error) {
        Logger::Warning("Prefetch of " + item.DisplayPath + " failed: " + Bounded(error.what()));
    };

    // Small objects: four at a time; while paused, one at a time at a gentle pace.
    std::atomic<std::size_t> nextSmall{0};
    std::mutex pacedGate;
    const auto smallWorker = [&] {
        // Each increment hands out a different index, so no two workers get the same item, and a
        // worker ends once its index is past the last one.
        for (std::size_t i = nextSmall++; i < pendingSmall.size() && !token.stop_requested();
             i = nextSmall++) {
            const PrefetchItem& item = *pendingSmall[i];
            try {
                if (isPaused()) {
                    // The gate is held through the wait below, not just the download; released
                    // earlier, another paused worker could start at once and the pace would be
                    // lost. A worker that has reached the gate keeps to the pace even if the pause
                    // ends meanwhile.
                    std::lock_guard paced(pacedGate);
                    PrefetchSmallObject(item, token);
                    // An object of 4194304 bytes gives a wait of 2 seconds. The download time
                    // comes on top, so the average stays below the set rate.
                    const auto pace =
                        std::chrono::duration<double>(static_cast<double>(item.Size) / PacedBytesPerSecond);
                    clock.WaitFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(pace),
                                  token);
                } else {
                    PrefetchSmallObject(item, token);
                }
                count(item);
            } catch (const std::exception& error) {
                // An exception leaving a thread would terminate the process, so errors end here.
                // Cancellation is left unlogged because the stop check after the workers reports
                // it. A failed item is not counted, which keeps the result partial.
                if (!token.stop_requested() && dynamic_cast<const CancelledError*>(&error) == nullptr) {
                    failed(item, error);
                }
            }
        }
    };
    {
        // Leaving this block joins the threads, so the state and the locals they capture are no
        // longer shared afterwards. The workers watch the caller's token, not the one a jthread
        // owns, so the join waits for them instead of cutting them short.
        std::vector<std::jthread> workers;
        const std::size_t threads = std::min<std::size_t>(SmallObjectParallelism, pendingSmall.size());
        for (std::size_t i = 0; i < threads; ++i) {
            workers.emplace_back(smallWorker);
        }
    }
    ThrowIfStopRequested(token);

    for (const PrefetchItem* item : pendingWhole) {
        // The pause is looked at only between objects; a whole-object download that has begun runs
        // to its end. WaitFor returning false is taken as a stop request.
        while (isPaused()) {
            if (!clock.WaitFor(PausedWholeObjectWait, token)) {
                throw CancelledError();
            }
        }
        try {
            PrefetchWholeObject(*item, token);
            count(*item);
        } catch (const std::exception& error) {
            // This loop runs on the caller's thread, so a cancellation can be passed on directly,
            // unlike in the workers.
            if (token.stop_requested() || dynamic_cast<const CancelledError*>(&error) != nullptr) {
                throw;
            }
            failed(*item, error);
        }
    }

    // Compares items, not bytes, so a failed object of size zero would still make the run partial.
    // No lock is needed, as the workers have been joined.
    state.Complete = state.DoneItems == state.TotalItems;
    const double minutes = std::chrono::duration<double>(clock.SteadyNow() - started).count() / 60.0;
    Logger::Info(fmt::format("Prefetch v{} {}: {}/{} objects, {} of {} in {:.1f} min", release.Version,
                             state.Complete ? "complete" : "partial", state.DoneItems, state.TotalItems,
                             ByteSizeFormatter::Format(state.DoneBytes),
                             ByteSizeFormatter::Format(state.TotalBytes), minutes));
    if (progress != nullptr) {
        progress->Report(state);
    }
    return state;
}

// Holds the whole object in memory and writes it only after the check, so an exception from the
// decoder leaves no file behind. What is stored are the bytes as downloaded, not the decoded
// result.
void NextReleasePrefetch::PrefetchSmallObject(const PrefetchItem& item, std::stop_token token) {
    std::vector<std::uint8_t> bytes = DownloadSourceBytes(item.SourcePath, item.DisplayPath, token);
    if (item.Hash) {
        // Only a check: the update decodes the stored bytes again when it takes them over.
        SourcePayloadDecoder::Decode(bytes, item.Size, *item.Hash, item.DisplayPath, item.SourceEncrypted,
                                     item.PckRelativePath.value_or(""), context_.ContentKeys);
    }
    const fs::path target = context_.Objects.GetPrefetchObjectPath(item.SourcePath);
    Platform::CreateDirectories(target.parent_path());
    // The temporary file sits next to its target, so it can be renamed into place within one file
    // system, and the random part keeps concurrent writers apart. One left by a crash matches no
    // planned name and is removed by the next pruning.
    fs::path temporary = target;
    temporary += "." + Guid::New().ToCompactString() + ".tmp";
    WriteFileAtomically(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                        temporary);
}

void NextReleasePrefetch::PrefetchWholeObject(const PrefetchItem& item, std::stop_token token) {
    ObjectDownloads& objects = context_.Objects;
    const fs::path target = objects.GetPrefetchObjectPath(item.SourcePath);
    Platform::CreateDirectories(target.parent_path());
    // The suffix is appended to the full name, "a.pck" becoming "a.pck.part", which is the form
    // RemoveUnplannedPrefetchObjects recognises and keeps for resuming.
    fs::path part = target;
    part += ".part";
    objects.DownloadObjectFromSources(item.SourcePath, part, item.Size, nullptr, token);
    const std::optional<std::uintmax_t> length = Platform::FileSize(part);
    // The size is the only check available, since whole objects come without a hash. The rejected
    // part is deleted because the next run would otherwise try to resume from it.
    if (!length || *length != static_cast<std::uintmax_t>(item.Size)) {
        Platform::RemoveFile(part);
        throw InvalidDataError("Prefetched " + item.DisplayPath + " has the wrong size");
    }
    // Done last, so that the final name appears only once the size has been confirmed.
    Platform::ReplaceFile(part, target);
    Logger::Info("Prefetched " + item.DisplayPath + " (" + ByteSizeFormatter::Format(item.Size) + ")");
}

std::vector<std::uint8_t> NextReleasePrefetch::DownloadSourceBytes(std::string_view sourcePath,
                                                                   std::string_view displayName,
                                                                   std::stop_token token) {
    const std::string path = CleanObjectPath(sourcePath);
    std::exception_ptr lastError;
    // Sources are tried in the given order until one delivers. Each is copied because its trailing
    // slashes are cut off, which leaves exactly one slash in the joined address and gives both
    // spellings of a source the same gate.
    for (std::string source : context_.Sources.GetRotatedCandidates(path, 0)) {
        while (source.ends_with('/')) {
            source.pop_back();
        }
        try {
            // The slot is held until the try block is left, so a failed source's slot is given
            // back before the next source is tried.
            auto slot = context_.Objects.Gates().Acquire(source, token);
            return context_.Downloads->DownloadBytes(source + "/" + path, nullptr, token);
        } catch (const std::exception&) {
            if (token.stop_requested()) {
                throw;
            }
            lastError = std::current_exception();
        }
    }
    // If each source failed, the caller sees the error of the last one tried. The general error
    // below is reached only when there were no candidates at all.
    if (lastError) {
        std::rethrow_exception(lastError);
    }
    throw IoError("Failed to download " + std::string(displayName));
}

void NextReleasePrefetch::RemoveUnplannedPrefetchObjects(const std::vector<PrefetchItem>& plan) {
    const fs::path folder = context_.Objects.PrefetchDirectory();
    if (!fs::is_directory(folder)) {
        return;
    }
    std::unordered_set<std::string> keep;
    for (const PrefetchItem& item : plan) {
        // Full paths are compared as text, so these and the paths found by the iterator have to
        // start from the same folder spelling.
        keep.insert(Lowered(context_.Objects.GetPrefetchObjectPath(item.SourcePath)));
    }
    const std::string state = Lowered(folder / StateFileName);
    // Files are collected first and deleted afterwards, because changing a folder while a
    // directory iterator walks it leaves open which entries the iterator still returns.
    std::vector<fs::path> unplanned;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        const std::string name = Lowered(entry.path());
        if (keep.contains(name) || name == state) {
            continue;
        }
        // A partial download of a planned whole object ("<object>.part" and anything after it)
        // is resumed, not refetched.
        bool partial = false;
        // Each occurrence is tried because ".part" may also belong to the object's own name. For
        // "x.party.pck.part" the first hit gives "x", which is not planned; the next gives
        // "x.party.pck", and if that is planned the file stays.
        for (std::size_t at = name.find(".part"); at != std::string::npos && !partial;
             at = name.find(".part", at + 1)) {
            partial = keep.contains(name.substr(0, at));
        }
        if (!partial) {
            unplanned.push_back(entry.path());
        }
    }
    for (const fs::path& file : unplanned) {
        PckPayloadCache::TryDeleteFile(file);
    }
}

// Version 58 with build "ab.3" is written as {"version":58,"buildId":"ab.3"}. The release should
// come from ParseAnnouncement, which limits the build id's characters. A failure does not stop the
// downloads that follow.
void NextReleasePrefetch::WritePrefetchState(const NextGameRelease& release) {
    try {
        const fs::path folder = context_.Objects.PrefetchDirectory();
        Platform::CreateDirectories(folder);
        // The build id has only letters, digits, '-', '.' and '_': it needs no escaping.
        WriteFileAtomically(folder / StateFileName, fmt::format(R"({{"version":{},"buildId":"{}"}})",
                                                                release.Version, release.BuildId));
    } catch (const std::exception& error) {
        Logger::Debug(std::string("Prefetch state not written: ") + error.what());
    }
}

void NextReleasePrefetch::ClearPrefetch(std::string_view reason) {
    try {
        // Without a client folder the prefetch path would be relative to the working directory,
        // and the recursive removal below would act there.
        if (context_.Folders.Client().empty()) {
            return;
        }
        const fs::path folder = context_.Objects.PrefetchDirectory();
        if (!fs::exists(folder)) {
            return;
        }
        fs::remove_all(folder);
        Logger::Info("Prefetch folder removed: " + std::string(reason));
    } catch (const std::exception& error) {
        Logger::Warning(std::string("Prefetch folder could not be removed: ") + error.what());
    }
}

std::int64_t NextReleasePrefetch::GetAvailableDiskSpace(const fs::path& path) {
    // The nearest folder that exists: the client folder may sit on another file system than the
    // root of its path.
    std::error_code error;
    fs::path probe = path;
    // Climbs until something exists: for "/games/x/client" with only "/games" present, that folder
    // is measured. An error counts as not existing.
    while (!probe.empty() && !fs::exists(probe, error)) {
        // A root is its own parent; without this test a missing root would keep the loop running
        // forever. A relative path ends at the empty path instead.
        if (probe == probe.parent_path()) {
            return -1;
        }
        probe = probe.parent_path();
    }
    if (probe.empty()) {
        return -1;
    }
    const fs::space_info space = fs::space(probe, error);
    if (error || space.available == static_cast<std::uintmax_t>(-1)) {
        return -1;
    }
    // Capped before the cast, as a larger value would turn negative and be read as unknown.
    return static_cast<std::int64_t>(std::min<std::uintmax_t>(space.available, INT64_MAX));
}

}  // namespace QuendaLauncher
