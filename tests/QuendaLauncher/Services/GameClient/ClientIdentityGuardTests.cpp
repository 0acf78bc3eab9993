/*
 * Checks that an installed client belongs to the active server profile, using real files in
 * temporary folders. The manifest tests write game.manifest and compare the status, the reason
 * text and the parsed manifest that come back. Another test builds a release manifest in memory
 * beside local files and compares the list of key files that need repair. The rest cover which
 * update servers a profile may use, which files select a server, how the game address is resolved
 * and how settings are normalized. Most expectations are tied to the first built-in profile, so a
 * change to that profile shows up here.
 */
#include "QuendaLauncher/Services/GameClient/ClientIdentityGuard.h"

#include <gtest/gtest.h>

#include "QuendaLauncher/Models/PckContainerEntry.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Status = ClientManifestIdentityStatus;
using Testing::TempDirectory;
using Testing::WriteText;

// The tests expect this first entry to have the id "tarnesk", the display name "Tarnesk" and at
// least two patch servers.
const ServerProfile& Production() {
    return ServerProfile::BuiltIn().front();
}

// serverId, executable and buildId go into the JSON as given, so the caller supplies the quotes.
// Manifest("null") therefore yields a JSON null, while "\"tarnesk\"" yields a string. The defaults
// describe a complete manifest, which lets a case spoil a single field.
std::string Manifest(std::string_view serverId, int version = 125,
                     std::string_view executable = "\"ZorazedIviduz.exe\"",
                     std::string_view buildId = "\"b-125\"", int totalFiles = 10, int totalSize = 1000) {
    return "{\"serverId\":" + std::string(serverId) + ",\"version\":" + std::to_string(version) +
           ",\"buildId\":" + std::string(buildId) +
           ",\"installedAt\":\"2026-01-01T00:00:00Z\",\"totalFiles\":" + std::to_string(totalFiles) +
           ",\"totalSize\":" + std::to_string(totalSize) + ",\"gameExecutable\":" + std::string(executable) +
           "}";
}

TEST(ClientIdentityGuard, BindsTheInstalledClientToTheActiveProfile) {
    struct Case {
        const char* Name;
        // Without a value no file is written at all, which differs from a file that holds the JSON
        // literal null.
        std::optional<std::string> Content;
        // The version the service reports, where 0 means it is not known. Local version 125 is
        // refused against 124 but accepted against 0, so the comparison has to be skipped for 0.
        int ExpectedVersion;
        Status Expected;
        std::string Reason;
    };
    // The reasons are compared word for word. In the "other executable" row the four backslashes
    // of the source are two in the JSON and one after parsing, so the reason shows
    // bin32\Other.exe. A leading slash on the executable is ignored, but the server id is compared
    // with its case: "Tarnesk" does not match "tarnesk".
    const std::vector<Case> cases = {
        {"missing", std::nullopt, 125, Status::Invalid, "game.manifest is missing"},
        {"legacy", Manifest("null"), 125, Status::NeedsProfileBinding,
         "legacy manifest has no server identity"},
        {"bound", Manifest("\"tarnesk\""), 125, Status::Valid, "manifest is bound to Tarnesk"},
        {"service unknown", Manifest("\"tarnesk\""), 0, Status::Valid, "manifest is bound to Tarnesk"},
        {"service older", Manifest("\"tarnesk\""), 124, Status::Invalid,
         "local version 125 is newer than Tarnesk version 124"},
        {"leading slash", Manifest("\"tarnesk\"", 125, "\"/ZorazedIviduz.exe\""), 125, Status::Valid,
         "manifest is bound to Tarnesk"},
        {"no executable", Manifest("\"tarnesk\"", 125, "null"), 125, Status::Invalid,
         "game executable '<empty>' does not match 'ZorazedIviduz.exe'"},
        {"other executable", Manifest("\"tarnesk\"", 125, "\"bin32\\\\Other.exe\""), 125, Status::Invalid,
         "game executable 'bin32\\Other.exe' does not match 'ZorazedIviduz.exe'"},
        {"server case", Manifest("\"Tarnesk\""), 125, Status::Invalid,
         "manifest server 'Tarnesk' does not match 'tarnesk'"},
        {"no version", Manifest("\"tarnesk\"", 0), 125, Status::Invalid,
         "game.manifest has no valid version"},
        {"literal null", "null", 125, Status::Invalid, "game.manifest has no valid version"},
        {"no build", Manifest("\"tarnesk\"", 125, "\"ZorazedIviduz.exe\"", "\" \""), 125, Status::Invalid,
         "game.manifest has incomplete build metadata"},
        {"no size", Manifest("\"tarnesk\"", 125, "\"ZorazedIviduz.exe\"", "\"b\"", 10, 0), 125,
         Status::Invalid, "game.manifest has incomplete build metadata"},
    };
    for (const Case& c : cases) {
        TempDirectory temp;
        if (c.Content) {
            WriteText(temp / "game.manifest", *c.Content);
        }
        const ClientManifestIdentityResult result =
            ClientIdentityGuard::CheckClientIdentity(temp.Path(), Production(), c.ExpectedVersion);
        EXPECT_EQ(result.Status, c.Expected) << c.Name;
        EXPECT_EQ(result.Reason, c.Reason) << c.Name;
        // An invalid result still carries the manifest if one was parsed. It is absent only for
        // the missing file and for the literal null.
        EXPECT_EQ(result.Manifest.has_value(), c.Content && *c.Content != "null") << c.Name;
    }
}

