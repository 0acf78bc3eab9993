#pragma once
// A window-less run of one complete game update ("--selftest-update <client folder>") for
// automated checks of a release: discovery, the target manifest, synchronisation, the installed-
// game record and a full verification, each leaving its figures in an ordered result document
// that is written as indented JSON. The exit code says which stage failed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace QuendaLauncher {

class LauncherServices;
struct LauncherRegistry;
struct ServerProfile;

class HeadlessUpdateSelfTest {
public:
    using Result = nlohmann::ordered_json;
    // Picks the profile of the run from the loaded registry; the launcher's own choice when empty.
    using ProfileChoice = std::function<ServerProfile(LauncherRegistry& registry)>;

    static constexpr std::string_view Switch = "--selftest-update";
    static constexpr std::string_view ResultFileName = "selftest-result.json";

    enum ExitCode : int {
        Success = 0,
        SyncFailed = 2,
        Mismatches = 3,
        Crashed = 4,
        PrefetchNotUsed = 5,
    };

    struct Arguments {
        std::filesystem::path ClientFolder;
        std::filesystem::path ResultPath;
        std::int32_t TargetVersion = 0;
        bool PrefetchNext = false;
    };

    // Nothing when the arguments do not ask for the mode.
    static std::optional<Arguments> Parse(const std::vector<std::string>& arguments);

    // Nothing when the arguments do not ask for the mode; otherwise the run's exit code. A result
    // file that cannot be written fails the run before it starts (message on the standard error
    // stream, exit code 4), so an automated check never reads success without a result.
    static std::optional<int> TryRun(const std::vector<std::string>& arguments, LauncherServices& services,
                                     const ProfileChoice& chooseProfile = {});

    // The stages over the given services; failures are raised.
    static int Run(const std::filesystem::path& clientFolder, Result& result, std::int32_t targetVersion,
                   bool prefetchNext, LauncherServices& services, const ProfileChoice& chooseProfile = {});

    // Creates the folder, then writes the document; failures are raised.
    static void WriteResult(const std::filesystem::path& path, const Result& result);

    // Seconds rounded to a tenth, half to even.
    static double RoundToTenth(double seconds);
};

}  // namespace QuendaLauncher
