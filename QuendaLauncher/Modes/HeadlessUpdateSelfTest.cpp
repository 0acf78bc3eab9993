/*
 * Runs a whole game update without a window and records the figures in a JSON result file. TryRun
 * parses the arguments, proves that the result can be written, calls Run and then writes the
 * result, whatever Run's outcome. Run goes through discovery, manifest, optional prefetch,
 * synchronisation and verification in that order, since each step uses what the earlier ones set
 * up. Both share one result object, filled as the work proceeds, so a run that breaks off still
 * reports the figures reached. The exit code separates success, failed synchronisation,
 * mismatches, an unused prefetch and a crash.
 */
#include "QuendaLauncher/Modes/HeadlessUpdateSelfTest.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "QuendaLauncher/AppConfiguration.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/LauncherServices.h"
#include "QuendaLauncher/Models/DateTime.h"
#include "QuendaLauncher/Models/GameManifest.h"
#include "QuendaLauncher/Models/JsonContract.h"
#include "QuendaLauncher/Models/LauncherRegistry.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Failures/LauncherFailures.h"
#include "QuendaLauncher/Services/Settings/LauncherRegistryStore.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/LauncherUserData.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;
using Result = HeadlessUpdateSelfTest::Result;

namespace {

// Caps for the lists in the result; the mismatch count itself is reported in full.
constexpr std::size_t MismatchSampleSize = 20;
constexpr std::size_t StackLineLimit = 40;
constexpr std::size_t LogTailLines = 200;

// The value after the first occurrence of the switch; nothing when the switch is absent or last.
std::optional<std::string> ValueOf(const std::vector<std::string>& arguments, std::string_view name) {
    const auto at = std::find(arguments.begin(), arguments.end(), name);
    if (at == arguments.end() || at + 1 == arguments.end()) {
        return std::nullopt;
    }
    return *(at + 1);
}

bool Has(const std::vector<std::string>& arguments, std::string_view name) {
    return std::find(arguments.begin(), arguments.end(), name) != arguments.end();
}

// A missing or unreadable number gives 0, which Run takes as "use the version the server
// announces".
std::int32_t ParseVersion(const std::optional<std::string>& text) {
    return text ? ParseInt32(*text).value_or(0) : 0;
}

// The round-trip form: seven fraction digits and "Z".
std::string RoundTripUtc(std::chrono::system_clock::time_point moment) {
    const DateTime stamp = DateTime::FromUtc(moment);
    // The first 19 characters reach to the whole seconds. The ticks within the second follow,
    // padded to seven digits: 1234 ticks are written as ".0001234".
    return fmt::format("{}.{:07}Z", stamp.ToIso8601().substr(0, 19), stamp.Ticks % DateTime::TicksPerSecond);
}

// Measured on the steady clock, so setting the system time during a run does not distort the
// duration.
double TenthsSince(const IClock& clock, std::chrono::steady_clock::time_point started) {
    return HeadlessUpdateSelfTest::RoundToTenth(SecondsSince(clock, started));
}

Result Lines(const std::vector<std::string>& lines) {
    Result list = Result::array();
    for (const auto& line : lines) {
        list.push_back(line);
    }
    return list;
}

// An absent text is written as null, so its key is still there for whoever reads the result.
Result OptionalText(const std::optional<std::string>& text) {
    return text ? Result(*text) : Result(nullptr);
}

Result FailureOf(const LauncherFailure& failure) {
    Result described = Result::object();
    described["kind"] = failure.Kind;
    described["item"] = OptionalText(failure.Item);
    described["detail"] = OptionalText(failure.Detail);
    std::vector<std::string> chain;
    std::vector<std::string> stack;
    // A stored exception can be examined only by throwing it again, and both descriptions are
    // taken while the handler holds it. Something not derived from std::exception leaves both
    // lists empty.
    if (failure.Exception) {
        try {
            std::rethrow_exception(failure.Exception);
        } catch (const std::exception& exception) {
            chain = LauncherFailures::DescribeChain(&exception);
            stack = LauncherFailures::StackLines(&exception, StackLineLimit);
        } catch (...) {
        }
    }
    described["chain"] = Lines(chain);
    described["stack"] = Lines(stack);
    return described;
}

// A file inside a container is named through it: "a.txt" in "data.pck" gives "data.pck/a.txt".
std::string MismatchName(const FileHashInfo& mismatch) {
    return mismatch.ContainerPath ? *mismatch.ContainerPath + "/" + mismatch.Path : mismatch.Path;
}

// Files the prefetch left under ".next", its own records ("...next.json") aside.
std::int32_t PrefetchedObjects(const fs::path& clientFolder) {
    const fs::path next = clientFolder / ".next";
    std::error_code error;
    // No folder means nothing was prefetched, which is a count of 0 and not an error.
    if (!fs::is_directory(next, error)) {
        return 0;
    }
    std::int32_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(next, error)) {
        if (entry.is_regular_file(error) &&
            !EndsWithIgnoringAsciiCase(entry.path().filename().string(), "next.json")) {
            ++count;
        }
    }
    return count;
}

