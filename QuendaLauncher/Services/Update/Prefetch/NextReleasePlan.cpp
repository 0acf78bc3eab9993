/*
 * Compares two release manifests and lists the objects an update from one to the other has to
 * fetch, without downloading them. PlanPrefetch takes the next release's regular files first and
 * its containers second, looks each up in case-insensitive maps built from the installed manifest,
 * and hands what differs to a PrefetchPlan, which drops repeated source paths. The disk is asked
 * only whether a container file exists; everything else is judged from the manifests' hashes. The
 * order of the additions is the order of the returned list.
 */
#include "QuendaLauncher/Services/Update/Prefetch/NextReleasePlan.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/ObjectPaths.h"
#include "QuendaLauncher/Services/Pck/PckPayloadBundleStore.h"
#include "QuendaLauncher/Services/Update/Common/VerifyExclusions.h"
#include "QuendaLauncher/Services/Update/Containers/PckRepairPlans.h"
#include "QuendaLauncher/Services/Update/Sources/ObjectDownloads.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t MinimumBundlePayloads = 32;

// File and container paths pass through here before they serve as map keys, in both manifests, so
// that "data\a.pck" and "data/a.pck" meet in one entry.
std::string Forward(std::string_view path) {
    std::string result(path);
    std::replace(result.begin(), result.end(), '\\', '/');
    return result;
}

std::string Optional(const std::optional<std::string>& text) {
    return text ? *text : std::string("null");
}

// The first of each key wins, as it does for the installed files a release lists twice.
template <typename Value>
void AddFirst(std::map<std::string, Value, IgnoringCaseLess>& map, std::string key, Value value) {
    map.emplace(std::move(key), std::move(value));
}

}  // namespace

std::string PrefetchItem::ToString() const {
    return fmt::format(
        "PrefetchItem {{ SourcePath = {}, Size = {}, Hash = {}, DisplayPath = {}, SourceEncrypted = {}, "
        "PckRelativePath = {}, WholeObject = {} }}",
        SourcePath, Size, Optional(Hash), DisplayPath, SourceEncrypted ? "True" : "False",
        Optional(PckRelativePath), WholeObject ? "True" : "False");
}

void PrefetchPlan::Add(PrefetchItem item) {
    // The key is built from the cleaned path, so spellings that clean to the same path count as
    // one object.
    item.SourcePath = CleanObjectPath(item.SourcePath);
    std::string key = ToLowerAscii(item.SourcePath);
    if (byKey_.contains(key)) {
        return;
    }
    // Must run before push_back: the size at this point is the index the item is about to get.
    byKey_.emplace(std::move(key), items_.size());
    items_.push_back(std::move(item));
}

