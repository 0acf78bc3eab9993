/*
 * Works out which paths the installed release has and the target release lacks, and deletes them
 * from the client. Remove gets the installed manifest, Find builds an archive set and a regular
 * set for both releases and takes the differences, and each path found goes to the objects'
 * delete. Backslashes become slashes before paths enter the sets, and the sets ignore case, so a
 * path that only changed case or separators is not obsolete.
 */
#include "QuendaLauncher/Services/Update/Entries/ObsoleteEntries.h"

#include <algorithm>
#include <string_view>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Services/Update/Sources/ObjectDownloads.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace {

constexpr std::string_view PckExtension = ".pck";
constexpr std::string_view PkxExtension = ".pkx";

std::string SlashPath(std::string_view path) {
    std::string result(path);
    std::replace(result.begin(), result.end(), '\\', '/');
    return result;
}

// The path with its last extension (after the last dot of the file name) replaced.
std::string WithExtension(const std::string& path, std::string_view extension) {
    // Without a slash, find_last_of gives npos and npos + 1 wraps to 0, so the whole path is the
    // file name.
    const std::size_t nameStart = path.find_last_of('/') + 1;
    const std::size_t dot = path.find_last_of('.');
    // A dot in a folder name or at the start of the file name is no extension: "data.v2/base" has
    // its name at 8 and its dot at 4, so it becomes "data.v2/base.pkx".
    const std::size_t stemEnd = dot != std::string::npos && dot > nameStart ? dot : path.size();
    return path.substr(0, stemEnd) + std::string(extension);
}

void AddMissing(const ReleasePathSet& from, const ReleasePathSet& keep, std::vector<std::string>& out) {
    for (const std::string& path : from) {
        if (!keep.contains(path)) {
            out.push_back(path);
        }
    }
}

}  // namespace

ReleasePathSet ObsoleteEntries::PckPathsOf(const ChunkManifest& manifest) {
    ReleasePathSet paths;
    for (const PckContainerEntry& container : Json::Items(manifest.pckContainers)) {
        const std::string path = SlashPath(container.Path());
        paths.insert(path);
        paths.insert(WithExtension(path, PkxExtension));
    }
    for (const FileEntry& file : Json::Items(manifest.files)) {
        const std::string path = SlashPath(Json::Text(file.path));
        if (EndsWithIgnoringAsciiCase(path, PckExtension)) {
            paths.insert(path);
            paths.insert(WithExtension(path, PkxExtension));
        } else if (EndsWithIgnoringAsciiCase(path, PkxExtension)) {
            paths.insert(path);
            paths.insert(WithExtension(path, PckExtension));
        }
    }
    return paths;
}

ReleasePathSet ObsoleteEntries::RegularPathsOf(const ChunkManifest& manifest) {
    const ReleasePathSet pckPaths = PckPathsOf(manifest);
    ReleasePathSet paths;
    for (const FileEntry& file : Json::Items(manifest.files)) {
        std::string path = SlashPath(Json::Text(file.path));
        // A path that PckPathsOf already covers stays out, so Find cannot list it a second time as
        // a regular file.
        if (!pckPaths.contains(path)) {
            paths.insert(std::move(path));
        }
    }
    return paths;
}

std::vector<std::string> ObsoleteEntries::Find(const ChunkManifest& installed, const ChunkManifest& target) {
    std::vector<std::string> obsolete;
    // Partners count as present: if installed lists "base.pck" and target only "base.pkx", both
    // sets hold both names and neither is deleted.
    AddMissing(PckPathsOf(installed), PckPathsOf(target), obsolete);
    AddMissing(RegularPathsOf(installed), RegularPathsOf(target), obsolete);
    return obsolete;
}

void ObsoleteEntries::Remove(const ChunkManifest& target, std::stop_token token) {
    const std::int32_t installedVersion = metadata_.ReadLocalGameVersion();
    // Version 0 means no installed release, so there is nothing to compare with.
    if (installedVersion == 0) {
        return;
    }
    const std::optional<ChunkManifest> installed = metadata_.GetManifest(installedVersion, std::move(token));
    if (!installed) {
        Logger::Warning("SyncToManifest: current manifest v" + std::to_string(installedVersion) +
                        " unavailable, skipping obsolete file cleanup");
        return;
    }
    // The token was handed to the manifest lookup, so this loop ends early only when a delete
    // raises.
    for (const std::string& path : Find(*installed, target)) {
        objects_.TryDeleteManagedPath(path);
    }
}

}  // namespace QuendaLauncher
