/*
 * Checks where a launcher's user data lives, how older data is copied there from the program
 * folder, and how the installation id is kept. A program folder is turned into a key, and the key
 * names the data folder. Initialize copies what the data folder lacks and writes a marker once
 * everything is copied; while the marker exists, later starts do not copy again. The id is read
 * from a file under its root, or made and stored there. Injected file faults show which failures
 * stop the start and which are put up with.
 */
#include "QuendaLauncher/Utils/LauncherUserData.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/LauncherInstallId.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Testing::ReadText;
using Testing::TempDirectory;
using Testing::WriteText;

TEST(LauncherUserDataPaths, OneFolderGivesOneKeyHoweverItIsWritten) {
    const std::string key = LauncherUserDataPaths::GetDirectoryKey("/opt/Tarnesk");
    // The key is the SHA-256 of the tidied path in upper case. For example,
    // "/opt/./Games/../Tarnesk" becomes "/opt/Tarnesk" and then "/OPT/TARNESK"; a slash at the end
    // and the "\\?\" prefix are dropped as well.
    EXPECT_EQ(key, Sha256Hex("/OPT/TARNESK"));
    for (const char* spelling :
         {"/opt/Tarnesk/", "/OPT/tarnesk", "\\\\?\\/opt/Tarnesk", "/opt/./Games/../Tarnesk"}) {
        EXPECT_EQ(LauncherUserDataPaths::GetDirectoryKey(spelling), key) << spelling;
    }
    EXPECT_NE(LauncherUserDataPaths::GetDirectoryKey("/opt/Tarnesk2"), key);
    // Letters beyond ASCII are upper-cased too.
    EXPECT_EQ(LauncherUserDataPaths::GetDirectoryKey("/игры/тарнеск"), Sha256Hex("/ИГРЫ/ТАРНЕСК"));

    // Spaces alone count as blank, and the exception has to name the parameter at fault.
    for (const char* blank : {"", "   "}) {
        try {
            LauncherUserDataPaths::GetDirectoryKey(blank);
            ADD_FAILURE() << "blank folder accepted";
        } catch (const ArgumentError& failure) {
            EXPECT_EQ(failure.Parameter(), "directory");
        }
    }
}

TEST(LauncherUserDataPaths, RootLiesUnderLocalApplicationData) {
    TempDirectory home;
    {
        // Points the known folders at the temporary folder, so the result does not depend on the
        // user running the test.
        Platform::ScopedKnownFolderRoot root(home.Path());
        EXPECT_EQ(LauncherUserDataPaths::GetRoot("/opt/Tarnesk"),
                  home / "local" / "Tarnesk" / "installations" /
                      LauncherUserDataPaths::GetDirectoryKey("/opt/Tarnesk"));
        EXPECT_EQ(LauncherUserDataPaths::GetLogsDirectory("/opt/Tarnesk"),
                  LauncherUserDataPaths::GetRoot("/opt/Tarnesk") / "logs");
    }
    // An empty root stands for a system without such a folder. GetRoot must then fail instead of
    // returning a path without a base.
    Platform::ScopedKnownFolderRoot none(fs::path{});
    try {
        LauncherUserDataPaths::GetRoot("/opt/Tarnesk");
        ADD_FAILURE() << "no local application data folder, yet a root";
    } catch (const IoError& failure) {
        EXPECT_STREQ(failure.what(), "The current user's local application data directory is unavailable.");
    }
}

// The program and data folders lie side by side in one temporary folder, and neither exists until
// a test or Initialize makes it.
class LegacyCopyTest : public ::testing::Test {
protected:
    TempDirectory work;
    fs::path program = work / "program";
    fs::path data = work / "data";
};