// Removes files and symbolic links and leaves the directories standing. A failure is logged as a
// warning and does not end the run.
void EmptyFolder(const fs::path& folder) {
    try {
        if (!fs::exists(folder)) {
            return;
        }
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file() || entry.is_symlink()) {
                fs::remove(entry.path());
            }
        }
    } catch (const std::exception& failure) {
        Logger::Warning(std::string("Self-test cache cleanup: ") + failure.what());
    }
}

// Proves before the run that the result can be written, so that a long run never ends without
// its result; the probe leaves an empty file that the end of the run replaces.
std::optional<std::string> ResultPathProblem(const fs::path& path) {
    // Returns nothing when the path can be written, otherwise the reason as text. Problems with
    // the folder keep their own message; a refused creation gets the fixed text below.
    try {
        const fs::path absolute = fs::absolute(path);
        if (absolute.has_parent_path()) {
            Platform::CreateDirectories(absolute.parent_path());
        }
        try {
            Platform::OpenFile(absolute, Platform::OpenMode::Create).Close(absolute);
        } catch (const LauncherError&) {
            return "the file cannot be created";
        }
        return std::nullopt;
    } catch (const std::exception& failure) {
        return failure.what();
    }
}

}  // namespace

double HeadlessUpdateSelfTest::RoundToTenth(double seconds) {
    // A tie goes to the even digit in the default rounding mode: 0.25 becomes 2.5, then 2, and
    // gives 0.2, while 0.75 becomes 7.5, then 8, and gives 0.8.
    return std::nearbyint(seconds * 10.0) / 10.0;
}

std::optional<HeadlessUpdateSelfTest::Arguments> HeadlessUpdateSelfTest::Parse(
    const std::vector<std::string>& arguments) {
    if (!Has(arguments, Switch)) {
        return std::nullopt;
    }
    Arguments parsed;
    // A switch without a folder still parses. The empty folder is refused later in Run, so the
    // mistake appears in the result file as a failure.
    parsed.ClientFolder = ValueOf(arguments, Switch).value_or(std::string());
    const auto resultPath = ValueOf(arguments, "--result");
    // Without "--result" the file goes into the client folder; with an empty client folder the
    // path is relative to the current directory.
    parsed.ResultPath = resultPath ? fs::path(*resultPath) : parsed.ClientFolder / ResultFileName;
    parsed.TargetVersion = ParseVersion(ValueOf(arguments, "--target-version"));
    parsed.PrefetchNext = Has(arguments, "--prefetch-next");
    return parsed;
}

