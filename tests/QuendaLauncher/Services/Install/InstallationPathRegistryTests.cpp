/*
 * Checks what is remembered about the game and launcher folders, and which folder wins when the
 * sources disagree. The sources are the launcher's own key, the uninstall entry and an older
 * launcher's settings.json. Each test plants files and registry values through the fixture, then
 * asks the static lookups, which consult both the hive and the disk. An installed launcher accepts
 * a game folder inside its own root, while one without the marker searches the older installation.
 * The last tests cover the text form of values and a hive that cannot be read.
 */
#include "QuendaLauncher/Services/Install/InstallationPathRegistry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Utils/Registry.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {
namespace fs = std::filesystem;
using Registry = InstallationPathRegistry;
using Testing::TempDirectory;
using Testing::WriteText;

// A user whose registry hive and folders live in a temporary folder.
class InstallationPathRegistryTest : public testing::Test {
protected:
    // In these tests the presence of this program file makes a folder count as the client's.
    void Client(const fs::path& folder) { WriteText(folder / "ZorazedIviduz.exe", "client"); }
    // The empty marker makes a launcher folder count as installed, which limits the game lookup to
    // that launcher's root.
    void Installed(const fs::path& launcher) { WriteText(launcher / ".installed", ""); }
    // Writes straight to the hive, past the normalising and the blank check of
    // SetGameInstallLocation, so a test can plant a value as it stands. It also reaches the
    // uninstall key.
    void Remember(std::string_view key, std::string_view name, const fs::path& value) {
        RegistryStore(RegistryHive::CurrentUser).Write(key, name, value.string());
    }

    // Must be declared before user, whose initialiser uses it. Members are destroyed in reverse,
    // so the redirection ends before the folder goes.
    TempDirectory disk;
    Platform::ScopedKnownFolderRoot user{disk / "user"};
};

TEST_F(InstallationPathRegistryTest, GameFolderRoundTripsInItsNormalisedForm) {
    const fs::path launcher = disk / "Tarnesk" / "launcher";
    Installed(launcher);
    Client(disk / "Tarnesk" / "ridazar");
    // The client is already on the disk inside the root, but an installed launcher does not search
    // for it: with nothing remembered there is no answer.
    EXPECT_EQ(Registry::GetGameInstallLocation(launcher), std::nullopt);

    // The client's own folder is remembered, not the "ridazar" below it the player picked.
    Registry::SetGameInstallLocation((disk / "Tarnesk" / "ridazar" / "ridazar/").string());
    // The path handed in ended in ridazar/ridazar/. The trailing slash and the last folder are
    // gone, because the folder above is the one that holds the client.
    EXPECT_EQ(Registry::ReadValue(Registry::KeyPath, "GameInstallLocation"),
              (disk / "Tarnesk" / "ridazar").string());
    EXPECT_EQ(Registry::GetGameInstallLocation(launcher), (disk / "Tarnesk" / "ridazar").string());

    // Blank folders are not written over what is remembered.
    Registry::SetGameInstallLocation("  ");
    EXPECT_EQ(Registry::GetGameInstallLocation(launcher), (disk / "Tarnesk" / "ridazar").string());
}

TEST_F(InstallationPathRegistryTest, InstalledLauncherTrustsOnlyAFolderInsideItsRoot) {
    const fs::path launcher = disk / "Tarnesk" / "launcher";
    Installed(launcher);
    Client(disk / "Elsewhere");
    // Both sources name a folder that exists and holds a client, so its place outside disk/Tarnesk
    // is what rules it out.
    Remember(Registry::KeyPath, "GameInstallLocation", disk / "Elsewhere");
    Remember(Registry::UninstallKeyPath, "InstallLocation", disk / "Elsewhere");
    EXPECT_EQ(Registry::GetGameInstallLocation(launcher), std::nullopt);

    // Inside the root, but gone from the disk.
    Remember(Registry::KeyPath, "GameInstallLocation", disk / "Tarnesk" / "ridazar");
    EXPECT_EQ(Registry::GetGameInstallLocation(launcher), std::nullopt);
}

