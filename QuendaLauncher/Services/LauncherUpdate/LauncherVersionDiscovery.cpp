/*
 * Finds out which launcher build is installed, which one is served and whether to offer it. The
 * installed identity comes from the product version and buildid.txt; the served one from a small
 * version file, with versions.json as the fallback for a build id. LookupRelease runs the whole
 * chain from version to build id to manifest, while IsUpdateAvailable compares against the build
 * id that the last version check stored. That build id and the last logged block key are shared
 * between overlapping checks and guarded by mutex_. Failed requests are logged and become empty
 * results.
 */
#include "QuendaLauncher/Services/LauncherUpdate/LauncherVersionDiscovery.h"

#include <algorithm>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/DateTime.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherVersionText.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Shared/LauncherUpdateBlock.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/SmartAppControlState.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t MaxBuildIdFileBytes = 4096;

bool IsNotFound(const std::exception& failure) {
    bool notFound = false;
    // The 404 may be wrapped inside another failure, so the whole chain is searched and not just
    // the outermost exception.
    ForEachInChain(failure, [&](const std::exception& link) {
        if (const auto* http = dynamic_cast<const HttpError*>(&link);
            http != nullptr && http->Status() == 404) {
            notFound = true;
        }
    });
    return notFound;
}

// What a served JSON document's failures are logged as.
struct ServedDocument {
    std::string HtmlWarning;
    std::string NotFoundDebug;
    std::string FailurePrefix;
};

// A served JSON record; nothing (after its log line) for an HTML page, a 404 or any failure.
template <class T>
std::optional<T> FetchRecord(IDownloadService& downloads, const std::string& address,
                             const ServedDocument& logs, std::stop_token token) {
    try {
        const std::string text = downloads.DownloadText(address, token);
        // Checked before parsing, because a server may answer a missing file with a web page and a
        // success status; the log then names the missing file instead of a JSON error.
        if (LauncherVersionsInfo::IsHtmlPage(text)) {
            Logger::Warning(logs.HtmlWarning);
            return std::nullopt;
        }
        return P2PJsonContext::Deserialize<T>(text);
    } catch (const std::exception& failure) {
        // A 404 is an expected answer, for instance while several manifest roots are tried, and so
        // stays out of the warnings.
        if (IsNotFound(failure)) {
            Logger::Debug(logs.NotFoundDebug);
        } else {
            Logger::Warning(logs.FailurePrefix + failure.what());
        }
        return std::nullopt;
    }
}

// At most 50 ASCII letters, digits, "-", "." or "_", as a version text's own characters are,
// and not a name of a folder ("." or "..").
bool IsBuildIdLike(std::string_view text) {
    // Empty text passes: "1.4.0+" yields an empty build id, which LookupRelease and
    // IsUpdateAvailable treat like an absent one.
    return text.size() <= 50 && text != "." && text != ".." &&
           std::all_of(text.begin(), text.end(), [](char c) {
               // Plain ranges keep the test independent of the locale and well defined for bytes
               // above 127.
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
           });
}

// "2026-12-06 14:03:00Z"
std::string UniversalSortable(std::chrono::system_clock::time_point moment) {
    // Whole seconds only, so that no fraction reaches the text. The next steps rely on the ISO
    // form having a "T" between date and time.
    DateTime stamp = DateTime::FromUtc(std::chrono::floor<std::chrono::seconds>(moment));
    std::string text = stamp.ToIso8601();
    text[text.find('T')] = ' ';
    return text;
}

}  // namespace