TEST_F(LegacyCopyTest, CopiesOnceAndNeverOverwrites) {
    WriteText(program / "settings.json", "old settings");
    WriteText(program / "launcher.json", "old profiles");
    WriteText(program / ".cache" / "device.json", "device");
    WriteText(program / "logs" / "old" / "TarneskLauncher.log", "old log");
    // Already there before the copy, so the older file of the same name in the program folder must
    // not replace it.
    WriteText(data / "launcher.json", "newer profiles");

    LauncherUserData::Initialize(program, data);

    EXPECT_EQ(ReadText(data / "settings.json"), "old settings");
    EXPECT_EQ(ReadText(data / "launcher.json"), "newer profiles");
    EXPECT_EQ(ReadText(data / ".cache" / "device.json"), "device");
    EXPECT_EQ(ReadText(data / "logs" / "old" / "TarneskLauncher.log"), "old log");
    EXPECT_EQ(ReadText(data / ".legacy-state-migrated"), "1");
    EXPECT_EQ(ReadText(program / "settings.json"), "old settings") << "the program folder is never changed";
    // Looks through all levels, because files are also copied into subfolders.
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
        EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
    }

    // Taking a copied file away while the marker stays shows that the marker decides, not the
    // absence of a file. Otherwise something the user deleted would come back.
    fs::remove(data / "settings.json");
    LauncherUserData::Initialize(program, data);
    EXPECT_FALSE(fs::exists(data / "settings.json")) << "the copy runs once per data folder";
}

TEST_F(LegacyCopyTest, TheDataFolderAndWhatIsCopiedIntoItAreTheUsersAlone) {
    WriteText(program / "accounts.json", "[]");
    WriteText(program / "logs" / "old" / "TarneskLauncher.log", "old log");
    fs::create_directories(data);
    // Set explicitly, so that Initialize has to tighten a folder that already exists and not just
    // create new ones with the right mode.
    fs::permissions(data, fs::perms(0755));  // as an older build made it
    LauncherUserData::Initialize(program, data);

    // The empty name stands for the data folder itself. The .cache folder is expected although the
    // program folder has none.
    for (const char* folder : {"", ".cache", "logs", "logs/old"}) {
        EXPECT_EQ(Testing::PermissionBits(data / folder), 0700u) << folder;
    }
    for (const char* file : {"accounts.json", "logs/old/TarneskLauncher.log", ".legacy-state-migrated"}) {
        EXPECT_EQ(Testing::PermissionBits(data / file), 0600u) << file;
    }
    // The mask picks the read bits of group and others; they are still set, so only the copy was
    // narrowed.
    EXPECT_EQ(Testing::PermissionBits(program / "accounts.json") & 0044u, 0044u)
        << "the program folder is left as it is";
}

TEST_F(LegacyCopyTest, AFolderWhereADataFileBelongsStopsStartWithItsReason) {
    // A folder takes the name that the copied file needs.
    fs::create_directories(data / "launcher.json");
    WriteText(program / "launcher.json", "profiles");
    try {
        LauncherUserData::Initialize(program, data);
        ADD_FAILURE() << "a folder in place of launcher.json was accepted";
    } catch (const IoError& failure) {
        EXPECT_EQ(
            std::string(failure.what()),
            "Launcher data could not be prepared in '" + data.string() +
                "'. Your previous settings and accounts have been preserved. Check access to this folder and "
                "restart the launcher.");
        // The outer exception tells the user what to do, and the inner one holds the cause. It is
        // kept as an exception pointer, so it has to be thrown again to be looked at.
        try {
            std::rethrow_exception(failure.Inner());
        } catch (const IoError& inner) {
            EXPECT_EQ(std::string(inner.what()), "A regular launcher data file is required at '" +
                                                     (data / "launcher.json").string() + "'.");
        }
    }
    // Without the marker the next start tries the copy again.
    EXPECT_FALSE(fs::exists(data / ".legacy-state-migrated"));
    EXPECT_EQ(ReadText(program / "launcher.json"), "profiles");
}

TEST_F(LegacyCopyTest, LinksAreNeverFollowed) {
    WriteText(work / "secret", "not launcher data");
    fs::create_directories(program);
    // The link leads out of the program folder. Following it would put a foreign file among the
    // launcher's data, so Initialize raises an error and does not just skip it.
    fs::create_symlink(work / "secret", program / "settings.json");
    EXPECT_THROW(LauncherUserData::Initialize(program, data), IoError);
    EXPECT_FALSE(fs::exists(data / "settings.json"));
}

