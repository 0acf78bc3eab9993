// Files that the launcher and the updater once opened around the file layer: each open now passes
// its fault hook, so a file that is denied (or locked, or on a full disk) fails there as it would
// on a player's machine, and each reader shows the failure its callers expect.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadFileWriter.h"
#include "QuendaLauncher/Services/Http/Origin/TarneskOrigin.h"
#include "QuendaLauncher/Services/Launch/GameLaunchBootstrapService.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherManifestPathMigration.h"
#include "QuendaLauncher/Services/Pck/PckTransactionJournals.h"
#include "QuendaLauncher/Services/Update/Common/HashService.h"
#include "QuendaLauncher/Services/Update/Containers/PckContainerState.h"
#include "QuendaLauncher/Services/Update/Sync/ZipExtraction.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "QuendaUpdater/UpdaterLog.h"
#include "fixtures/TempDirectory.h"
#include "fixtures/ZipWriter.h"
#include "tests/QuendaLauncher/Services/Http/OriginTestBed.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;

// "done", "denied" for the injected refusal, or the other failure's text.
std::string Outcome(const std::function<void()>& action) {
    // Handlers are tried in order, so the refusal is matched ahead of the general std::exception
    // handler, which turns other failures into their text.
    try {
        action();
        return "done";
    } catch (const AccessDeniedError& failure) {
        // Only EACCES, the code the hook below returns, becomes "denied". A refusal with another
        // code shows its own text, so it can't pass for the injected one.
        return failure.SystemError() == EACCES ? "denied" : failure.what();
    } catch (const std::exception& failure) {
        return failure.what();
    }
}

// One row of the table. Read runs twice, first without and then with the fault, so it must be
// repeatable.
struct Reader {
    const char* Name;
    // The hook compares this path for exact equality, so it must be spelled the way the reader
    // under test opens the file.
    fs::path File;                      // the file the hook fails
    std::function<std::string()> Read;  // what the reader shows
    std::string Whole;                  // ... when the file can be opened
    std::string Refused;                // ... when every operation on it is denied
};

TEST(FileLayerFaults, EveryFormerBypassFailsThroughTheHook) {
    TempDirectory folder;
    ManualClock clock;

    const fs::path rootFile = folder / "launcher-manifest-root.txt";
    WriteText(rootFile, "manifests");
    TimerQueue timers(clock);
    const OriginState::Settings origin = TestOriginSettings(folder / "origin");
    const fs::path originFile = folder / "origin" / "Tarnesk" / "origin-state.txt";
    // The time stamp is counted back from the manual clock, not the real one, so the state's age
    // is the same on every run.
    WriteText(originFile, "mirror\n" + std::to_string(UtcTicks(clock.UtcNow()) - 36'000'000'000));
    // Nothing is written here, so the "download created" row starts with no such file. The
    // "download appended" row uses the same path after it.
    const fs::path download = folder / "download.part";
    const fs::path joined = folder / "joined.part";
    WriteText(joined, "joined");
    const fs::path archive = folder / "client" / "data.pck";
    WriteText(archive, std::string(64, 'p'));
    const fs::path package = folder / "package.zip";
    // The extraction below is passed an empty list, so this entry is not asked for and the outcome
    // rests on opening the package.
    WriteZip(package, {{"readme.txt", "not wanted"}});
    const fs::path executable = folder / "client" / "game.exe";
    WriteText(executable, "MZ");
    const fs::path updaterLogs = folder / "logs";

    // The lambdas capture the locals above by reference and run in the loop below. Those that need
    // an object build a new one per call, so the refused pass can't reuse what an object learned
    // in the first pass.
    const std::vector<Reader> readers = {
        {"launcher manifest root", rootFile,
         [&] { return LauncherManifestPathMigration(rootFile).ReadPreferredRoot(); }, "manifests",
         "releases"},
        {"origin state", originFile,
         [&] { return OriginState(clock, timers, origin).IsMirrorActive() ? "mirror" : "primary"; }, "mirror",
         "primary"},
        {"download created", download,
         [&] { return Outcome([&] { DownloadFileWriter(download, false).Close(); }); }, "done", "denied"},
        {"download appended", download,
         [&] { return Outcome([&] { DownloadFileWriter(download, true).Close(); }); }, "done", "denied"},
        {"download joined from", joined,
         [&] {
             return Outcome([&] {
                 // The target is a different path from the hooked one, so the writer itself opens
                 // normally and the refusal has to come from AppendFile reading the source.
                 DownloadFileWriter writer(folder / "join-target.part", false);
                 writer.AppendFile(joined, {});
                 writer.Close();
             });
         },
         "done", "denied"},
        {"archive header for a journal", archive,
         [&] { return Outcome([&] { PckTransactionJournals::ReadSafeHeader(archive); }); }, "done", "denied"},
        {"installed archive hash", archive,
         [&] {
             return Outcome([&] {
                 PckContainerState::ComputeInstalledPckArchiveHash(folder / "client", "data.pck", {});
             });
         },
         "done", "denied"},
        {"install package", package,
         [&] {
             HashService hashes;
             return Outcome(
                 [&] { ZipExtraction::ExtractPackageFiles(package, {}, folder / "client", hashes, {}); });
         },
         "done", "denied"},
        {"game executable hash", executable,
         [&] { return GameLaunchBootstrapService::MeasureExecutableHash(executable); }, Sha256Hex("MZ"),
         "unknown"},
        {"updater log", updaterLogs / QuendaUpdater::UpdaterLog::FileName,
         [&] {
             QuendaUpdater::UpdaterLog log(clock);
             log.TryOpen(updaterLogs, folder / "fallback-logs");
             // The hook denies the log in the first folder only, which leaves the fallback folder
             // usable. The parent folder of the opened path tells which one was taken.
             return log.FilePath() && log.FilePath()->parent_path() == updaterLogs ? "primary" : "fallback";
         },
         "primary", "fallback"},
    };
    for (const Reader& reader : readers) {
        SCOPED_TRACE(reader.Name);
        // Reading without the fault comes first. It proves that the prepared file is good, so a
        // different result afterwards is due to the hook alone.
        EXPECT_EQ(reader.Read(), reader.Whole);
        // The operation is ignored, so each kind of access to this path gets EACCES, while 0 lets
        // other paths through. The fault ends with the loop body, before the next row makes its
        // unhindered read.
        const Platform::ScopedFileFault denied(
            [&](Platform::FileOperation, const fs::path& path) { return path == reader.File ? EACCES : 0; });
        EXPECT_EQ(reader.Read(), reader.Refused);
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