std::optional<int> HeadlessUpdateSelfTest::TryRun(const std::vector<std::string>& arguments,
                                                  LauncherServices& services,
                                                  const ProfileChoice& chooseProfile) {
    const auto parsed = Parse(arguments);
    if (!parsed) {
        return std::nullopt;
    }
    // With no place for a result, the standard error stream is the one way left to tell the
    // caller, and nothing has been updated yet.
    if (const auto problem = ResultPathProblem(parsed->ResultPath)) {
        const std::string message = "Self-test result cannot be written to " + parsed->ResultPath.string() +
                                    ": " + BoundForMessage(*problem);
        std::fprintf(stderr, "%s\n", message.c_str());
        return Crashed;
    }
    IClock& clock = services.Clock();
    const auto started = clock.SteadyNow();
    Result result = Result::object();
    result["launcherVersion"] = AppConfiguration::LauncherVersion();
    result["clientDir"] = parsed->ClientFolder.string();
    result["startedUtc"] = RoundTripUtc(clock.UtcNow());
    // Starts as the crash code, so only a normal return from Run can replace it with something
    // better.
    int exitCode = Crashed;
    try {
        exitCode = Run(parsed->ClientFolder, result, parsed->TargetVersion, parsed->PrefetchNext, services,
                       chooseProfile);
    } catch (const std::exception& failure) {
        Logger::Error("Self-test crashed", &failure);
        // Replaces the stage that Run had set; the figures already entered stay and show how far
        // the run came.
        result["stage"] = "crash";
        result["failure"] = FailureOf(LauncherFailure::From(std::current_exception()));
        exitCode = Crashed;
    } catch (...) {
        Logger::Error("Self-test crashed");
        result["stage"] = "crash";
        result["failure"] = FailureOf(LauncherFailure::From(std::current_exception()));
        exitCode = Crashed;
    }
    result["exitCode"] = exitCode;
    result["elapsedSeconds"] = TenthsSince(clock, started);
    // Collected after a crash has been logged, so that entry can be part of the tail.
    result["logTail"] = Lines(Logger::GetRecentLines(LogTailLines));
    Logger::Flush();
    try {
        WriteResult(parsed->ResultPath, result);
    } catch (const std::exception& failure) {
        Logger::Error("Self-test result could not be written", &failure);
        Logger::Flush();
        std::fprintf(stderr, "Self-test result could not be written to %s: %s\n",
                     parsed->ResultPath.string().c_str(), BoundForMessage(failure.what()).c_str());
        // A success without its result would pass an automated check that never saw the figures.
        return exitCode == Success ? Crashed : exitCode;
    }
    return exitCode;
}