TEST_F(LegacyCopyTest, AnUnreadableLegacyFileIsLeftInPlaceAndTriedAgain) {
    WriteText(program / "settings.json", "settings");
    WriteText(program / "accounts.json", "accounts");
    {
        // Fails the copy of one file only; accounts.json has to get through in the same run.
        Platform::ScopedFileFault unreadable([&](Platform::FileOperation operation, const fs::path& path) {
            return operation == Platform::FileOperation::Copy && path == program / "settings.json" ? EIO : 0;
        });
        // Must not throw: a file that cannot be read does not keep the launcher from starting.
        LauncherUserData::Initialize(program, data);
    }
    EXPECT_FALSE(fs::exists(data / "settings.json"));
    EXPECT_EQ(ReadText(data / "accounts.json"), "accounts");
    // The marker is held back as long as a file is outstanding, and this is what lets the second
    // run fetch it.
    EXPECT_FALSE(fs::exists(data / ".legacy-state-migrated"));
    EXPECT_EQ(ReadText(program / "settings.json"), "settings");

    LauncherUserData::Initialize(program, data);
    EXPECT_EQ(ReadText(data / "settings.json"), "settings");
    EXPECT_EQ(ReadText(data / ".legacy-state-migrated"), "1");
}

TEST_F(LegacyCopyTest, AMarkerWhoseWriteFailsIsNotLeftBehind) {
    WriteText(program / "settings.json", "settings");
    const fs::path marker = data / ".legacy-state-migrated";
    // The marker can fail while being written or while being moved into place, and neither may
    // leave a marker or a temporary file.
    for (const auto step : {Platform::FileOperation::Write, Platform::FileOperation::Move}) {
        SCOPED_TRACE(static_cast<int>(step));
        {
            Platform::ScopedFileFault full([&](Platform::FileOperation operation, const fs::path& path) {
                // Matches by prefix, so a temporary file named after the marker is hit as well,
                // while the writes of other files go through.
                return operation == step && path.filename().string().starts_with(marker.filename().string())
                           ? ENOSPC
                           : 0;
            });
            EXPECT_THROW(LauncherUserData::Initialize(program, data), IoError);
        }
        EXPECT_FALSE(fs::exists(marker)) << "a failed marker would stop the copy for good";
        for (const auto& entry : fs::directory_iterator(data)) {
            EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
        }
    }
    // The failed runs had already got as far as copying this file. It is removed so that its
    // return proves a new copy.
    fs::remove(data / "settings.json");
    LauncherUserData::Initialize(program, data);
    EXPECT_EQ(ReadText(data / "settings.json"), "settings") << "the copy ran again at the next start";
    EXPECT_EQ(ReadText(marker), "1");
}

TEST_F(LegacyCopyTest, DeniedDataFolderIsReportedAsPreparationFailure) {
    WriteText(program / "settings.json", "settings");
    // Refuses every creation, so the missing data folder cannot be made and Initialize fails
    // before it can copy anything.
    Platform::ScopedFileFault denied([](Platform::FileOperation operation, const fs::path&) {
        return operation == Platform::FileOperation::Create ? EACCES : 0;
    });
    try {
        LauncherUserData::Initialize(program, data);
        ADD_FAILURE() << "denied folder accepted";
    } catch (const IoError& failure) {
        EXPECT_TRUE(std::string(failure.what()).starts_with("Launcher data could not be prepared in '"));
        EXPECT_TRUE(failure.Inner() != nullptr);
    }
    EXPECT_EQ(ReadText(program / "settings.json"), "settings");
}

// The id lies in a subfolder of the root. ReadOrCreate is given the root, while ReadOrCreateStored
// is given the subfolder itself.
class InstallIdTest : public ::testing::Test {
protected:
    TempDirectory root;
    fs::path file = root / "analytics" / "installation-id";

    // Finds damaged id files that were moved out of the way, by their prefix. The subfolder must
    // exist, or the directory iterator throws.
    std::vector<fs::path> SetAsideFiles() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(root / "analytics")) {
            if (entry.path().filename().string().starts_with("installation-id.damaged-")) {
                found.push_back(entry.path());
            }
        }
        return found;
    }
};