// Splits at the first plus: "1.4.0+77ab" gives version "1.4.0" and build id "77ab". Without a plus
// the whole text is the version and the build id stays unset.
LauncherIdentity LauncherIdentity::Read(std::string_view productVersion, const fs::path& launcherFolder) {
    LauncherIdentity identity;
    const std::size_t plus = productVersion.find('+');
    identity.Version = std::string(productVersion.substr(0, plus));
    if (plus != std::string_view::npos) {
        identity.BuildId = std::string(productVersion.substr(plus + 1));
    }
    // Must come before the file is read, since the version in buildid.txt is compared with the
    // final value.
    if (identity.Version.empty()) {
        identity.Version = "1.0.0";
    }
    // The file only refines the build id. If reading it raises, the values from the product
    // version stand and the launcher goes on.
    try {
        const fs::path file = launcherFolder / "buildid.txt";
        std::error_code error;
        if (fs::is_regular_file(file, error)) {
            const std::string text = Platform::ReadFile(file, MaxBuildIdFileBytes);
            const std::string_view trimmed = Trim(text);
            const std::size_t split = trimmed.find('+');
            // The file counts only for the running version. A leftover "1.3.0+x" beside a 1.4.0
            // launcher is ignored, while "1.4.0+y" replaces the build id of the product version.
            if (split != std::string_view::npos && trimmed.substr(0, split) == identity.Version) {
                identity.BuildId = std::string(trimmed.substr(split + 1));
            }
        }
    } catch (...) {
    }
    Logger::Debug("Launcher version: " + identity.Version +
                  (identity.BuildId ? "+" + *identity.BuildId : ""));
    return identity;
}

std::string LauncherVersionDiscovery::TrimTrailingSlash(std::string_view base) {
    // Removes every trailing slash, so "base//" becomes "base" and text made of slashes alone
    // becomes empty.
    while (base.ends_with('/')) {
        base.remove_suffix(1);
    }
    return std::string(base);
}

// manifestRoots_ is built from options_, not from the parameter, which has been moved from by
// then; options_ must therefore stay declared before manifestRoots_.
LauncherVersionDiscovery::LauncherVersionDiscovery(IDownloadService& downloads,
                                                   const ISettingsService& settings, IClock& clock,
                                                   LauncherVersionDiscoveryOptions options)
    : downloads_(downloads),
      settings_(settings),
      options_(std::move(options)),
      manifestRoots_(options_.ManifestRootFile),
      clock_(clock) {
    // The addresses below are joined as base + "/launcher/…", so a slash left here would be
    // doubled.
    options_.DevChannelBase = TrimTrailingSlash(options_.DevChannelBase);
    options_.ReleaseBase = TrimTrailingSlash(options_.ReleaseBase);
}

std::optional<std::string> LauncherVersionDiscovery::UpdateChannel() const {
    const auto settings = settings_.Settings();
    if (!settings || !settings->launcherUpdateChannel) {
        return std::nullopt;
    }
    return *settings->launcherUpdateChannel;
}

