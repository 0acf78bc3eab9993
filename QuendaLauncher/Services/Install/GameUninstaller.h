#pragma once
// Removes an installed game client from its folder: the files the installed release lists and
// the launcher's own working files beside them, and nothing else. The folder may be one the
// player chose with other files in it, so everything the release does not list stays, symbolic
// links are removed as links (never their targets, never descended), and a folder that does not
// hold an installation is refused before anything is touched.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/GameManifest.h"

namespace QuendaLauncher {

// What the deletion removed, each entry once, in the order it went.
struct GameUninstallResult {
    std::vector<std::filesystem::path> Removed;
};

class GameUninstaller {
public:
    // The release manifest of the installed release that game.manifest names; none when it
    // cannot be had.
    using ReleaseManifestLookup =
        std::function<std::optional<ChunkManifest>(const GameManifest& installed, std::stop_token token)>;

    // The launcher's own entries directly in the game folder, removed with the release's files:
    // the files downloaded ahead for the next release and the installed-game record (last, so that
    // a deletion that stops part way still leaves a folder that can be uninstalled again).
    static constexpr std::string_view PrefetchFolderName = ".next";
    static constexpr std::string_view ManifestFileName = GameManifest::FileName;
    // The working files the update engine leaves beside an archive, by suffix of its path: the
    // resumable download with its side files (the staged and backup copies, the journals and the
    // in-place backup of a change are those PckWorkingPaths names).
    static constexpr std::string_view ArchiveDownloadSuffixes[] = {".install.tmp", ".install.tmp.meta",
                                                                   ".install.tmp.validator"};
    // The payload cache of an archive (its payloads and payload bundles): a folder beside it.
    static constexpr std::string_view PayloadCacheSuffix = ".cache";

    explicit GameUninstaller(ReleaseManifestLookup releaseManifest);

    // Deletes the installation in gameFolder: the installed release's files, the launcher's working
    // files beside them, the files it wrote into the client's "userdata" for the client (settings,
    // project switches, server selection) and its own entries above. Refused, with nothing deleted: a folder
    // without game.manifest (MISSING), a damaged game.manifest (DAMAGED), a folder without the client
    // executable that holds anything besides the launcher's own entries (MISSING), a running
    // client of the folder (the process guard's refusal), an installed release whose manifest
    // cannot be had (MISSING) or that names an unsafe path (DAMAGED). Each refusal carries the
    // "sh.kind" and "sh.item" data. A file or folder that cannot be deleted stops the deletion
    // there, raised with that entry as "sh.item"; what was deleted stays deleted. Folders that
    // held deleted entries and are left empty go too; the game folder itself always stays.
    GameUninstallResult Uninstall(const std::filesystem::path& gameFolder, std::stop_token token) const;

private:
    ReleaseManifestLookup releaseManifest_;
};

}  // namespace QuendaLauncher
