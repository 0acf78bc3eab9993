#pragma once
// How a verification names what it checks and what it found: the scope path a run filters on,
// the display path and sample text of a mismatch in logs, and the player-facing names of the
// game's archives in progress texts.

#include <span>
#include <string>
#include <string_view>

#include "QuendaLauncher/Models/FileHashInfo.h"
#include "QuendaLauncher/Models/PckContainerEntry.h"

namespace QuendaLauncher {

class VerificationTexts {
public:
    // The container path of an inner file, else the file's own path; "/" separated.
    static std::string GetVerificationScopePath(const FileHashInfo& entry);
    // A regular file's path unchanged; an inner file as "<container>/<inner path>".
    static std::string GetIntegrityDisplayPath(const FileHashInfo& entry);
    // The display path, then " size=<n>" when the size is known.
    static std::string FormatIntegritySample(const FileHashInfo& entry);
    // "Textures" for textures.pck (any letter case); other names unchanged.
    static std::string GetPckDisplayName(std::string_view fileName);
    // The five containers with the most inner files, most first (ties in the given order), as
    // "Models: 1200 inner, 1.5 GB; ..." for the run's diagnostics line.
    static std::string FormatLargestContainers(std::span<const PckContainerEntry> containers);
};

}  // namespace QuendaLauncher