std::vector<PrefetchItem> PlanPrefetch(
    const ChunkManifest& installed, const ChunkManifest& next, const fs::path& clientFolder,
    const std::function<std::optional<FullArchiveMap>()>& loadFullArchives) {
    PrefetchPlan plan;

    std::map<std::string, std::string, IgnoringCaseLess> installedFiles;
    for (const FileEntry& file : Json::Items(installed.files)) {
        AddFirst(installedFiles, Forward(Json::Text(file.path)), std::string(Json::Text(file.hash)));
    }
    const auto archivePaths = PckRepairPlans::GetManifestPckFilePaths(next);
    for (const FileEntry& file : Json::Items(next.files)) {
        const std::string path = Forward(Json::Text(file.path));
        // Paths reported for the next release's containers are skipped here, because the container
        // loop below plans those by archive, bundle or payload.
        if (archivePaths.contains(path) || IsVerifyExcluded(path, std::nullopt)) {
            continue;
        }
        const auto have = installedFiles.find(path);
        if (have != installedFiles.end()) {
            if (EqualsIgnoringAsciiCase(have->second, Json::Text(file.hash))) {
                continue;
            }
            // A patch is usable only if it starts from exactly the installed content. With
            // installed hash "aa" and patches from "bb" and "AA", the second is taken, as letter
            // case is ignored. The item carries the patch's own path, size and hash, since the
            // patch is what gets downloaded and checked, not the file it produces.
            const auto patches = Json::Items(file.patches);
            const auto patch = std::find_if(patches.begin(), patches.end(), [&](const FilePatchEntry& entry) {
                return EqualsIgnoringAsciiCase(Json::Text(entry.fromHash), have->second);
            });
            if (patch != patches.end()) {
                plan.Add({std::string(Json::Text(patch->path)), patch->size,
                          std::string(Json::Text(patch->hash)),
                          std::string(Json::Text(file.path)) + " (patch)", false, std::nullopt, false});
                continue;
            }
        }
        // Reached by files that are new and by changed files with no patch from the installed
        // hash; both need the whole object.
        plan.Add({file.ObjectPath(), file.size, std::string(Json::Text(file.hash)),
                  std::string(Json::Text(file.path)), false, std::nullopt, false});
    }

    std::map<std::string, const PckContainerEntry*, IgnoringCaseLess> installedContainers;
    for (const PckContainerEntry& container : Json::Items(installed.pckContainers)) {
        AddFirst(installedContainers, Forward(container.Path()), &container);
    }
    std::optional<FullArchiveMap> fullArchives;
    // A separate flag is needed because an empty result is a valid answer: testing fullArchives
    // alone would repeat the load for each missing container.
    bool fullArchivesLoaded = false;
    for (const PckContainerEntry& container : Json::Items(next.pckContainers)) {
        const std::string key = Forward(container.Path());
        const auto have = installedContainers.find(key);
        // Both conditions are needed: a container that is listed but gone from disk counts as
        // missing, and so does one that is on disk but not in the installed manifest.
        const bool present =
            have != installedContainers.end() && fs::exists(ClientPathOf(clientFolder, container.Path()));
        if (!present) {
            if (!fullArchivesLoaded) {
                fullArchives = loadFullArchives ? loadFullArchives() : std::nullopt;
                fullArchivesLoaded = true;
            }
            const PckFullArchive* archive = nullptr;
            if (fullArchives) {
                if (const auto found = fullArchives->find(key); found != fullArchives->end()) {
                    archive = &found->second;
                }
            }
            // An archive without a positive size or a path cannot be fetched as a whole; the
            // container then falls through to the payload comparison below.
            if (archive != nullptr && archive->pckSize >= 1 && !IsBlank(Json::Text(archive->pckPath))) {
                plan.Add({std::string(Json::Text(archive->pckPath)), archive->pckSize, std::nullopt,
                          std::string(container.Path()), false, std::nullopt, true});
                // The .pkx companion is optional and becomes an item of its own, shown under the
                // container's name with the extension swapped: "data/a.pck" gives "data/a.pkx".
                if (!IsBlank(Json::Text(archive->pkxPath)) && archive->pkxSize > 0) {
                    plan.Add({std::string(Json::Text(archive->pkxPath)), archive->pkxSize, std::nullopt,
                              fs::path(std::string(container.Path())).replace_extension(".pkx").string(),
                              false, std::nullopt, true});
                }
                continue;
            }
        }

        // For a container the installed manifest does not list, this map stays empty, so each of
        // its inner files counts as changed.
        std::map<std::string, std::string, IgnoringCaseLess> installedInner;
        if (have != installedContainers.end()) {
            for (const PckInnerFileEntry& file : have->second->Files()) {
                AddFirst(installedInner, std::string(file.InnerPath()), std::string(Json::Text(file.hash)));
            }
        }
        // Payloads are counted by lowercased content hash, not by file. If the container holds
        // hashes a, a, b and c and only c is unchanged, distinctHashes has 3 entries and unique
        // has 2, because the second a brings no new download.
        std::vector<const PckInnerFileEntry*> unique;
        std::set<std::string> uniqueHashes;
        std::set<std::string> distinctHashes;
        for (const PckInnerFileEntry& file : container.Files()) {
            const std::string hash = ToLowerAscii(Json::Text(file.hash));
            distinctHashes.insert(hash);
            const auto inner = installedInner.find(file.InnerPath());
            const bool changed =
                inner == installedInner.end() || !EqualsIgnoringAsciiCase(inner->second, hash);
            if (changed && uniqueHashes.insert(hash).second) {
                unique.push_back(&file);
            }
        }
        if (unique.empty()) {
            continue;
        }
        std::int64_t bytes = 0;
        for (const PckInnerFileEntry* file : unique) {
            // A negative size counts as zero, so that it cannot lower the total the bundle
            // decision is based on.
            bytes += std::max<std::int64_t>(0, file->size);
        }
        const auto decision = PckPayloadBundleStore::ShouldUseBundle(
            container.payloadBundle, static_cast<std::int64_t>(distinctHashes.size()),
            static_cast<std::int64_t>(unique.size()), bytes, MinimumBundlePayloads);
        // The bundle is tested again because it is dereferenced next. A bundle item has no hash
        // and is marked as a whole object, so it goes to a file and its size is what gets checked.
        if (decision.Use && container.payloadBundle) {
            plan.Add({std::string(Json::Text(container.payloadBundle->path)), container.payloadBundle->size,
                      std::nullopt, std::string(container.Path()) + " (bundle)", false, std::nullopt, true});
            continue;
        }
        // Either the inner file or its container can mark the payload as encrypted. The container
        // path travels with the item because the decoder is given it when the download is checked.
        for (const PckInnerFileEntry* file : unique) {
            plan.Add({container.InnerFileObjectPath(*file), std::max<std::int64_t>(file->size, 1),
                      std::string(Json::Text(file->hash)),
                      std::string(container.Path()) + "/" + std::string(file->InnerPath()),
                      file->sourceEncrypted || container.IsAesEncrypted(), std::string(container.Path()),
                      false});
        }
    }
    return plan.Items();
}

}  // namespace QuendaLauncher
