#pragma once
// A window-less run of the launcher ("--origin-self-test <result file>") that walks the
// service's published endpoints the way the launcher uses them (game version files, a release
// manifest, a small object, a ranged read of an install archive, the launcher's own update files,
// news and changelog), writes the client's server-selection files into a scratch folder, and
// records in one JSON document what it fetched, through which origin, and when the origin layer
// fell over to the mirror.

#include <optional>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/ServerProfile.h"
#include "QuendaLauncher/Services/Http/Client/CurlHttpHandler.h"

namespace QuendaLauncher {

class OriginState;
class ThreadPool;
class TimerQueue;

struct OriginSelfTestOptions {
    OriginState* Origin = nullptr;  // required
    CurlHandlerOptions Http;        // with the event loops of the run's handlers
    std::string Site;               // the web site's base address, no trailing "/"
    std::string LauncherVersion;
    ServerProfile Profile;  // the first built-in profile
};

class OriginSelfTest {
public:
    static constexpr std::string_view Switch = "--origin-self-test";
    static constexpr std::chrono::seconds RunLimit{150};
    static constexpr std::chrono::seconds RequestTimeout{30};
    static constexpr std::chrono::seconds TelemetryWait{6};

    // Nothing when the arguments do not ask for the mode; otherwise the exit code: 0 every check
    // passed, 1 a step failed (the result file says which), 2 no result path was given (nothing
    // is written). A failure to write the result file is raised. The run's waits and stamps are
    // on clock, its time-outs on timers, its background sends on pool: the composition root's.
    static std::optional<int> TryRun(const std::vector<std::string>& arguments,
                                     const OriginSelfTestOptions& options, IClock& clock, ThreadPool& pool,
                                     TimerQueue& timers);
};

}  // namespace QuendaLauncher
