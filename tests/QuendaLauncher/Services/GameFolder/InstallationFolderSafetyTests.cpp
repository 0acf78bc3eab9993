/*
 * Tests the choice of an installation folder: refusing unsuitable places, trying whether a folder
 * can be written to, falling back to a default, and clearing old setup folders. Folders and links
 * are real but temporary, with HOME and the known folders redirected into them where they matter.
 * File-operation hooks supply the disk errors that could not be produced reliably otherwise. A
 * refusal of the place arrives as an exception, while the write test returns a message or nothing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Services/GameFolder/InstallationFolder.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/ScopedEnvironment.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {
namespace fs = std::filesystem;
using Platform::FileOperation;
using testing::ElementsAre;
using Testing::FileNames;
using testing::HasSubstr;
using testing::IsEmpty;
using Testing::ScopedEnvironment;
using testing::SizeIs;
using Testing::TempDirectory;

// Also the answer to text that is no usable absolute path: blank, relative, with a colon or with a
// zero byte.
constexpr std::string_view kNotLocal = "Choose a folder on a local drive.";
constexpr std::string_view kDriveRoot = "Choose a folder inside the drive, not the drive root.";
constexpr std::string_view kSystem = "A Windows or user profile folder cannot be used for the installation.";
constexpr std::string_view kShared = "A shared Windows folder cannot be used for the installation.";

// The player's message for a folder, or "" when it is accepted.
std::string Refusal(const std::string& folder) {
    try {
        // Only the refusal type is turned into text. Any other exception escapes and fails the
        // test, so an unexpected error cannot pass for an accepted folder.
        InstallationFolder::EnsureSafeLocation(folder);
        return "";
    } catch (const UnsafeInstallationPathException& refused) {
        return refused.what();
    }
}

TEST(InstallationFolderSafety, RefusesFoldersAnInstallationMustNotTake) {
    TempDirectory home;
    // Makes the temporary folder the user's profile, so the rows built from h test the profile
    // rules without touching the real one.
    ScopedEnvironment homeVariable("HOME", home.Path().c_str());
    fs::create_directories(home / "Games");
    fs::create_directory_symlink("/usr/share", home / "LinkToSystem");
    // Leads back up to the profile, so a path through it can look like an ordinary subfolder and
    // still mean the profile itself.
    fs::create_directory_symlink(home.Path(), home / "Games" / "LinkToHome");
    const std::string h = home.Path().string();
    struct Case {
        std::string folder;
        std::string_view message;  // empty: accepted
    };
    // Paths are normalised before they are judged: "/usr/.." is the root, and "Games/.." is the
    // profile. The explicit length 10 keeps the zero byte, at which a C string would end. A link
    // is followed: "LinkToSystem/Tarnesk" lies in the profile by its spelling but leads to
    // "/usr/share/Tarnesk" and is refused, while "LinkToHome/Games/new/Tarnesk" leads to an
    // ordinary folder under Games and passes.
    for (const auto& [folder, message] : std::vector<Case>{
             {"", kNotLocal},
             {"   ", kNotLocal},
             {"relative/folder", kNotLocal},
             {"./Games", kNotLocal},
             {"//server/share/Tarnesk", kNotLocal},
             {"/games/a:b", kNotLocal},
             {std::string("/games/a\0b", 10), kNotLocal},
             {"/", kDriveRoot},
             {"/usr/..", kDriveRoot},
             // The system's folders with everything inside them.
             {"/usr", kSystem},
             {"/usr/share/Tarnesk", kSystem},
             {"/etc/Tarnesk", kSystem},
             {"/boot/x", kSystem},
             {"/proc/self", kSystem},
             // The shared program and data folders and the user's own only themselves.
             {"/opt", kSystem},
             {"/opt/Tarnesk", ""},
             {"/var/lib", kSystem},
             {h, kSystem},
             {h + "/", kSystem},
             {h + "/Games/..", kSystem},
             {h + "/Desktop", kSystem},
             {h + "/Documents", kSystem},
             {h + "/Documents/Tarnesk", ""},
             {h + "/Games/Tarnesk", ""},
             {"/home", kShared},
             {"/var", kShared},
             {"/var/games/Tarnesk", ""},
             {"/srv/Tarnesk", ""},
             // Through a link: judged where it leads, too.
             {h + "/LinkToSystem/Tarnesk", kSystem},
             {h + "/Games/LinkToHome", kSystem},
             {h + "/Games/LinkToHome/Games/new/Tarnesk", ""},
             // Folders whose parents do not exist yet are judged by their path.
             {"/mnt/data/not/yet/Tarnesk", ""},
         }) {
        // Compares the whole message, so a row also fails when the folder is refused for a
        // different reason than expected.
        EXPECT_EQ(Refusal(folder), message) << folder;
    }
}

TEST(InstallationFolderSafety, RefusalIsAnInputOutputFailure) {
    try {
        InstallationFolder::EnsureSafeLocation("/");
        FAIL();
    } catch (const IoError& failure) {
        // Caught as the base type, so code that handles IoError also handles a refusal; the name
        // still reports the actual type of the thrown object.
        EXPECT_EQ(FailureTypeName(failure), "UnsafeInstallationPathException");
    }
}

// Gives each test its own empty folder and its own log, so counts and listings start from zero.
class WriteProbe : public testing::Test {
protected:
    TempDirectory folder;
    Testing::LogRecorder log;
};

TEST_F(WriteProbe, WritableFolderPassesAndKeepsNoProbe) {
    // The lambda limits the recording hook to the two calls. It returns 0, so the probe files are
    // really created and only their paths are noted.
    const std::vector<fs::path> probed = [&] {
        std::vector<fs::path> paths;
        Platform::ScopedFileFault record([&](FileOperation operation, const fs::path& path) {
            if (operation == FileOperation::Create) {
                paths.push_back(path);
            }
            return 0;
        });
        EXPECT_EQ(InstallationFolder::GetWriteProblem(folder.Path().string()), std::nullopt);
        // A folder that does not exist yet is tested in its nearest existing ancestor.
        EXPECT_EQ(InstallationFolder::GetWriteProblem((folder / "not" / "yet").string()), std::nullopt);
        return paths;
    }();
    // One probe file per call. ASSERT, because the lines below index both entries.
    ASSERT_THAT(probed, SizeIs(2));
    EXPECT_EQ(probed[0].parent_path(), folder.Path());
    // The second probe lies in the existing folder and not in "not/yet", so the test creates no
    // folders on the way.
    EXPECT_EQ(probed[1].parent_path(), folder.Path());
    EXPECT_THAT(probed[0].filename().string(), testing::MatchesRegex("\\.tarnesk-write-[0-9a-f]{32}"));
    EXPECT_THAT(FileNames(folder.Path()), IsEmpty());
    EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST_F(WriteProbe, DeniedReadOnlyOrFullFolderGetsThePlayersMessage) {
    for (const int refusal : {EACCES, EPERM, EROFS, ENOSPC, EDQUOT}) {
        // Refuses both creating and writing, so the outcome does not depend on which of the two
        // meets the error first.
        Platform::ScopedFileFault refuse([&](FileOperation operation, const fs::path&) {
            return operation == FileOperation::Create || operation == FileOperation::Write ? refusal : 0;
        });
        // Does not exist, so the probe runs in its parent, yet the message must name the folder
        // that the player chose.
        const std::string target = (folder / "Tarnesk").string();
        EXPECT_EQ(InstallationFolder::GetWriteProblem(target),
                  "Tarnesk cannot write to this folder: " + target +
                      "\n\nTo fix this, run the latest installer from " TARNESK_SERVICE_SITE
                      "/ and keep the folder it suggests.")
            << refusal;
    }
    // One warning for each of the five error codes; adding a code to the loop changes this number
    // too.
    EXPECT_THAT(log.At(LogLevel::Warning), SizeIs(5));
    EXPECT_THAT(log.At(LogLevel::Warning)[0], testing::StartsWith("Installation folder is not writable: "));
    EXPECT_THAT(FileNames(folder.Path()), IsEmpty());
}

TEST_F(WriteProbe, InconclusiveTestDoesNotBlockThePlayer) {
    {
        Platform::ScopedFileFault busy([](FileOperation operation, const fs::path&) {
            return operation == FileOperation::Create ? EIO : 0;
        });
        // EIO says nothing about permissions or space, so it yields no message. A result of
        // nullopt therefore means that no problem was established, not that writing is certain to
        // work.
        EXPECT_EQ(InstallationFolder::GetWriteProblem(folder.Path().string()), std::nullopt);
    }
    {
        // The folder took the probe; only its removal failed.
        Platform::ScopedFileFault stuck([](FileOperation operation, const fs::path&) {
            return operation == FileOperation::Remove ? EACCES : 0;
        });
        EXPECT_EQ(InstallationFolder::GetWriteProblem(folder.Path().string()), std::nullopt);
    }
    // A name longer than the system allows, and text that is no path at all.
    const std::string tooLong = (folder / std::string(300, 'x') / "Tarnesk").string();
    // Usual Linux file systems allow 255 bytes in one name, so the part with 300 characters makes
    // the path unusable whatever the permissions are.
    EXPECT_EQ(InstallationFolder::GetWriteProblem(tooLong), std::nullopt);
    EXPECT_EQ(InstallationFolder::GetWriteProblem(""), std::nullopt);
    EXPECT_EQ(InstallationFolder::GetWriteProblem(std::string("/a\0b", 4)), std::nullopt);
    EXPECT_THAT(log.At(LogLevel::Warning), IsEmpty());
    // Three of the five calls above log a skipped test, and none logs a warning.
    EXPECT_THAT(log.Containing("Installation folder write test skipped: "), SizeIs(3));
}

TEST_F(WriteProbe, UsableOrDefaultFallsBackForBlankOrUnwritableFolders) {
    // Moves the known folders below the temporary folder, which makes the fallback path
    // predictable and keeps the test out of the real profile.
    Platform::ScopedKnownFolderRoot root(folder / "user");
    const fs::path fallback = folder / "user" / "local" / "Tarnesk";
    EXPECT_EQ(InstallationFolder::UsableOrDefault((folder / "Games").string()), folder / "Games");
    EXPECT_EQ(InstallationFolder::UsableOrDefault(std::nullopt), fallback);
    EXPECT_EQ(InstallationFolder::UsableOrDefault(" "), fallback);
    // Refuses creation everywhere, the fallback included. The fallback is returned all the same,
    // so callers get a path even when neither folder can be written to.
    Platform::ScopedFileFault denied([](FileOperation operation, const fs::path&) {
        return operation == FileOperation::Create ? EACCES : 0;
    });
    EXPECT_EQ(InstallationFolder::UsableOrDefault((folder / "Games").string()), fallback);
}

TEST(SetupLeftovers, FoldersAnHourOldAreRemovedYoungerOnesAndOthersStay) {
    TempDirectory temp;
    // Creation times cannot be set at will, so the test reads them and passes a later "now" to the
    // cleanup instead of waiting.
    std::chrono::system_clock::time_point newest{};
    // The small-letter name shows that the prefix is matched without regard to case; the third
    // lacks the prefix and has to stay at any age.
    for (const char* name : {"TarneskSetup_a", "tarnesksetup_lower", "Other_old"}) {
        Testing::WriteText(temp / name / "payload.bin", "x");
        const auto created = Platform::CreationTime(temp / name);
        ASSERT_TRUE(created);
        // Keeps the latest of the three times, so the ages computed below hold for the youngest
        // folder and the others are at least as old.
        newest = std::max(newest, *created);
    }
    Testing::WriteText(temp / "TarneskSetup_file", "a file, not a folder");

    InstallationFolder::CleanupSetupLeftovers(temp.Path(), newest + std::chrono::minutes(59));
    EXPECT_THAT(FileNames(temp.Path()),
                ElementsAre("Other_old", "TarneskSetup_a", "TarneskSetup_file", "tarnesksetup_lower"));

    // The youngest folder is now exactly one hour old and goes, so the limit itself counts as old
    // enough. The plain file stays despite its matching name.
    InstallationFolder::CleanupSetupLeftovers(temp.Path(), newest + std::chrono::hours(1));
    EXPECT_THAT(FileNames(temp.Path()), ElementsAre("Other_old", "TarneskSetup_file"));

    // A folder that does not exist must be passed over quietly; an exception here would fail the
    // test.
    InstallationFolder::CleanupSetupLeftovers(temp / "missing", newest);
}

}  // namespace
}  // namespace QuendaLauncher