TEST(ClientIdentityGuard, AnUnreadableManifestIsInvalidAndNeverFails) {
    // A cut-off object, bytes that are no JSON text, and a file of blanks one byte over the size
    // limit. They must all come back as a result, not as an exception.
    for (const std::string& content : {std::string("{\"version\":"), std::string("\xFF\xFE{", 3),
                                       std::string(ClientIdentityGuard::MaxManifestBytes + 1, ' ')}) {
        TempDirectory temp;
        WriteText(temp / "game.manifest", content);
        const ClientManifestIdentityResult result =
            ClientIdentityGuard::CheckClientIdentity(temp.Path(), Production(), 1);
        EXPECT_EQ(result.Status, Status::Invalid);
        EXPECT_EQ(result.Manifest, std::nullopt);
        // Only the prefix is fixed, because the rest of the reason depends on what went wrong.
        EXPECT_TRUE(result.Reason.starts_with("game.manifest cannot be read: ")) << result.Reason;
    }
    TempDirectory temp;
    // A folder with the manifest's name counts as missing, not as unreadable.
    fs::create_directory(temp / "game.manifest");
    EXPECT_EQ(ClientIdentityGuard::CheckClientIdentity(temp.Path(), Production(), 1).Reason,
              "game.manifest is missing");
}

TEST(ClientIdentityGuard, CollectsMissingOrWrongSizedKeyFilesThenEmptyKeyArchives) {
    TempDirectory temp;
    ChunkManifest release;
    // The size is what the release claims and local is what lies on disk, so the two can disagree.
    // Without local the file is missing.
    const auto file = [&](std::string path, std::int64_t size, std::optional<std::string> local) {
        FileEntry entry;
        entry.path = path;
        entry.size = size;
        // Deriving the hash from the path lets the loop below check that each reported file
        // carries the hash of its own entry.
        entry.hash = "hash-of-" + path;
        release.files->push_back(entry);
        if (local) {
            // relative_path() drops a leading slash. Joining "/data/gshop.data" directly would
            // replace the temporary folder with an absolute path.
            WriteText(temp / fs::path(path).relative_path(), *local);
        }
    };
    const auto archive = [&](std::string path, std::optional<std::string> local) {
        PckContainerEntry entry;
        entry.path = path;
        // No local archive has 99 bytes, yet configs.pck with its one byte is not reported.
        // Archives are judged only by being missing or empty.
        entry.archiveSize = 99;
        entry.archiveHash = "hash-of-" + path;
        release.pckContainers->push_back(entry);
        if (local) {
            WriteText(temp / path, *local);
        }
    };
    // Archives are added before files but expected after them, so the order of the result can't
    // come from the order here. other.pck is missing and still not reported, because it is no key
    // archive.
    archive("gfx.pck", std::nullopt);
    archive("configs.pck", "x");
    archive("models.pck", "");
    archive("other.pck", std::nullopt);
    // domain.data has the right 3 bytes and passes although its hash is made up, so only sizes are
    // compared. gshop.data has 4 bytes instead of 3, and the bin32 executable 3 instead of 4.
    // readme.txt is missing but is no key file.
    file("data/domain.data", 3, "abc");
    file("/data/gshop.data", 3, "abcd");
    file("ridazarskill.dll", 2, std::nullopt);
    file("readme.txt", 5, std::nullopt);
    file("ZorazedIviduz.exe", 4, "four");
    file("bin32/ZorazedIviduz.exe", 4, "fiv");

    // The lookup ignores case, the kind of slash and a leading slash, yet must find the bin32
    // entry and not the executable of the same name in the root.
    const FileEntry* executable =
        ClientIdentityGuard::FindManifestFile(release, "\\BIN32\\zorazedividuz.exe");
    ASSERT_NE(executable, nullptr);
    EXPECT_EQ(Json::Text(executable->path), "bin32/ZorazedIviduz.exe");
    EXPECT_EQ(ClientIdentityGuard::FindManifestFile(release, "nothing.exe"), nullptr);

    std::vector<std::string> paths;
    for (const FileHashInfo& info :
         ClientIdentityGuard::CollectKeyFileMismatches(temp.Path(), release, executable)) {
        paths.push_back(info.Path);
        EXPECT_EQ(info.Hash, "hash-of-" + info.Path);
    }
    const std::vector<std::string> expected = {"/data/gshop.data", "ridazarskill.dll",
                                               "bin32/ZorazedIviduz.exe", "gfx.pck", "models.pck"};
    EXPECT_EQ(paths, expected);
}

