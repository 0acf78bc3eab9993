/*
 * Checks a fixed set of entries in two archives against the manifest of the installed build and
 * repairs those that differ. EnsureMenuAssets reads the local record and runs VerifyAndRepairMenu,
 * again after a transient failure. One run compares a fresh archive stamp with that of the last
 * passing run; if they differ it finds the manifest, checks the entries, repairs them and checks
 * them once more. The last passing stamp is the state kept between calls: a mutex guards it, a
 * full pass sets it and an expected failure clears it.
 */
#include "QuendaLauncher/Services/Update/Verify/MainMenuAssetCheck.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <typeinfo>

#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/GameFolder/GameClientProcessGuard.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Pck/PckVerifier.h"
#include "QuendaLauncher/Services/Update/Containers/PckContainerInstall.h"
#include "QuendaLauncher/Services/Update/Sources/ObjectDownloads.h"
#include "QuendaLauncher/Services/Update/Sources/ReleaseMetadata.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

// Whole inner paths, so a layout missing from this list is not checked. Keep the array size equal
// to the number of entries: a larger one would leave empty strings at the end, which match an
// empty path.
constexpr std::array<std::string_view, 11> InterfacesMenuEntries{
    "interfaces/winmain.xml",   "interfaces/winmainb.xml",  "interfaces/winmain1.xml",
    "interfaces/winmain2.xml",  "interfaces/winmain2b.xml", "interfaces/winmain3.xml",
    "interfaces/winmain3b.xml", "interfaces/winmain4.xml",  "interfaces/winmain4b.xml",
    "interfaces/winmain5.xml",  "interfaces/winmain5b.xml",
};

bool IsTransientHttpStatus(int status) {
    // Statuses where the same request may work a moment later. Others, such as 404, would most
    // likely give the same answer again and are not worth an attempt.
    constexpr std::array<int, 6> transient{408, 429, 500, 502, 503, 504};
    return std::find(transient.begin(), transient.end(), status) != transient.end();
}

// HTTP request failures of exactly these types: the subclasses (a broken body, a socket) are
// failures of their own kind.
bool IsHttpRequestFailure(const std::exception& failure) {
    // For a reference to a polymorphic object typeid gives the type that was really thrown, while
    // dynamic_cast would let derived classes through as well.
    return typeid(failure) == typeid(HttpRequestError) || typeid(failure) == typeid(HttpError);
}

// The kinds a check may end in without its caller having to hear about it.
bool IsExpectedMenuFailure(const std::exception& failure) {
    // The casts also accept classes derived from these kinds, the HTTP test does not. An HTTP
    // subclass that belongs to none of the cast kinds is therefore rethrown by EnsureMenuAssets.
    return dynamic_cast<const IoError*>(&failure) != nullptr ||
           dynamic_cast<const fs::filesystem_error*>(&failure) != nullptr ||
           dynamic_cast<const InvalidDataError*>(&failure) != nullptr ||
           dynamic_cast<const InvalidOperationError*>(&failure) != nullptr ||
           dynamic_cast<const AccessDeniedError*>(&failure) != nullptr ||
           dynamic_cast<const TimeoutError*>(&failure) != nullptr || IsHttpRequestFailure(failure);
}

}  // namespace

MainMenuAssetCheck::MainMenuAssetCheck(MainMenuAssetCheckContext context) : context_(std::move(context)) {}

bool MainMenuAssetCheck::IsMenuArchiveName(std::string_view name) {
    return EqualsIgnoringAsciiCase(name, InterfacesArchive) || EqualsIgnoringAsciiCase(name, SurfacesArchive);
}

bool MainMenuAssetCheck::IsManifestForInstalledRelease(const std::optional<ChunkManifest>& release,
                                                       const GameManifest& installed) {
    // Version and build id must both agree: version 60 build "a1" does not match version 60 build
    // "b2", but "A1" matches "a1". An empty installed build id matches nothing, so two empty ids
    // do not count as the same build.
    return release && !release->isDelta && !installed.BuildId().empty() &&
           release->Version() == installed.Version() &&
           EqualsIgnoringAsciiCase(release->BuildId(), installed.BuildId());
}

bool MainMenuAssetCheck::IsMenuEntry(std::string_view archiveName, std::string_view innerPath) {
    if (EqualsIgnoringAsciiCase(archiveName, InterfacesArchive)) {
        return std::any_of(
            InterfacesMenuEntries.begin(), InterfacesMenuEntries.end(),
            [innerPath](std::string_view entry) { return EqualsIgnoringAsciiCase(entry, innerPath); });
    }
    // Any name other than the interfaces archive ends up here, so callers pass only the two menu
    // archives, as VerifyAndRepairMenu does. The folder ends in a slash, which keeps a sibling
    // such as "menu-state2/" out.
    return StartsWithIgnoringAsciiCase(innerPath, SurfacesMenuFolder);
}

