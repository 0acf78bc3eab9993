/*
 * Builds the paths and names used to describe verification results. An entry with a container path
 * is described through its container, any other through its own path.
 */
#include "QuendaLauncher/Services/Update/VerificationTexts.h"

#include <algorithm>
#include <array>
#include <utility>

#include "QuendaLauncher/Base/Text.h"

namespace QuendaLauncher {

namespace {

// Keyed by bare file name. The array size has to follow the number of rows.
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

// An empty container path counts as none, just like an absent one.
bool InContainer(const FileHashInfo& entry) {
    return entry.ContainerPath && !entry.ContainerPath->empty();
}

}  // namespace

// Every file inside one container yields the same scope, the container's path, so such entries can
// be grouped or replaced together.
std::string VerificationTexts::GetVerificationScopePath(const FileHashInfo& entry) {
    return WithForwardSlashes(InContainer(entry) ? *entry.ContainerPath : entry.Path);
}

std::string VerificationTexts::GetIntegrityDisplayPath(const FileHashInfo& entry) {
    if (!InContainer(entry)) {
        // A regular path is returned as it stands, backslashes included.
        return entry.Path;
    }
    std::string inner = WithForwardSlashes(entry.Path);
    // Leading slashes are dropped so that the join adds exactly one: container "data\gfx.pck" and
    // path "\a\b.dds" give "data/gfx.pck/a/b.dds". A path of slashes alone becomes empty.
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

// Compares the whole string, so "data/gfx.pck" is not found and comes back unchanged, while
// "GFX.PCK" gives "Graphics".
std::string VerificationTexts::GetPckDisplayName(std::string_view fileName) {
    const auto found =
        std::find_if(PckDisplayNames.begin(), PckDisplayNames.end(),
                     [fileName](const auto& row) { return EqualsIgnoringAsciiCase(row.first, fileName); });
    return found != PckDisplayNames.end() ? std::string(found->second) : std::string(fileName);
}

}  // namespace QuendaLauncher