TEST(ClientIdentityGuard, AllowsOnlyTheProfilesUpdateServers) {
    ServerProfile developer;
    developer.Id = "dev";
    developer.IsDev = true;
    // Copied from the developer profile, so IsDev stays true and the list of patch servers is the
    // only setting changed.
    ServerProfile custom = developer;
    custom.PatchServers = {"https://updates.example.net/_game/"};
    struct Case {
        const ServerProfile& Profile;
        std::string Url;
        bool Allowed;
    };
    const std::string primary = Production().PatchServers.at(0);
    // Blanks around the address and slashes at its end are ignored, but a further path segment
    // such as "/x" is not. A developer profile without servers accepts any well-formed address,
    // even ftp, while one that lists servers is held to its list. Scheme and host are compared
    // without case.
    const std::vector<Case> cases = {
        {Production(), primary, true},
        {Production(), primary + "/ ", true},
        {Production(), " " + primary + "//", true},
        {Production(), Production().PatchServers.at(1), true},
        {Production(), "https://elsewhere.example.net/_game", false},
        {Production(), primary + "/x", false},
        {Production(), "", false},
        {Production(), "  ", false},
        {developer, "https://anything.example.net/path", true},
        {developer, "ftp://files.example.net/", true},
        {developer, "not a url", false},
        {custom, "HTTPS://UPDATES.example.net/_game", true},
        {custom, "https://anything.example.net/path", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClientIdentityGuard::IsAllowedGameUpdateServer(c.Profile, c.Url), c.Allowed)
            << c.Profile.Id << " " << c.Url;
    }
}

TEST(ClientIdentityGuard, KnowsTheSelectionFilesAndTheGameServerAddress) {
    // Case, the kind of slash and a leading slash make no difference to the match.
    for (std::string_view path : {"userdata/currentserver.ini", "\\USERDATA\\server\\E8F24C91.dat",
                                  "/userdata/server/serverlist.txt"}) {
        EXPECT_TRUE(ClientIdentityGuard::IsServerSelectionFile(path)) << path;
    }
    // The folder userdata/server is not itself a selection file, and currentserver.ini counts only
    // inside userdata.
    for (std::string_view path : {"userdata/project.ini", "userdata/server", "currentserver.ini", ""}) {
        EXPECT_FALSE(ClientIdentityGuard::IsServerSelectionFile(path)) << path;
    }

    const auto builtIn = ServerProfile::BuiltInGameServers();
    // The flag chooses between the two built-in addresses, but only for the production id. Another
    // id gets the first address even with the flag set, and an address of the profile's own wins
    // over both.
    EXPECT_EQ(ClientIdentityGuard::ResolveGameServerAddress(Production(), false), builtIn[0]);
    EXPECT_EQ(ClientIdentityGuard::ResolveGameServerAddress(Production(), true), builtIn[1]);
    ServerProfile other = Production();
    other.Id = "other";
    EXPECT_EQ(ClientIdentityGuard::ResolveGameServerAddress(other, true), builtIn[0]);
    ServerProfile ownServer = Production();
    ownServer.GameServerAddress = "29031:own.example.net";
    EXPECT_EQ(ClientIdentityGuard::ResolveGameServerAddress(ownServer, true), "29031:own.example.net");
}

TEST(ClientIdentityGuard, NormalizesTheProductionSettings) {
    SettingsModel settings;
    settings.gameClientArchitecture = "x64";
    settings.enableP2P = true;
    // The return value says whether anything was changed. The second call below finds the settings
    // already normal and returns false.
    EXPECT_TRUE(ClientIdentityGuard::NormalizeSettings(settings, Production()));
    EXPECT_EQ(Json::Text(settings.gameClientArchitecture), "x32");
    EXPECT_FALSE(settings.enableP2P);
    EXPECT_FALSE(ClientIdentityGuard::NormalizeSettings(settings, Production()));
}

}  // namespace
}  // namespace QuendaLauncher