bool MainMenuAssetCheck::IsTransientMenuFailure(const std::exception& failure) {
    bool transient = false;
    // One transient link is enough. An IoError caused by an HttpError with status 503 is retried;
    // with status 404 the walk goes on to the next cause and the answer stays false if none
    // qualifies.
    WalkCauseChain(failure, [&transient](const std::exception& link) {
        if (dynamic_cast<const TimeoutError*>(&link) != nullptr || typeid(link) == typeid(HttpRequestError)) {
            transient = true;
        } else if (typeid(link) == typeid(HttpError)) {
            // The cast needs no check because the typeid comparison has just proved the exact
            // type.
            const int status = static_cast<const HttpError&>(link).Status();
            transient = status <= 0 || IsTransientHttpStatus(status);
        }
        return !transient;
    });
    return transient;
}

std::optional<std::int64_t> MainMenuAssetCheck::GetMenuArchiveStamp(const fs::path& pckPath) {
    const std::optional<Platform::FileStatus> pck = Platform::QueryFile(pckPath);
    if (!pck) {
        return std::nullopt;
    }
    // The .pkx is optional. Without it the stamp is made from the .pck alone; no stamp at all is
    // kept for a missing .pck.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> pkxFacts;
    if (const auto pkx = Platform::QueryFile(Quenda::Data::Pck::PckPathUtils::GetPkxPath(pckPath))) {
        pkxFacts.emplace(pkx->Size, static_cast<std::uint64_t>(pkx->LastWriteTicks));
    }
    // Only sizes and write times go in, no contents, which keeps the check of an unchanged
    // installation cheap.
    return static_cast<std::int64_t>(
        PckVerifier::MixArchiveStamp(pck->Size, static_cast<std::uint64_t>(pck->LastWriteTicks), pkxFacts));
}

MenuAssetStamp MainMenuAssetCheck::CreateMenuAssetStamp(const GameManifest& installed) const {
    const fs::path folder = context_.Install.ClientFolder();
    // Folder, version and build id are part of the stamp, so switching to another installation or
    // release forces a full check even when both archives look the same.
    return MenuAssetStamp{folder, installed.Version(), std::string(installed.BuildId()),
                          GetMenuArchiveStamp(folder / InterfacesArchive),
                          GetMenuArchiveStamp(folder / SurfacesArchive)};
}

std::optional<MenuAssetStamp> MainMenuAssetCheck::LastVerifiedStamp() const {
    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    std::lock_guard lock(mutex_);
    return lastVerified_;
}

void MainMenuAssetCheck::ForgetLastVerifiedStamp() {
    SetLastVerifiedStamp(std::nullopt);
}

void MainMenuAssetCheck::SetLastVerifiedStamp(std::optional<MenuAssetStamp> stamp) {
    std::lock_guard lock(mutex_);
    lastVerified_ = std::move(stamp);
}

bool MainMenuAssetCheck::EnsureMenuAssets(std::stop_token token) {
    ThrowIfStopRequested(token);
    const std::optional<GameManifest> installed = context_.Metadata.ReadLocalGameManifest();
    // Version 54 counts as passed without any reading, version 55 is checked.
    if (!installed || installed->Version() < MinimumVersion) {
        return true;
    }
    // The loop has no end condition of its own: it is left by a return or an exception.
    for (int attempt = 1;; ++attempt) {
        try {
            VerifyAndRepairMenu(*installed, token);
            return true;
        } catch (const std::exception& failure) {
            if (!IsExpectedMenuFailure(failure)) {
                throw;
            }
            // An older passing stamp must not survive a failure, or a later check that sees the
            // same archives would skip reading them.
            SetLastVerifiedStamp(std::nullopt);
            const std::string message = MessageOrPlaceholder(failure);
            // A lasting failure ends the check at the first attempt, a transient one at the third.
            if (attempt >= MaxAttempts || !IsTransientMenuFailure(failure)) {
                Logger::Warning("Game menu check could not finish: " + message);
                return false;
            }
            Logger::Info("Game menu check interrupted (attempt " + std::to_string(attempt) + "): " + message +
                         ". Retrying.");
        }
        // Waits 500 ms after the first failure and 1000 ms after the second. This stands outside
        // the catch block, so the CancelledError is not handled as a failed attempt.
        if (!context_.Install.Clock.WaitFor(std::chrono::milliseconds(500) * attempt, token)) {
            throw CancelledError();
        }
    }
}

