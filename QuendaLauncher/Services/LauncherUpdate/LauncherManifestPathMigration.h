#pragma once
// Remembers under which folder ("releases" or "manifests") launcher manifests were last found,
// so that the next lookup tries that folder first.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace QuendaLauncher {

class LauncherManifestPathMigration {
public:
    static constexpr std::string_view Releases = "releases";
    static constexpr std::string_view Manifests = "manifests";

    explicit LauncherManifestPathMigration(std::filesystem::path stateFile);

    // The preferred root first; the state file is read on every call.
    std::array<std::string, 2> GetRootCandidates() const;
    // "releases" unless the state file names a known root.
    std::string ReadPreferredRoot() const;
    // Stores the root when it is known and not already preferred; a failed write is only logged.
    void MarkSuccess(std::string_view root) const;
    static bool IsKnownRoot(std::string_view text);

private:
    std::filesystem::path stateFile_;
};

}  // namespace QuendaLauncher
