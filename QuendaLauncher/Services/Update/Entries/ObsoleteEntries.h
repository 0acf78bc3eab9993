#pragma once
// The clean-up stage of a synchronisation: deletes what the installed release had and the target
// release no longer has (containers with their ".pkx" partners, then regular files), each through
// the engine's managed delete, which keeps the player's files and stays inside the client folder.

#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Services/Update/Sources/ReleaseMetadata.h"

namespace QuendaLauncher {

class ObjectDownloads;

using ReleasePathSet = std::set<std::string, IgnoringCaseLess>;

class ObsoleteEntries {
public:
    // The installed release comes from the metadata; the deletes go through the objects' managed
    // delete.
    ObsoleteEntries(ReleaseMetadata& metadata, ObjectDownloads& objects)
        : metadata_(metadata), objects_(objects) {}

    // Reads the installed release from "game.manifest" and deletes its obsolete entries. Nothing
    // without an installed release; nothing, with a Warning, when its manifest cannot be had. A
    // failed delete or a path outside the client folder is raised; what was deleted stays deleted.
    void Remove(const ChunkManifest& target, std::stop_token token);

    // The archive paths of a release ("/" separated): every container and every listed ".pck" or
    // ".pkx" file, each with its partner of the other extension.
    static ReleasePathSet PckPathsOf(const ChunkManifest& manifest);
    // The listed files that are not archive paths of the same release.
    static ReleasePathSet RegularPathsOf(const ChunkManifest& manifest);
    // What to delete when going from installed to target: the archive paths first, then the
    // regular ones.
    static std::vector<std::string> Find(const ChunkManifest& installed, const ChunkManifest& target);

private:
    ReleaseMetadata& metadata_;
    ObjectDownloads& objects_;
};

}  // namespace QuendaLauncher