TEST_F(InstallationPathRegistryTest, LauncherNotInstalledFindsTheOlderInstallation) {
    // This folder gets no .installed marker, which is what opens the search through the uninstall
    // entry.
    const fs::path program = disk / "portable";
    const fs::path old = disk / "OldLauncher";
    fs::create_directories(program);
    EXPECT_EQ(Registry::GetGameInstallLocation(program), std::nullopt);  // nothing registered

    Remember(Registry::UninstallKeyPath, "InstallLocation", old);
    fs::create_directories(old);
    // The registered folder now exists but holds no client, so it does not count.
    EXPECT_EQ(Registry::GetGameInstallLocation(program), std::nullopt);

    Client(old);  // the launcher folder itself held the client
    EXPECT_EQ(Registry::GetGameInstallLocation(program), old.string());

    Client(old / "tarnesk");  // the profile's folder comes first
    EXPECT_EQ(Registry::GetGameInstallLocation(program), (old / "tarnesk").string());

    // The older launcher's settings come first of all, when their folder exists.
    WriteText(old / "settings.json", R"({"installPath": ")" + (disk / "Games" / "ridazar").string() + "\"}");
    // The settings name Games/ridazar, but Games does not exist yet, so the search falls through
    // to the profile's folder.
    EXPECT_EQ(Registry::GetGameInstallLocation(program), (old / "tarnesk").string());
    Client(disk / "Games");
    // The client was put in Games, not in Games/ridazar, so the settings' path is normalised in
    // the same way as a remembered one.
    EXPECT_EQ(Registry::GetGameInstallLocation(program), (disk / "Games").string());
}

TEST_F(InstallationPathRegistryTest, LauncherLocationSkipsClientFoldersAndGivesTheRoot) {
    EXPECT_EQ(Registry::GetLauncherInstallLocation(), std::nullopt);
    EXPECT_EQ(Registry::GetRegisteredInstallationRoot(), std::nullopt);

    Client(disk / "Client");
    Registry::SetLauncherInstallLocation((disk / "Client").string());
    Remember(Registry::UninstallKeyPath, "InstallLocation", disk / "Gone" / "Tarnesk" / "launcher");
    // The remembered folder holds the client: the uninstall entry's folder, though gone, is taken.
    EXPECT_EQ(Registry::GetLauncherInstallLocation(), (disk / "Gone" / "Tarnesk" / "launcher").string());
    // The root is the folder above launcher when that folder is named Tarnesk. It is worked out
    // although nothing of it is on the disk.
    EXPECT_EQ(Registry::GetRegisteredInstallationRoot(), (disk / "Gone" / "Tarnesk").string());

    struct Case {
        std::string launcher;
        std::optional<std::string> root;
    };
    // The names are compared without regard to case and a trailing slash is ignored, so
    // A/tarnesk/LAUNCHER/ gives A/tarnesk. A folder that is itself named Tarnesk is its own root.
    // The uninstall entry planted above still names a valid root, so the two cases without one
    // also show that the remembered folder is not passed over in its favour.
    for (const auto& [launcher, root] : std::vector<Case>{
             {"A/tarnesk/LAUNCHER/", "A/tarnesk"},
             {"A/Tarnesk", "A/Tarnesk"},
             {"A/launcher", std::nullopt},
             {"A/Other", std::nullopt},
         }) {
        Registry::SetLauncherInstallLocation((disk / launcher).string());
        EXPECT_EQ(Registry::GetRegisteredInstallationRoot(),
                  root ? std::optional((disk / *root).string()) : std::nullopt)
            << launcher;
    }
}

TEST_F(InstallationPathRegistryTest, RememberGameInstallLocationBeforeUninstall) {
    const fs::path launcher = disk / "Tarnesk" / "launcher";
    // Reads the stored value itself, because GetGameInstallLocation would also judge the folder
    // and could hide what was written.
    const auto remembered = [] { return Registry::ReadValue(Registry::KeyPath, "GameInstallLocation"); };
    fs::create_directories(launcher);
    Registry::RememberGameInstallLocation(launcher);
    // A launcher folder without client or settings leaves the value unwritten.
    EXPECT_EQ(remembered(), std::nullopt);

    Client(launcher);
    Registry::RememberGameInstallLocation(launcher);
    EXPECT_EQ(remembered(), launcher.string());

    Client(launcher / "tarnesk");
    Registry::RememberGameInstallLocation(launcher);
    // The profile's folder below the launcher replaces the launcher folder remembered a step
    // earlier, although both hold a client.
    EXPECT_EQ(remembered(), (launcher / "tarnesk").string());

    // The settings' game folder wins, even before it exists.
    WriteText(launcher / "settings.json", R"({"installPath": ")" + (disk / "Games").string() + "\"}");
    Registry::RememberGameInstallLocation(launcher);
    EXPECT_EQ(remembered(), (disk / "Games").string());
}

