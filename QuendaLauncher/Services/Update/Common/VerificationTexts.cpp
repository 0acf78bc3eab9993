/*
 * Builds the path and name texts for verification logs and progress. Whether an entry lies inside
 * an archive is decided in one place, by its container path, and the path functions branch on
 * that. Archive names are looked up in a fixed table by bare file name, and the summary of the
 * largest archives reuses that lookup after cutting off the folders.
 */
#include "QuendaLauncher/Services/Update/Common/VerificationTexts.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"

namespace QuendaLauncher {

namespace {

constexpr std::size_t LargestContainersShown = 5;

constexpr std::array<std::pair<std::string_view, std::string_view>, 16> PckDisplayNames = {{
    {"building.pck", "Buildings"},
    {"configs.pck", "Configs"},
    {"facedata.pck", "Face data"},
    {"fonts.pck", "Fonts"},
    {"gfx.pck", "Graphics"},
    {"grasses.pck", "Vegetation"},
    {"interfaces.pck", "Interface"},
    {"litmodels.pck", "Lighting"},
    {"loddata.pck", "Level of Detail"},
    {"models.pck", "Models"},
    {"sfx.pck", "Sound FX"},
    {"shaders.pck", "Shaders"},
    {"styles.pck", "Styles"},
    {"surfaces.pck", "Surfaces"},
    {"textures.pck", "Textures"},
    {"trees.pck", "Trees"},
}};

std::string WithForwardSlashes(std::string_view path) {
    std::string text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// A container path that is present but empty counts as none, so such an entry is treated as a
// regular file.
bool InContainer(const FileHashInfo& entry) {
    return entry.ContainerPath && !entry.ContainerPath->empty();
}

}  // namespace

// The inner files of one archive share its path as their scope, so a filter that names the archive
// covers them together.
std::string VerificationTexts::GetVerificationScopePath(const FileHashInfo& entry) {
    return WithForwardSlashes(InContainer(entry) ? *entry.ContainerPath : entry.Path);
}

std::string VerificationTexts::GetIntegrityDisplayPath(const FileHashInfo& entry) {
    if (!InContainer(entry)) {
        return entry.Path;
    }
    std::string inner = WithForwardSlashes(entry.Path);
    const std::size_t start = inner.find_first_not_of('/');
    inner.erase(0, start == std::string::npos ? inner.size() : start);
    return WithForwardSlashes(*entry.ContainerPath) + "/" + inner;
}

std::string VerificationTexts::FormatIntegritySample(const FileHashInfo& entry) {
    std::string text = GetIntegrityDisplayPath(entry);
    if (entry.Size) {
        text += " size=" + std::to_string(*entry.Size);
    }
    return text;
}

// Compares the whole name, so a path with folders finds no row and is returned as given.
std::string VerificationTexts::GetPckDisplayName(std::string_view fileName) {
    const auto found =
        std::find_if(PckDisplayNames.begin(), PckDisplayNames.end(),
                     [fileName](const auto& row) { return EqualsIgnoringAsciiCase(row.first, fileName); });
    return found != PckDisplayNames.end() ? std::string(found->second) : std::string(fileName);
}

std::string VerificationTexts::FormatLargestContainers(std::span<const PckContainerEntry> containers) {
    // Sorting pointers leaves the caller's order untouched and avoids copying entries with their
    // file lists. The pointers refer into the span, which must stay valid during the call.
    std::vector<const PckContainerEntry*> largest;
    largest.reserve(containers.size());
    for (const PckContainerEntry& container : containers) {
        largest.push_back(&container);
    }
    std::stable_sort(largest.begin(), largest.end(),
                     [](const PckContainerEntry* a, const PckContainerEntry* b) {
                         return a->Files().size() > b->Files().size();
                     });
    std::string text;
    for (std::size_t i = 0; i < std::min(largest.size(), LargestContainersShown); ++i) {
        const std::string path = WithForwardSlashes(largest[i]->Path());
        if (i > 0) {
            text += "; ";
        }
        // A path without a slash works as well: rfind returns npos, and npos + 1 wraps to 0, which
        // keeps the whole path as the name.
        text += GetPckDisplayName(std::string_view(path).substr(path.rfind('/') + 1)) + ": " +
                std::to_string(largest[i]->Files().size()) + " inner, " +
                ByteSizeFormatter::Format(largest[i]->ArchiveSize());
    }
    return text;
}

}  // namespace QuendaLauncher
