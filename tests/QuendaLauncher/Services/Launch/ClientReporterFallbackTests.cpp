/*
 * Drives two functions over tables of cases: a check of a reporter file on disk, and the building
 * of the command that would start such a reporter. The first test makes real files in a temporary
 * folder and expects a plain false, not an exception, for every unusable path. The second compares
 * the built command as a value and starts nothing. Each row's name is printed when its check
 * fails.
 */
#include "QuendaLauncher/Services/Launch/ClientReporterFallback.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "QuendaLauncher/Platform/FileSystem.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Testing::TempDirectory;
using Testing::WriteText;

TEST(ClientReporterFallback, SupportsOnlyAReporterThatKnowsTheFallbackMode) {
    struct Case {
        const char* Name;
        std::string Start;
        std::uintmax_t Size;  // the file is extended with a hole up to this size
        bool Expected;
    };
    // The limit is inclusive: a file of exactly max bytes passes and one of max + 1 is refused,
    // although the switch stands near the start of both.
    const std::uintmax_t max = ClientReporterFallback::MaxReporterBytes;
    const std::vector<Case> cases = {
        {"knows it", "MZ usage: --auto-submit --launcher-fallback", 0, true},
        {"largest file", "MZ --launcher-fallback", max, true},
        {"too large", "MZ --launcher-fallback", max + 1, false},
        {"other case", "MZ --Launcher-Fallback", 0, false},
        {"does not know it", "MZ --auto-submit", 0, false},
        {"empty", "", 0, false},
    };
    TempDirectory temp;
    for (const Case& c : cases) {
        const fs::path reporter = temp / "ReportBugs" / c.Name;
        WriteText(reporter, c.Start);
        // Zero means that the file keeps the length of its text, so the small cases are not cut to
        // nothing. In the others the text stays at the front.
        if (c.Size != 0) {
            fs::resize_file(reporter, c.Size);
        }
        EXPECT_EQ(ClientReporterFallback::IsSupported(reporter), c.Expected) << c.Name;
    }
    EXPECT_FALSE(ClientReporterFallback::IsSupported(temp / "missing.exe"));
    // A folder is refused in the same way as a path that does not exist.
    EXPECT_FALSE(ClientReporterFallback::IsSupported(temp.Path()));
    // The fault answers every operation and path it is asked about with EACCES for as long as it
    // lives. It therefore comes last, and it is tried on the file that passed as the first case.
    Platform::ScopedFileFault denied([](Platform::FileOperation, const fs::path&) { return EACCES; });
    EXPECT_FALSE(ClientReporterFallback::IsSupported(temp / "ReportBugs" / "knows it"));
}

TEST(ClientReporterFallback, BuildsTheReporterCommandFromTheReportFields) {
    struct Case {
        const char* Name;
        TelemetryFields Fields;
        std::string Code;
        std::string Address;
        std::vector<std::string> Identity;
    };
    // Field names match whatever their case. A code of zero or "none" becomes "unknown" and takes
    // the address with it, while a real code without an address is kept.
    const std::vector<Case> cases = {
        {"crash details",
         {{"Exception_Code", "0xC0000005"}, {"original_ip", "0x00401000"}},
         "0xC0000005",
         "0x00401000",
         {}},
        {"zero code hides the address",
         {{"exception_code", "0x00000000"}, {"original_ip", "0x1"}},
         "unknown",
         "unknown",
         {}},
        {"zero", {{"exception_code", "0"}, {"original_ip", "0x1"}}, "unknown", "unknown", {}},
        {"none", {{"exception_code", "none"}}, "unknown", "unknown", {}},
        {"no address", {{"exception_code", "0x80000003"}}, "0x80000003", "unknown", {}},
        {"nothing", {}, "unknown", "unknown", {}},
        {"identity",
         {{"crash_id", "c-1"},
          {"launch_id", "5d0c6f3e9a7b4c21b8e4a1f2c3d4e5f6"},
          {"installation_id", "unknown"},
          {"game_release", "none"},
          {"EXE_SHA256", " "},
          {"phase", "startup"}},
         "unknown",
         "unknown",
         {"--launch-id", "5d0c6f3e9a7b4c21b8e4a1f2c3d4e5f6", "--crash-id", "c-1"}},
        {"identity in order",
         {{"exe_sha256", "ab"}, {"game_release", "v12"}, {"installation_id", "i-1"}},
         "unknown",
         "unknown",
         {"--installation-id", "i-1", "--game-release", "v12", "--exe-sha256", "ab"}},
    };
    const fs::path reporter = "/games/Tarnesk/ReportBugs/CReportBugs.exe";
    for (const Case& c : cases) {
        // The exit code -1073741819 is 0xC0000005 read as a signed 32-bit number. It goes out
        // unchanged in every case, even where --code is "unknown".
        const ReporterStart start = ClientReporterFallback::BuildArguments(
            reporter, "tk-startup_20261206_140300_x.txt", 4242, -1073741819, c.Fields);
        // The order counts, because whole vectors are compared. The bare report name gains its
        // folder with a backslash, and --dump is followed by an empty argument that must not be
        // dropped.
        std::vector<std::string> expected = {"--auto-submit",
                                             "--launcher-fallback",
                                             "--client-arch",
                                             "x86",
                                             "--client-pid",
                                             "4242",
                                             "--code",
                                             c.Code,
                                             "--process-exit-code",
                                             "-1073741819",
                                             "--addr",
                                             c.Address,
                                             "--report",
                                             "tk-diagnostics\\tk-startup_20261206_140300_x.txt",
                                             "--dump",
                                             "",
                                             "--dump-status",
                                             "not_attempted"};
        // Identity options come last, and in a fixed order whatever the order of the fields. Those
        // that are blank, "none" or "unknown" leave out both the switch and its value.
        expected.insert(expected.end(), c.Identity.begin(), c.Identity.end());
        EXPECT_EQ(start, (ReporterStart{reporter, "/games/Tarnesk/ReportBugs", expected})) << c.Name;
    }
}

}  // namespace
}  // namespace QuendaLauncher