int HeadlessUpdateSelfTest::Run(const fs::path& clientFolder, Result& result, std::int32_t targetVersion,
                                bool prefetchNext, LauncherServices& services,
                                const ProfileChoice& chooseProfile) {
    // Set-up.
    if (IsBlank(clientFolder.string())) {
        // Raised inside TryRun's try block, so it becomes a recorded failure with the crash code.
        throw ArgumentError("client directory is required", "clientDir");
    }
    Platform::CreateDirectories(clientFolder);
    Logger::Initialize(LogLevel::Info);
    Logger::Info(fmt::format("Self-test: launcher {}, client {}", AppConfiguration::LauncherVersion(),
                             clientFolder.string()));
    LauncherUserData::EnsureInitialized();
    LauncherRegistry registry = LauncherRegistryStore(services.DataRoot()).Load();
    // The profile has to be active before the next steps, because the verify folder is derived
    // from it. Without a chooser the registry decides.
    services.Configuration().SetActiveProfile(
        chooseProfile ? chooseProfile(registry) : LauncherRegistry::ResolveActiveProfile(registry));
    // No hash cache or cached manifest of an earlier run may decide this one.
    const fs::path verifyFolder = services.Configuration().ActiveProfile().GetVerifyDirectory();
    EmptyFolder(verifyFolder);
    result["verifyPath"] = verifyFolder.string();

    IClock& clock = services.Clock();
    // A default-made token has no stop source, so the steps below run to their end.
    const std::stop_token noCancellation;
    const auto engine = services.GameUpdates();

    // The stage is set before each step. It survives only a normal return: "sync" after a failed
    // synchronisation, "done" otherwise.
    result["stage"] = "discovery";
    const auto servers = services.ServerDiscovery()->DiscoverServers(noCancellation);
    // The same list goes to the configuration and to the engine, and both must have it before the
    // manifest is asked for.
    services.Configuration().SetGameUpdateServers(servers);
    engine->InitializeUpdateSources(servers);
    engine->SetGameDirectory(clientFolder);
    result["updateServers"] = servers;

    result["stage"] = "manifest";
    // With a target of 42 the server is not asked; 0 or less takes the version it reports.
    const std::int32_t version = targetVersion > 0 ? targetVersion : engine->GetServerVersion(noCancellation);
    const auto manifest = engine->GetManifest(version, noCancellation);
    if (!manifest) {
        throw InvalidOperationError(
            fmt::format("Manifest v{} is not available: {}", version, engine->LastError().value_or("")));
    }
    result["targetVersion"] = manifest->version;
    result["targetBuild"] = std::string(manifest->BuildId());

    std::int32_t prefetchedBefore = 0;
    auto stageStarted = clock.SteadyNow();
    if (prefetchNext) {
        // The target taken for the announced release: the synchronisation to it must then find
        // every object it needs in ".next".
        result["stage"] = "prefetch";
        const auto prefetched = engine->PrefetchNextRelease(
            {manifest->version, std::string(manifest->BuildId())}, [] { return false; }, nullptr,
            noCancellation);
        result["prefetchSeconds"] = TenthsSince(clock, stageStarted);
        // A prefetch without a result gives zero figures and does not stop the run; the
        // synchronisation still follows, and the verdict at the end judges the prefetch.
        result["prefetchItems"] = prefetched ? prefetched->TotalItems : 0;
        result["prefetchBytes"] = prefetched ? prefetched->TotalBytes : std::int64_t{0};
        result["prefetchComplete"] = prefetched && prefetched->Complete;
        // Has to be counted before the synchronisation, which is expected to use these objects up.
        prefetchedBefore = PrefetchedObjects(clientFolder);
        result["prefetchObjectsOnDisk"] = prefetchedBefore;
    }

    result["stage"] = "sync";
    stageStarted = clock.SteadyNow();
    const bool synced =
        engine->SyncToManifest(*manifest, {.RemoveObsoleteEntries = true}, nullptr, noCancellation);
    result["syncSeconds"] = TenthsSince(clock, stageStarted);
    result["syncOk"] = synced;
    std::int32_t prefetchedLeft = 0;
    if (prefetchNext) {
        // Taken before the success test, so a failed synchronisation reports it too. With 120
        // objects before and 5 left, 115 count as used.
        prefetchedLeft = PrefetchedObjects(clientFolder);
        result["prefetchObjectsLeft"] = prefetchedLeft;
        result["prefetchObjectsUsed"] = prefetchedBefore - prefetchedLeft;
    }
    if (!synced) {
        // The structured failure is preferred. Without one, the object holds only "detail", so a
        // reader of the result cannot count on "kind" or "chain".
        if (const auto failure = engine->LastFailure()) {
            result["failure"] = FailureOf(*failure);
        } else {
            result["failure"] = Result::object({{"detail", OptionalText(engine->LastError())}});
        }
        return SyncFailed;
    }

    // Reached only after a successful synchronisation, so a failed one does not write a new
    // install record.
    const GameManifest installed = GameManifest::Create(
        manifest->version, manifest->totalFiles, manifest->totalSize, ServerProfile::DefaultGameExecutable,
        manifest->BuildId(), services.Configuration().ActiveProfile().Id, clock);
    const std::string text = P2PJsonContext::Serialize(installed);
    // A record its own reader refuses would read back as a damaged install.
    P2PJsonContext::Deserialize<GameManifest>(text);
    // If the read-back above throws, this line is not reached and a record already in the folder
    // stays untouched.
    WriteFileAtomically(clientFolder / GameManifest::FileName, text);

    result["stage"] = "verify";
    stageStarted = clock.SteadyNow();
    // The files are measured against the served manifest, not against the record just written.
    const auto mismatches =
        engine->Verify({.Manifest = &*manifest, .FullCheck = true}, nullptr, noCancellation);
    result["verifySeconds"] = TenthsSince(clock, stageStarted);
    result["mismatches"] = static_cast<std::int32_t>(mismatches.size());
    Result sample = Result::array();
    // With 35 mismatches the count says 35 and the sample names the first 20.
    for (std::size_t index = 0; index < mismatches.size() && index < MismatchSampleSize; ++index) {
        sample.push_back(MismatchName(mismatches[index]));
    }
    result["mismatchSample"] = sample;
    result["stage"] = "done";
    // Mismatches outrank the prefetch verdict: wrong files are reported as such even when the
    // prefetched objects were not used.
    if (!mismatches.empty()) {
        return Mismatches;
    }
    if (!prefetchNext) {
        return Success;
    }
    // Success needs objects that were there and are all gone: 120 before and 0 left passes. 120
    // before and 5 left fails, and so does 0 before, because nothing was proved.
    return prefetchedBefore > 0 && prefetchedLeft == 0 ? Success : PrefetchNotUsed;
}

void HeadlessUpdateSelfTest::WriteResult(const fs::path& path, const Result& result) {
    // Made absolute first, so that a bare file name has a parent folder too. Errors pass to
    // TryRun, which reports them and turns a success into a crash code.
    const fs::path absolute = fs::absolute(path);
    if (absolute.has_parent_path()) {
        Platform::CreateDirectories(absolute.parent_path());
    }
    WriteFileAtomically(absolute, result.dump(2));
}

}  // namespace QuendaLauncher