TEST_F(InstallationPathRegistryTest, ReadInstallPathSettingTakesOnlyAStringOfAnObject) {
    const fs::path file = disk / "settings.json";
    EXPECT_EQ(Registry::ReadInstallPathSetting(file), std::nullopt);
    struct Case {
        std::string content;
        std::optional<std::string> installPath;
    };
    // An empty string is still a string and comes back as one, so callers must tell it from none.
    // A null, a number, a missing key, an array and text that does not parse all read as none,
    // without an exception.
    for (const auto& [content, installPath] : std::vector<Case>{
             {R"({"installPath": "/games/ridazar", "other": 1})", "/games/ridazar"},
             {R"({"installPath": ""})", ""},
             {R"({"installPath": null})", std::nullopt},
             {R"({"installPath": 5})", std::nullopt},
             {R"({"other": "x"})", std::nullopt},
             {R"(["installPath"])", std::nullopt},
             {"{", std::nullopt},
             {"", std::nullopt},
         }) {
        WriteText(file, content);
        EXPECT_EQ(Registry::ReadInstallPathSetting(file), installPath) << content;
    }
    fs::remove(file);
    fs::create_directories(file);  // a folder where the file should be
    EXPECT_EQ(Registry::ReadInstallPathSetting(file), std::nullopt);
}

TEST_F(InstallationPathRegistryTest, ValuesReadInTheirTextForm) {
    RegistryStore(RegistryHive::CurrentUser).Write(Registry::KeyPath, "Build", std::uint32_t{42});
    // 1 << 40 is 1099511627776, which needs more than 32 bits, so a value cut to a DWord would
    // show up in the text.
    RegistryStore(RegistryHive::CurrentUser).Write(Registry::KeyPath, "Stamp", std::uint64_t{1} << 40);
    EXPECT_EQ(Registry::ReadValue(Registry::KeyPath, "Build"), "42");
    EXPECT_EQ(Registry::ReadValue(Registry::KeyPath, "Stamp"), "1099511627776");
    // WriteValue takes no key; the value lands under KeyPath, as the next read shows.
    Registry::WriteValue("Text", "a value");
    EXPECT_EQ(Registry::ReadValue(Registry::KeyPath, "Text"), "a value");
}

TEST_F(InstallationPathRegistryTest, RegistryFailuresReadAsNoneAndWritesAreIgnored) {
    Registry::SetLauncherInstallLocation((disk / "Tarnesk" / "launcher").string());
    {
        // Fails every file operation until the end of this block, so both the read and the write
        // below meet EACCES.
        Platform::ScopedFileFault denied([](Platform::FileOperation, const fs::path&) { return EACCES; });
        EXPECT_EQ(Registry::GetLauncherInstallLocation(), std::nullopt);
        EXPECT_NO_THROW(Registry::SetLauncherInstallLocation((disk / "Other").string()));
    }
    // With the fault gone the first folder is still there: the failed write neither stored Other
    // nor harmed the hive.
    EXPECT_EQ(Registry::GetLauncherInstallLocation(), (disk / "Tarnesk" / "launcher").string());

    // A damaged hive is set aside and reads as empty; the next write starts it anew.
    WriteText(RegistryStore(RegistryHive::CurrentUser).FilePath(), "{\"SOFTWARE");
    // The text written above breaks off inside a string, so it cannot be parsed.
    EXPECT_EQ(Registry::GetLauncherInstallLocation(), std::nullopt);
    Registry::SetLauncherInstallLocation((disk / "Tarnesk" / "launcher").string());
    EXPECT_EQ(Registry::GetLauncherInstallLocation(), (disk / "Tarnesk" / "launcher").string());
}

}  // namespace
}  // namespace QuendaLauncher