std::optional<ChunkManifest> MainMenuAssetCheck::FindInstalledReleaseManifest(const GameManifest& installed,
                                                                              std::stop_token token) {
    // An installation without a build id cannot say which copy is its own, so no cached one is used.
    if (!installed.BuildId().empty()) {
        std::optional<ChunkManifest> cached = context_.Metadata.TryLoadQuickCheckManifest(installed);
        // A cached copy of another build, or none at all, falls through to the request for the
        // current manifest.
        if (IsManifestForInstalledRelease(cached, installed)) {
            return cached;
        }
    }
    std::optional<ChunkManifest> current = context_.Metadata.GetCurrentManifest(token);
    if (!current) {
        // The exact type matters: IsTransientMenuFailure accepts HttpRequestError, so
        // EnsureMenuAssets tries again. The InvalidDataError for a wrong build below is not
        // retried.
        throw HttpRequestError("Could not retrieve the current game menu manifest.",
                               HttpRequestErrorKind::Unknown);
    }
    if (!IsManifestForInstalledRelease(current, installed)) {
        throw InvalidDataError("The available manifest does not match the installed game menu build.");
    }
    return current;
}

void MainMenuAssetCheck::VerifyAndRepairMenu(const GameManifest& installed, std::stop_token token) {
    // Taken before anything is read, so that the comparison at the end notices a change made while
    // the check was running.
    MenuAssetStamp stamp = CreateMenuAssetStamp(installed);
    if (LastVerifiedStamp() == stamp) {
        return;
    }
    const std::optional<ChunkManifest> manifest = FindInstalledReleaseManifest(installed, token);

    PckContainerMap menu;
    for (const PckContainerEntry& container : Json::Items(manifest->pckContainers)) {
        std::string key = PckRepairPlans::ToForwardSlashes(container.Path());
        if (IsMenuArchiveName(key)) {
            menu.emplace(std::move(key), container);
        }
    }
    // Both must be there, since an archive absent from the map would simply not be checked and the
    // run would still pass.
    if (!menu.contains(InterfacesArchive) || !menu.contains(SurfacesArchive)) {
        throw InvalidDataError("The manifest does not describe both game menu archives.");
    }

    const std::vector<FileHashInfo> mismatches = VerifyMenuMembers(menu, token);
    if (!mismatches.empty()) {
        const fs::path folder = context_.Install.ClientFolder();
        // Asked only when something has to be written, so the guard has no part in a check that
        // finds nothing to repair. It has to come before the first plan is installed.
        GameClientProcessGuard::EnsureCanModifyFiles(folder);
        Logger::Info("Restoring " + std::to_string(mismatches.size()) + " game menu entries for v" +
                     std::to_string(installed.Version()) + ".");
        PckContainerInstall install(context_.Install);
        for (const PckRepairPlan& plan : PckRepairPlans::BuildPckRepairPlans(*manifest, mismatches, menu)) {
            install.InstallPckContainer(plan, token, nullptr);
        }
        // The repair rewrites archives, so the first stamp no longer fits. The new one is taken
        // before the second read, which puts that read under the final comparison too.
        stamp = CreateMenuAssetStamp(installed);
        if (!VerifyMenuMembers(menu, token).empty()) {
            throw InvalidDataError("Game menu entries did not match after repair.");
        }
    }
    // If the archives changed during the read, the result may describe neither state, so no stamp
    // is stored and the next check reads them again.
    if (stamp != CreateMenuAssetStamp(installed)) {
        throw IoError("Game menu archives changed during verification.");
    }
    SetLastVerifiedStamp(std::move(stamp));
}

std::vector<FileHashInfo> MainMenuAssetCheck::VerifyMenuMembers(const PckContainerMap& containers,
                                                                std::stop_token token) {
    const fs::path folder = context_.Install.ClientFolder();
    std::vector<FileHashInfo> differing;
    for (const auto& [name, container] : containers) {
        std::vector<FileHashInfo> expected;
        for (const PckInnerFileEntry& file : container.Files()) {
            FileHashInfo info = FileHashInfo::From(file, container.Path());
            if (IsMenuEntry(name, info.Path)) {
                expected.push_back(std::move(info));
            }
        }
        // With nothing to compare the archive would pass unread, so an empty list counts as a bad
        // manifest.
        if (expected.empty()) {
            throw InvalidDataError("The manifest does not describe menu entries in " + name + ".");
        }
        const fs::path archive = folder / name;
        // The name comes from the caller's map, so the joined path is checked before the archive
        // is opened.
        EnsureInsideClientDirectory(folder, archive);
        std::vector<FileHashInfo> found =
            context_.Install.Patches->VerifyPckFiles(archive, name, expected, nullptr, token);
        // The entries are moved out, and found is not used afterwards.
        differing.insert(differing.end(), std::make_move_iterator(found.begin()),
                         std::make_move_iterator(found.end()));
    }
    return differing;
}

}  // namespace QuendaLauncher