fs::path LauncherVersionDiscovery::LauncherFolder() const {
    // A bare file name has no parent path; "." keeps paths built from the result relative to the
    // current folder.
    const fs::path folder = options_.ExecutablePath.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

std::optional<std::string> LauncherVersionDiscovery::ServerBuildId() const {
    // Returns a copy made under the lock, so the caller's value does not change when another check
    // stores a new one.
    std::lock_guard lock(mutex_);
    return serverBuildId_;
}

std::optional<std::string> LauncherVersionDiscovery::GetServerVersion(std::stop_token token) {
    return ReadServedVersion(std::move(token)).Version;
}

LauncherVersionDiscovery::ServedVersion LauncherVersionDiscovery::ReadServedVersion(std::stop_token token) {
    const auto channel = UpdateChannel();
    // The channel picks only the file name here; both files are read from DevChannelBase.
    const std::string file = channel == "dev" ? "version-dev.txt" : "version.txt";
    const std::string address = options_.DevChannelBase + "/launcher/" + file;
    Logger::Debug("Checking launcher version [" + channel.value_or("") + "]: " + address);
    try {
        const std::string text(Trim(downloads_.DownloadText(address, token)));
        // An HTML answer, like a failed download, returns without touching the stored build id,
        // whereas a malformed version or build id clears it.
        if (text.starts_with('<') || ContainsIgnoringAsciiCase(text, "<!DOCTYPE")) {
            Logger::Warning(
                "Launcher version endpoint returned HTML instead of version string — file missing on server");
            return {};
        }
        // "1.4.0+77ab" is cut into "1.4.0" and "77ab"; without a plus, substr takes the whole text
        // as the version.
        const std::size_t plus = text.find('+');
        const std::string version = text.substr(0, plus);
        // The build id is stored once per read, whole, so that an overlapping check never sees a
        // step in between.
        const auto store = [this](std::optional<std::string> buildId) {
            std::lock_guard lock(mutex_);
            serverBuildId_ = std::move(buildId);
        };
        // Cut by bytes at a character boundary: the text is outside data.
        const auto shown = [](std::string_view part) {
            std::size_t cut = 0;
            // Counts characters, not bytes: 40 two-byte characters keep 80 bytes. The limit stops
            // a long unexpected answer from filling the log.
            for (int count = 0; cut < part.size() && count < 40; ++count) {
                cut += DecodeUtf8At(part, cut).Length;
            }
            return std::string(part.substr(0, cut));
        };
        // The version becomes part of the manifest address and the block key, so nothing that
        // fails this test is passed on.
        if (!LauncherVersionText::IsVersionLike(version)) {
            store(std::nullopt);
            Logger::Warning("Unexpected launcher version format: '" + shown(version) + "'");
            return {};
        }
        ServedVersion served{version, std::nullopt};
        if (plus != std::string::npos) {
            // The build id names the release manifest and goes into the log and the block record.
            const std::string_view build = std::string_view(text).substr(plus + 1);
            // A malformed build id discards the version as well, so LookupRelease stops there
            // instead of asking versions.json for another id.
            if (!IsBuildIdLike(build)) {
                store(std::nullopt);
                Logger::Warning("Unexpected launcher build id format: '" + shown(build) + "'");
                return {};
            }
            served.BuildId = std::string(build);
        }
        store(served.BuildId);
        Logger::Debug("Server launcher version: " + version +
                      (served.BuildId ? " (buildId: " + *served.BuildId + ")" : std::string()));
        return served;
    } catch (const std::exception& failure) {
        if (IsNotFound(failure)) {
            Logger::Debug("Launcher version.txt not found on server — no launcher update available");
        } else {
            Logger::Warning(std::string("Failed to check launcher version: ") + failure.what());
        }
        return {};
    }
}

bool LauncherVersionDiscovery::IsUpdateAvailable(std::string_view serverVersion) {
    // One copy of the build id decides both questions, whatever another check stores meanwhile.
    const std::optional<std::string> serverBuildId = ServerBuildId();
    // Asked first, so a refused build is not offered even when it is newer.
    if (IsBlocked(serverVersion, serverBuildId)) {
        return false;
    }
    // Versions are compared in their formatted form. If they differ, IsNewerVersion decides alone
    // and the build ids play no part.
    if (LauncherVersionText::FormatVersion(serverVersion) !=
        LauncherVersionText::FormatVersion(CurrentVersion())) {
        return LauncherVersionText::IsNewerVersion(serverVersion, CurrentVersion());
    }
    const auto& current = CurrentBuildId();
    // For equal versions any difference in build id counts, with no notion of newer: served
    // "1.4.0+b2" is offered to "1.4.0+b1", and the reverse as well. If either id is missing or
    // empty, nothing is offered.
    return serverBuildId && !serverBuildId->empty() && current && !current->empty() &&
           *serverBuildId != *current;
}

bool LauncherVersionDiscovery::IsBlockedByWindows(std::string_view serverVersion) {
    return IsBlocked(serverVersion, ServerBuildId());
}

bool LauncherVersionDiscovery::IsBlocked(std::string_view serverVersion,
                                         const std::optional<std::string>& serverBuildId) {
    // The key has the "version+build" form under which the hand-over records a refused build, such
    // as "1.4.0+77ab"; without a build id it is the version alone.
    std::string key(serverVersion);
    if (serverBuildId && !serverBuildId->empty()) {
        key += "+" + *serverBuildId;
    }
    const auto record = LauncherUpdateBlock::TryReadRecent(LauncherFolder(), key, clock_);
    if (!record) {
        return false;
    }
    {
        // Checked and replaced in one step, so that overlapping checks warn once per key.
        std::lock_guard lock(mutex_);
        // Only the warning is skipped for a repeated key; the build is still reported as blocked.
        // Just the last key is kept, so a change to another key and back warns again.
        if (lastLoggedBlockKey_ == key) {
            return true;
        }
        lastLoggedBlockKey_ = key;
    }
    // Written after the lock is released, so reading the Smart App Control state and logging do
    // not hold up other checks.
    Logger::Warning("Skipping launcher update " + key + ": Windows blocked it at " +
                    UniversalSortable(record->RecordedAtUtc) + " (Win32 " +
                    std::to_string(record->Win32Code) + "); retry after " +
                    UniversalSortable(record->RecordedAtUtc + LauncherUpdateBlock::Lifetime) +
                    ". Smart App Control: " + SmartAppControlState::Read().value_or("n/a"));
    return true;
}

std::optional<LauncherVersionsInfo> LauncherVersionDiscovery::GetVersionsInfo(std::stop_token token) {
    return FetchRecord<LauncherVersionsInfo>(
        downloads_, options_.DevChannelBase + "/launcher/versions.json",
        {"launcher/versions.json returned HTML — file missing on server",
         "launcher/versions.json not found on server", "Failed to get versions info: "},
        token);
}

std::optional<ChunkManifest> LauncherVersionDiscovery::GetManifest(const std::string& version,
                                                                   const std::string& buildId,
                                                                   std::stop_token token) {
    // Roots are tried in the order given, and the first that delivers a manifest ends the search
    // and is reported back through MarkSuccess. Each miss has already been logged by FetchRecord.
    for (const std::string& root : manifestRoots_.GetRootCandidates()) {
        if (auto manifest = TryGetManifest(root, version, buildId, token)) {
            manifestRoots_.MarkSuccess(root);
            return manifest;
        }
    }
    Logger::Debug("Launcher manifest v" + version + "-" + buildId + " not found in releases/manifests");
    return std::nullopt;
}

std::optional<ChunkManifest> LauncherVersionDiscovery::TryGetManifest(const std::string& root,
                                                                      const std::string& version,
                                                                      const std::string& buildId,
                                                                      std::stop_token token) {
    const auto channel = UpdateChannel();
    const bool dev = channel && EqualsIgnoringAsciiCase(*channel, "dev");
    // Version and build id are joined by "-" here, not "+": "1.4.0" and "77ab" under a root give
    // "/v1.4.0-77ab.json".
    const std::string name = root + "/v" + version + "-" + buildId + ".json";
    return FetchRecord<ChunkManifest>(
        downloads_, (dev ? options_.DevChannelBase : options_.ReleaseBase) + "/launcher/" + name,
        {"launcher/" + name + " returned HTML — file missing on server",
         "Launcher manifest v" + version + "-" + buildId + " not found in " + root + "/",
         "Failed to get launcher manifest from " + root + "/: "},
        token);
}

// Each early return sets Error and leaves Manifest empty, which is how callers recognise a
// failure; Version and BuildId may already be filled by then.
LauncherRelease LauncherVersionDiscovery::LookupRelease(std::stop_token token) {
    LauncherRelease release;
    const ServedVersion served = ReadServedVersion(token);
    const std::optional<std::string>& version = served.Version;
    if (!version || version->empty()) {
        release.Error = "Could not get server version";
        return release;
    }
    release.Version = *version;
    // The build id read with this version, not one that an overlapping check stored since.
    std::optional<std::string> buildId;
    if (served.BuildId && !served.BuildId->empty()) {
        // A build id served with the version wins and saves a request; versions.json is fetched
        // only when it is absent or empty.
        buildId = served.BuildId;
    } else if (const auto versions = GetVersionsInfo(token)) {
        buildId = versions->FindBuildId(*version);
    }
    if (!buildId) {
        release.Error =
            "Could not get buildId for version " + *version + " — add it to version.txt as 'version+buildId'";
        return release;
    }
    release.BuildId = *buildId;
    release.Manifest = GetManifest(*version, *buildId, token);
    if (!release.Manifest) {
        release.Error = "Could not get launcher manifest";
    }
    return release;
}

}  // namespace QuendaLauncher
