#pragma once
// The stable id of this launcher installation, kept in analytics/installation-id of the data
// folder; created once and never changed, so reports and analytics of one installation group together.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace QuendaLauncher {

class LauncherInstallId {
public:
    // The id as 36 lower-case characters, or empty when it cannot be had. Computed once per process.
    static std::string Get();

    // The id under which remote logs and error reports identify this installation: the device
    // id when it is known and not blank, else "install-" + Get(), or empty when Get() is empty.
    static std::string GetReportingId(std::string_view deviceId);

    // Reads the id from dataRoot/analytics/installation-id or creates it there. A damaged file
    // is set aside under a new name and replaced.
    static std::string ReadOrCreate(const std::filesystem::path& dataRoot);

    // The same for the analytics folder itself, but only an id that is in the file: none when the
    // file can be neither read nor written, so that nothing is stamped with an id the next start
    // would not find.
    static std::optional<std::string> ReadOrCreateStored(const std::filesystem::path& analyticsFolder);
};

}  // namespace QuendaLauncher