TEST_F(InstallIdTest, CreatedOnceThenStable) {
    const std::string id = LauncherInstallId::ReadOrCreate(root.Path());
    // 32 digits and 4 hyphens.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(ReadText(file), id);
    EXPECT_EQ(LauncherInstallId::ReadOrCreate(root.Path()), id);
}

TEST_F(InstallIdTest, AcceptsEveryStandardFormAndReturnsTheLowerCaseForm) {
    // Upper case, braces, and plain digits with a line break at the end are all readable. The id
    // is returned in one form, but the file is not rewritten to match.
    for (const char* stored :
         {"3F2504E0-4F89-11D3-9A0C-0305E82C3301", "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}",
          "3F2504E04F8911D39A0C0305E82C3301\r\n"}) {
        WriteText(file, stored);
        EXPECT_EQ(LauncherInstallId::ReadOrCreate(root.Path()), "3f2504e0-4f89-11d3-9a0c-0305e82c3301")
            << stored;
        EXPECT_EQ(ReadText(file), stored) << "a readable id file is left as it is";
    }
}

TEST_F(InstallIdTest, ADamagedFileIsSetAsideAndReplaced) {
    // An all-zero GUID can be parsed but is no use as an id, so it counts as damaged, as do text
    // that is no GUID, a run of 65 characters and an empty file.
    for (const std::string& damaged : {std::string("00000000-0000-0000-0000-000000000000"),
                                       std::string("garbage"), std::string(65, '1'), std::string()}) {
        // Clears the files set aside in the round before, so that exactly one is expected each
        // time.
        fs::remove_all(root / "analytics");
        WriteText(file, damaged);
        const std::string id = LauncherInstallId::ReadOrCreate(root.Path());
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(LauncherInstallId::ReadOrCreate(root.Path()), id) << "the new id is stored";
        const auto aside = SetAsideFiles();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(ReadText(aside.front()), damaged) << "the damaged file is kept";
    }
}

TEST_F(InstallIdTest, AFileThatCannotBeReadThisTimeKeepsItsId) {
    const std::string id = LauncherInstallId::ReadOrCreate(root.Path());
    {
        // Running out of file handles says nothing about the content, so the file must not be
        // treated as damaged.
        Platform::ScopedFileFault unreadable([&](Platform::FileOperation operation, const fs::path& path) {
            return operation == Platform::FileOperation::Read && path == file ? EMFILE : 0;
        });
        // The caller still gets a usable id, but it must not be stored, since that would overwrite
        // the one that cannot be read at the moment.
        const std::string unsaved = LauncherInstallId::ReadOrCreate(root.Path());
        EXPECT_EQ(unsaved.size(), 36u);
        EXPECT_NE(unsaved, id);
        EXPECT_EQ(LauncherInstallId::ReadOrCreateStored(root / "analytics"), std::nullopt)
            << "only the stored id is given where one is asked for";
    }
    EXPECT_EQ(LauncherInstallId::ReadOrCreateStored(root / "analytics"), id);
    EXPECT_EQ(ReadText(file), id);
    EXPECT_TRUE(SetAsideFiles().empty());
    EXPECT_EQ(LauncherInstallId::ReadOrCreate(root.Path()), id);
}

TEST_F(InstallIdTest, AnIdThatCannotBeStoredIsStillGiven) {
    Platform::ScopedFileFault full([](Platform::FileOperation operation, const fs::path&) {
        return operation == Platform::FileOperation::Create ? ENOSPC : 0;
    });
    const std::string first = LauncherInstallId::ReadOrCreate(root.Path());
    EXPECT_EQ(first.size(), 36u);
    EXPECT_FALSE(fs::exists(file));
    // As nothing could be stored, each call makes a new id; callers cannot count on a stable one
    // while the disk is full.
    EXPECT_NE(LauncherInstallId::ReadOrCreate(root.Path()), first);
}

}  // namespace
}  // namespace QuendaLauncher
