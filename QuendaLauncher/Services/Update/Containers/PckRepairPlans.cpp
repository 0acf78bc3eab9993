/*
 * Sorts verification mismatches by container and turns them into plans that either rebuild an
 * archive whole or write and remove single inner files. Paths are first brought to one key form
 * and compared ignoring case, so differing separators or letter case still meet in the same group.
 * Plans follow the manifest's order, while the files inside a plan follow the order of their
 * mismatches. The unit counts derived from plans and manifests are never below 1 per container, so
 * even an empty container counts as work.
 */
#include "QuendaLauncher/Services/Update/Containers/PckRepairPlans.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_map>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Services/Update/Containers/PckContainerState.h"

namespace QuendaLauncher {

namespace {

// Keys in order of first insertion, compared ignoring case.
template <typename Value>
class OrderedCaselessMap {
public:
    // Sets the value of key; a key seen before keeps its first position.
    void Set(const std::string& key, Value value) {
        // The index offered is the size before the append, which is exactly the slot a new entry
        // takes. For a known key, try_emplace leaves the stored index alone.
        const auto [it, inserted] = positions_.try_emplace(ToUpperInvariant(key), entries_.size());
        if (inserted) {
            entries_.emplace_back(key, std::move(value));
        } else {
            // Only the value changes; the entry keeps the spelling of the key that was seen first.
            entries_[it->second].second = std::move(value);
        }
    }
    // The value of key, added default-made at the end when the key is new.
    Value& At(const std::string& key) {
        const auto [it, inserted] = positions_.try_emplace(ToUpperInvariant(key), entries_.size());
        if (inserted) {
            entries_.emplace_back(key, Value());
        }
        // The reference holds until the next new key, when the vector may move its entries.
        return entries_[it->second].second;
    }
    bool Contains(const std::string& key) const { return positions_.contains(ToUpperInvariant(key)); }
    const Value* Find(const std::string& key) const {
        const auto it = positions_.find(ToUpperInvariant(key));
        return it == positions_.end() ? nullptr : &entries_[it->second].second;
    }
    const std::vector<std::pair<std::string, Value>>& Entries() const { return entries_; }

private:
    // Upper-cased key to index in entries_. Entries are never removed or reordered, so an index
    // stays right for the life of the map.
    std::unordered_map<std::string, std::size_t> positions_;
    std::vector<std::pair<std::string, Value>> entries_;
};

// Swaps the extension by cutting as many characters as the new one has, so both extensions must be
// equally long: "a/models.pck" with ".pkx" becomes "a/models.pkx".
std::string PartnerPath(std::string_view path, std::string_view partnerExtension) {
    std::string result(path.substr(0, path.size() - partnerExtension.size()));
    return result + std::string(partnerExtension);
}

}  // namespace

std::string PckRepairPlans::ToForwardSlashes(std::string_view text) {
    return PckContainerState::ContainerKey(text);
}

PckContainerMap PckRepairPlans::ContainersByKey(const ChunkManifest& manifest) {
    PckContainerMap containers;
    for (const PckContainerEntry& container : Json::Items(manifest.pckContainers)) {
        // When two containers share a key, the later one replaces the earlier.
        containers.insert_or_assign(ToForwardSlashes(container.Path()), container);
    }
    return containers;
}

std::vector<PckRepairPlan> PckRepairPlans::BuildPckRepairPlans(const ChunkManifest& target,
                                                               const std::vector<FileHashInfo>& mismatches,
                                                               const PckContainerMap& containers) {
    std::set<std::string, IgnoringCaseLess> wholeArchives;
    // Holds pointers into the caller's mismatches, which must stay unchanged until the plans are
    // built.
    OrderedCaselessMap<std::vector<const FileHashInfo*>> innerGroups;
    for (const FileHashInfo& mismatch : mismatches) {
        // A missing or blank container path means the mismatch names a file on disk, not one
        // inside an archive.
        const bool inner = mismatch.ContainerPath && !IsBlank(*mismatch.ContainerPath);
        if (!inner) {
            std::string key = ToForwardSlashes(mismatch.Path);
            // Mismatches of regular files match no container key and are dropped here; they need
            // no container plan.
            if (containers.contains(key)) {
                wholeArchives.insert(std::move(key));
            }
            continue;
        }
        innerGroups.At(ToForwardSlashes(*mismatch.ContainerPath)).push_back(&mismatch);
    }

    std::vector<PckRepairPlan> plans;
    for (const PckContainerEntry& container : Json::Items(target.pckContainers)) {
        const std::string key = ToForwardSlashes(container.Path());
        const auto files = container.Files();
        // A rebuild takes precedence over single mismatches in the same container: every listed
        // file is written, and no removals are needed because the archive is made anew.
        if (wholeArchives.contains(key)) {
            plans.push_back(PckRepairPlan{container, {files.begin(), files.end()}, {}, true});
            continue;
        }
        const auto* group = innerGroups.Find(key);
        if (group == nullptr || group->empty()) {
            continue;
        }
        std::unordered_map<std::string, const PckInnerFileEntry*> byInnerKey;
        for (const PckInnerFileEntry& file : files) {
            // Two entries whose paths differ only in case also count as duplicates, since it would
            // be unclear which one to write. The check runs only for containers repaired file by
            // file; a rebuild has already moved on.
            if (!byInnerKey.emplace(ToUpperInvariant(PckContainerState::InnerKey(file.InnerPath())), &file)
                     .second) {
                throw InvalidDataError("PCK container " + std::string(container.Path()) +
                                       " lists an inner file twice: " + std::string(file.InnerPath()));
            }
        }
        OrderedCaselessMap<PckInnerFileEntry> upserts;
        OrderedCaselessMap<bool> removals;
        for (const FileHashInfo* mismatch : *group) {
            const std::string innerKey = PckContainerState::InnerKey(mismatch->Path);
            const auto it = byInnerKey.find(ToUpperInvariant(innerKey));
            // A listed path is written with the manifest's entry, not the mismatch's data; a path
            // the manifest lacks is surplus and gets removed. Repeated mismatches for one path
            // collapse into a single step.
            if (it != byInnerKey.end()) {
                upserts.Set(innerKey, *it->second);
            } else if (!removals.Contains(innerKey)) {
                removals.Set(innerKey, true);
            }
        }
        if (upserts.Entries().empty() && removals.Entries().empty()) {
            continue;
        }
        PckRepairPlan plan{container, {}, {}, false};
        for (const auto& [innerKey, file] : upserts.Entries()) {
            plan.Upserts.push_back(file);
        }
        for (const auto& [innerKey, unused] : removals.Entries()) {
            plan.Removals.push_back(innerKey);
        }
        plans.push_back(std::move(plan));
    }
    return plans;
}

std::int32_t PckRepairPlans::GetPckInstallUnitCount(const PckRepairPlan& plan) {
    const std::size_t units =
        plan.RequiresFullRebuild ? plan.Container.Files().size() : plan.Upserts.size() + plan.Removals.size();
    // Three writes and two removals give 5; a rebuild of an empty container gives 1, so a plan
    // always has some weight in progress.
    return static_cast<std::int32_t>(std::max<std::size_t>(units, 1));
}

std::int32_t PckRepairPlans::GetManifestInstallUnitCount(const ChunkManifest& manifest) {
    // Summed in 64 bits and capped at the end, so a huge manifest yields INT32_MAX instead of
    // wrapping. Ten regular files with containers of 4 and 0 inner files give 10 + 4 + 1 = 15.
    std::int64_t units = static_cast<std::int64_t>(Json::Items(manifest.files).size());
    for (const PckContainerEntry& container : Json::Items(manifest.pckContainers)) {
        units += std::max<std::int64_t>(static_cast<std::int64_t>(container.Files().size()), 1);
    }
    return static_cast<std::int32_t>(std::min<std::int64_t>(units, INT32_MAX));
}

std::set<std::string, IgnoringCaseLess> PckRepairPlans::GetManifestPckFilePaths(
    const ChunkManifest& manifest) {
    std::set<std::string, IgnoringCaseLess> paths;
    // Adds the path and its partner, whether or not the manifest lists the partner. The set
    // absorbs repeats, so listing both halves of a pair still leaves two entries.
    const auto addPair = [&paths](std::string_view path, std::string_view extension,
                                  std::string_view partner) {
        const std::string forward = ToForwardSlashes(path);
        paths.insert(forward);
        if (EndsWithIgnoringAsciiCase(forward, extension)) {
            paths.insert(PartnerPath(forward, partner));
        }
    };
    for (const PckContainerEntry& container : Json::Items(manifest.pckContainers)) {
        const std::string forward = ToForwardSlashes(container.Path());
        paths.insert(forward);
        // Replaces whatever extension the container path has, or appends one if it has none;
        // generic_string keeps the "/" separators.
        paths.insert(std::filesystem::path(forward).replace_extension(".pkx").generic_string());
    }
    // Archives may also be listed as regular files, from either half of the pair, so both
    // extensions are checked.
    for (const FileEntry& file : Json::Items(manifest.files)) {
        const std::string_view path = Json::Text(file.path);
        if (EndsWithIgnoringAsciiCase(path, ".pck")) {
            addPair(path, ".pck", ".pkx");
        } else if (EndsWithIgnoringAsciiCase(path, ".pkx")) {
            addPair(path, ".pkx", ".pck");
        }
    }
    return paths;
}

}  // namespace QuendaLauncher
