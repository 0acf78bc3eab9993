/*
 * Checks that the files telling the client which server to use are repaired when wrong and left
 * untouched when right. A call compares what is on disk with what the profile asks for, rewrites
 * the files that differ, and reports the changes as flags. The server list is stored plain or
 * enciphered, and the project INI is edited in place so that its other bytes survive. Tests run in
 * temporary folders, with a manual clock for retry delays and injected faults for busy files. The
 * fixture's helpers fill in the usual arguments, so a test names just what it varies.
 */
#include "QuendaLauncher/Services/GameClient/ServerSelectionService.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/GameClient/ProjectIniServerSection.h"
#include "QuendaLauncher/Utils/TextEncoding.h"
#include "fixtures/ClockDriving.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/MarkedUtf16.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Testing::MarkedUtf16;
using Testing::ReadText;
using Testing::TempDirectory;
using Testing::WriteText;

// The mark is added by hand in front of the encoded bytes.
std::string Utf16Be(std::string_view utf8) {
    return "\xFE\xFF" + EncodeText(FromUtf8(utf8), TextEncoding::Utf16Be);
}

// Addresses are written as port:host. The profile keeps the built-in Id and therefore counts as
// the production profile, for which a route is ignored; a test that needs a route has to change
// the Id.
ServerProfile Profile() {
    ServerProfile profile = ServerProfile::BuiltIn().front();
    profile.GameServerAddress = "29030:game.example.net";
    return profile;
}

// The clock and the mirror flag are declared before the service because members are built in this
// order and the service is given both. The callback reads the flag when it is called, so a test
// can switch it after construction.
class ServerSelectionTest : public testing::Test {
protected:
    TempDirectory temp;
    ManualClock clock;
    bool mirrorActive = false;
    ServerSelectionService service{clock, [this] { return mirrorActive; }};

    fs::path File(std::string_view relative) { return temp / fs::path(relative); }

    // The last argument is left unset, so the choice of origin falls to the mirror callback.
    ServerSelectionRepairResult Ensure(const ServerProfile& profile, bool encrypted = false,
                                       bool forceProjectIni = false,
                                       std::optional<std::string> route = std::nullopt) {
        return service.EnsureServerSelection(temp.Path(), profile, route, encrypted, forceProjectIni,
                                             std::nullopt);
    }

    std::string DecryptedList() {
        std::string plain;
        // ASSERT macros need a function returning void, so this helper uses EXPECT and lets the
        // caller's comparison report the rest.
        EXPECT_TRUE(
            ServerListCipher::TryDecrypt(ReadText(File(ServerSelectionService::ServerListFile)), plain));
        return plain;
    }
};

TEST_F(ServerSelectionTest, WritesTheSelectionFilesByteForByteAndOnlyOnce) {
    ServerProfile profile = Profile();
    profile.AdditionalServers = {{"Second", "29031:second.example.net"}};
    // In the result, the first flag is the current-server file and the third is the project INI;
    // the other two are the server lists. The project INI does not exist yet and is created
    // because the call forces it.
    EXPECT_EQ(Ensure(profile, false, true), (ServerSelectionRepairResult{true, true, true, true}));

    EXPECT_EQ(
        ReadText(File(ServerSelectionService::CurrentServerFile)),
        MarkedUtf16("[Server]\r\nCurrentServer=Tarnesk\r\nCurrentServerAddress=29030:game.example.net\r\n"
                    "CurrentLine=1\r\n"));
    // This list carries ":1" after each address, while the text list below does not. They are
    // compared as whole files so that such small differences, the tabs and the line breaks are
    // pinned down.
    EXPECT_EQ(
        ReadText(File(ServerSelectionService::ServerListFile)),
        MarkedUtf16(
            "Tarnesk\r\nTarnesk\t29030:game.example.net:1\t1\r\nSecond\t29031:second.example.net:1\t1\r\n"));
    EXPECT_EQ(
        ReadText(File(ServerSelectionService::TextServerListFile)),
        MarkedUtf16(
            "Tarnesk\r\nTarnesk\t29030:game.example.net\t1\r\nSecond\t29031:second.example.net\t1\r\n"));
    // The port:host address is split here into separate lines, with the host first.
    EXPECT_EQ(ReadText(File(ServerSelectionService::ProjectIniFile)),
              "[Server]\r\nHost=game.example.net\r\nPort=29030\r\n");

    // Counting everything but reads makes the second call prove that it compares before it writes.
    // It needs the same arguments as the first, or a difference would be expected.
    int writes = 0;
    Platform::ScopedFileFault counter([&](Platform::FileOperation operation, const fs::path&) {
        writes += operation != Platform::FileOperation::Read;
        return 0;
    });
    const auto stamp = fs::last_write_time(File(ServerSelectionService::CurrentServerFile));
    EXPECT_EQ(Ensure(profile, false, true), ServerSelectionRepairResult{});
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(fs::last_write_time(File(ServerSelectionService::CurrentServerFile)), stamp);
    // Just the two lists remain in the folder, so writing them left no temporary files behind.
    EXPECT_EQ(Testing::FileNames(File("userdata/server")),
              (std::vector<std::string>{"e8f24c91.dat", "serverlist.txt"}));
}

TEST_F(ServerSelectionTest, TheEncipheredListHoldsOnlyTheMainServerAndIsReadBack) {
    ServerProfile profile = Profile();
    // With another Id the profile no longer counts as the production one, and the route given
    // below takes effect.
    profile.Id = "partner";
    profile.AdditionalServers = {{"Second", "29031:second.example.net"}};
    EXPECT_TRUE(Ensure(profile, true, false, " 29040:route.example.net ").ServerListChanged);
    EXPECT_EQ(DecryptedList(), MarkedUtf16("Tarnesk\r\nTarnesk\t29040:route.example.net:1\t1\r\n"));
    // The route only changes the enciphered list; the other files name the profile's server.
    EXPECT_NE(
        ReadText(File(ServerSelectionService::CurrentServerFile)).find(MarkedUtf16("29030:game").substr(2)),
        std::string::npos);

    const std::string written = ReadText(File(ServerSelectionService::ServerListFile));
    // The route was first given with blanks around it and now comes without them. The list is
    // unchanged, so the blanks are trimmed before the address is used.
    EXPECT_FALSE(Ensure(profile, true, false, "29040:route.example.net").ServerListChanged);
    EXPECT_EQ(ReadText(File(ServerSelectionService::ServerListFile)), written);

    // Comments and blank lines in the client's copy do not count as a difference.
    WriteText(File(ServerSelectionService::ServerListFile),
              ServerListCipher::Encrypt(
                  MarkedUtf16("# note\r\n\nTarnesk\r\n\nTarnesk\t29040:route.example.net:1\t1\r\n")));
    EXPECT_FALSE(Ensure(profile, true, false, "29040:route.example.net").ServerListChanged);

    // A route that is not an address, and any route for the production profile, are not used.
    EXPECT_TRUE(Ensure(profile, true, false, "route.example.net:29040").ServerListChanged);
    // With host and port swapped the route is rejected and the list falls back to the profile's
    // own address, 29030 instead of 29040. That is why the call reports a change.
    EXPECT_EQ(DecryptedList(), MarkedUtf16("Tarnesk\r\nTarnesk\t29030:game.example.net:1\t1\r\n"));
    // The list already names port 29030. Had the production profile accepted the route, the list
    // would have changed to 29040.
    EXPECT_FALSE(Ensure(Profile(), true, false, "29040:route.example.net").ServerListChanged);
}

TEST_F(ServerSelectionTest, DamagedSelectionFilesAreReplaced) {
    // Each entry breaks a different step: deciphering, the byte-order mark, decoding, the expected
    // content, or the size limit, which the last one exceeds by a single byte. The invalid UTF-8
    // contains the address of a server the profile does offer, so it must be rejected for its
    // encoding and not accepted by a search for the address. Its literal is split in two because
    // the C that follows would otherwise be taken as part of the hex escape.
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"empty", ""},
        {"truncated cipher", ServerListCipher::Encrypt(MarkedUtf16("Tarnesk\r\n")).substr(0, 20)},
        {"cipher without the mark", ServerListCipher::Encrypt("Tarnesk\r\n")},
        {"plain list", MarkedUtf16("Tarnesk\r\n")},
        {"odd UTF-16", "\xFF\xFE\x41"},
        {"invalid UTF-8",
         "\xC3\x28"
         "CurrentServerAddress=29031:second.example.net\xF5"},
        {"huge", std::string(ServerSelectionService::MaxSelectionFileBytes + 1, 'x')},
    };
    ServerProfile profile = Profile();
    profile.AdditionalServers = {{"Second", "29031:second.example.net"}};
    for (const auto& [name, bytes] : damaged) {
        for (std::string_view file :
             {ServerSelectionService::CurrentServerFile, ServerSelectionService::ServerListFile,
              ServerSelectionService::TextServerListFile}) {
            WriteText(File(file), bytes);
        }
        Testing::LogRecorder log(LogLevel::Warning);
        const ServerSelectionRepairResult result = Ensure(profile, true);
        // The third flag stays false: the project INI is neither present nor asked for, so it is
        // not created.
        EXPECT_EQ(result, (ServerSelectionRepairResult{true, true, false, true})) << name;
        EXPECT_EQ(DecryptedList(), MarkedUtf16("Tarnesk\r\nTarnesk\t29030:game.example.net:1\t1\r\n"))
            << name;
        // Just the oversized entry gets here, and it also has to leave a warning that gives size
        // as the reason.
        if (bytes.size() > ServerSelectionService::MaxSelectionFileBytes) {
            EXPECT_FALSE(log.Containing("is larger than").empty()) << name;
        }
    }
}

TEST_F(ServerSelectionTest, LeavesTheChoiceOfAnAdditionalServerAlone) {
    ServerProfile profile = Profile();
    profile.AdditionalServers = {{"Second", "29031:second.example.net"}};
    // The key is in lower case, the address has blanks around it and part of the host is in
    // capitals. The comparison has to overlook all of this, or the player's choice would be reset.
    const std::string chosen = MarkedUtf16(
        "[Server]\r\nCurrentServer=Second\r\n  currentserveraddress= 29031:SECOND.example.net \r\n");
    WriteText(File(ServerSelectionService::CurrentServerFile), chosen);
    // The current-server file is kept as it is, while both lists are missing and get written.
    EXPECT_EQ(Ensure(profile), (ServerSelectionRepairResult{false, true, false, true}));
    EXPECT_EQ(ReadText(File(ServerSelectionService::CurrentServerFile)), chosen);

    // A UTF-8 file naming a server the profile does not offer is brought back.
    WriteText(File(ServerSelectionService::CurrentServerFile),
              "CurrentServerAddress=29099:gone.example.net\n");
    EXPECT_TRUE(Ensure(profile).CurrentServerChanged);
}

TEST_F(ServerSelectionTest, ARepairUsesTheOriginInUseAndNothingWithoutAServer) {
    // The built-in profile is used without the address that Profile() sets, because the switch to
    // the mirror is checked against the built-in addresses.
    ServerProfile production = ServerProfile::BuiltIn().front();
    mirrorActive = true;
    EXPECT_TRUE(Ensure(production).TextServerListChanged);
    // The search text is encoded without a mark, since it is looked for in the middle of the file.
    EXPECT_NE(ReadText(File(ServerSelectionService::TextServerListFile))
                  .find(EncodeText(FromUtf8(ServerProfile::BuiltInGameServers()[1]), TextEncoding::Utf16Le)),
              std::string::npos);
    // An explicit false takes precedence over the callback, which still reports the mirror as
    // active. The files therefore change once more.
    EXPECT_EQ(service.EnsureServerSelection(temp.Path(), production, std::nullopt, false, false, false),
              (ServerSelectionRepairResult{true, true, false, true}));

    TempDirectory empty;
    ServerProfile noTitle = Profile();
    noTitle.ServerListTitle = " ";
    ServerProfile noServer = Profile();
    noServer.GameServerAddress.clear();
    // A title of blanks counts as missing, just like an empty address. Even with the project INI
    // forced, nothing is written, not even a folder.
    for (const ServerProfile& profile : {noTitle, noServer}) {
        EXPECT_EQ(
            service.EnsureServerSelection(empty.Path(), profile, std::nullopt, true, true, std::nullopt),
            ServerSelectionRepairResult{});
    }
    EXPECT_TRUE(Testing::FileNames(empty.Path()).empty());
}

TEST(ProjectIniServerSection, SetsHostAndPortAndKeepsEveryOtherByte) {
    struct Case {
        const char* Name;
        std::string Before;
        std::string After;
    };
    // The Host and Port lines of server sections are removed, whatever their case or spacing, and
    // a new pair goes directly below the first such header; the same keys in [Other] stay. A
    // repeated section loses its keys but keeps its header. Without a section, one line break and
    // a new section are appended, so "A=1" followed by a break ends up with a blank line before
    // the header, while a bare "A=1" does not. Text without any line break gets LF, empty text
    // gets CR LF.
    const std::vector<Case> cases = {
        {"UTF-16 LE, CR LF", MarkedUtf16("[server]\r\nHost=old\r\nPort=1\r\nName=x\r\n"),
         MarkedUtf16("[server]\r\nHost=game.example.net\r\nPort=29030\r\nName=x\r\n")},
        {"UTF-16 BE", Utf16Be("[Server]\r\nport = 1\r\n"),
         Utf16Be("[Server]\r\nHost=game.example.net\r\nPort=29030\r\n")},
        {"UTF-8 mark, LF", "\xEF\xBB\xBF; c\n[Other]\nHost=keep\n [Server] \n  HOST =x\n=odd\nKey=v\n",
         "\xEF\xBB\xBF; c\n[Other]\nHost=keep\n [Server] \nHost=game.example.net\nPort=29030\n=odd\nKey=v\n"},
        {"no section", "A=1\r\n", "A=1\r\n\r\n[Server]\r\nHost=game.example.net\r\nPort=29030\r\n"},
        {"no section, LF", "A=1", "A=1\n[Server]\nHost=game.example.net\nPort=29030\n"},
        {"empty", "", "[Server]\r\nHost=game.example.net\r\nPort=29030\r\n"},
        {"second section dropped, set once", "[Server]\r\nHost=a\r\n[server]\r\nPort=2\r\n",
         "[Server]\r\nHost=game.example.net\r\nPort=29030\r\n[server]\r\n"},
        {"legacy code page bytes kept", "[Server]\r\nName=\xC4\xE3\xBA\xC3\r\nHost=a\r\n",
         "[Server]\r\nHost=game.example.net\r\nPort=29030\r\nName=\xC4\xE3\xBA\xC3\r\n"},
        {"lone CR kept in a line", "[Server]\r\nA=1\rB\r\n",
         "[Server]\r\nHost=game.example.net\r\nPort=29030\r\nA=1\rB\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SetProjectIniServer(c.Before, "29030:game.example.net"), c.After) << c.Name;
    }
}

TEST(ProjectIniServerSection, RefusesAnAddressWithoutPortAndHostAndUndecodableText) {
    // The four addresses lack the host, the port, the colon and everything in turn, and all give
    // the same message.
    for (std::string_view address : {"29030:", ":game.example.net", "game.example.net", ""}) {
        try {
            SetProjectIniServer("", address);
            ADD_FAILURE() << address;
        } catch (const InvalidDataError& failure) {
            EXPECT_STREQ(failure.what(), "The game server address must contain port:host.");
        }
    }
    // The length is passed because of the zero byte. After the mark the bytes form 0xD800, the
    // first half of a surrogate pair without its second half. The next check has one byte after
    // the mark, which is half a UTF-16 unit.
    EXPECT_THROW(SetProjectIniServer(std::string("\xFF\xFE\x00\xD8", 4), "1:h"), InvalidDataError);
    EXPECT_THROW(SetProjectIniServer("\xFF\xFE\x41", "1:h"), InvalidDataError);
}

TEST_F(ServerSelectionTest, ProjectIniIsEditedOnlyWhenPresentOrAskedFor) {
    // This has to come first, while the folder holds no project INI: a plain call must not create
    // one.
    EXPECT_FALSE(Ensure(Profile()).ProjectIniChanged);
    EXPECT_FALSE(fs::exists(File(ServerSelectionService::ProjectIniFile)));

    const std::string before = MarkedUtf16("[server]\r\nHost=old\r\nPort=1\r\nName=x\r\n");
    WriteText(File(ServerSelectionService::ProjectIniFile), before);
    EXPECT_TRUE(Ensure(Profile()).ProjectIniChanged);
    EXPECT_EQ(ReadText(File(ServerSelectionService::ProjectIniFile)),
              MarkedUtf16("[server]\r\nHost=game.example.net\r\nPort=29030\r\nName=x\r\n"));
    // The file now has the right host and port, so a second pass finds nothing to do.
    EXPECT_FALSE(Ensure(Profile()).ProjectIniChanged);

    ServerProfile badAddress = Profile();
    badAddress.GameServerAddress = "29030:";
    WriteText(File(ServerSelectionService::ProjectIniFile), before);
    // The address is refused before the project INI is touched, so its old content is still there
    // afterwards.
    EXPECT_THROW(Ensure(badAddress), InvalidDataError);
    EXPECT_EQ(ReadText(File(ServerSelectionService::ProjectIniFile)), before);

    // Too large to be the client's: refused, and kept as it is.
    const std::string huge = "[Server]\r\n" + std::string(ServerSelectionService::MaxSelectionFileBytes, ';');
    WriteText(File(ServerSelectionService::ProjectIniFile), huge);
    EXPECT_THROW(Ensure(Profile()), InvalidDataError);
    EXPECT_EQ(ReadText(File(ServerSelectionService::ProjectIniFile)), huge);
}

TEST_F(ServerSelectionTest, ReplacesAReadOnlyFileAndRefusesAFolderInTheWay) {
    const fs::path textList = File(ServerSelectionService::TextServerListFile);
    WriteText(textList, "old");
    // No write permission is left for anyone, so the repair has to get past the read-only state.
    // The file that takes its place is writable by its owner again.
    fs::permissions(textList, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_TRUE(Ensure(Profile()).TextServerListChanged);
    EXPECT_NE(fs::status(textList).permissions() & fs::perms::owner_write, fs::perms::none);

    // The call above created this file, and it has to go before a folder can take its name. The
    // inner folder keeps the outer one from being empty, so a plain remove could not clear it
    // away.
    fs::remove(File(ServerSelectionService::CurrentServerFile));
    fs::create_directories(File(ServerSelectionService::CurrentServerFile) / "inner");
    try {
        Ensure(Profile());
        ADD_FAILURE() << "a folder was taken for the file";
    } catch (const IoError& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "Cannot restore server selection because a directory exists where a file is required: '" +
                      File(ServerSelectionService::CurrentServerFile).string() + "'.");
    }
    EXPECT_TRUE(fs::is_directory(File(ServerSelectionService::CurrentServerFile) / "inner"));
}

TEST_F(ServerSelectionTest, WaitsOutAFileThatIsBrieflyInUse) {
    const fs::path textList = File(ServerSelectionService::TextServerListFile);
    // Each case gives the number of moves that fail, the error, and whether the call should
    // succeed. Two busy failures are waited out by the third attempt; three use up the attempts.
    // EACCES counts as final and is not retried.
    for (const auto& [busyMoves, error, succeeds] :
         {std::tuple{2, EBUSY, true}, std::tuple{3, EBUSY, false}, std::tuple{1, EACCES, false}}) {
        WriteText(textList, "old");
        int moves = 0;
        Platform::ScopedFileFault busy([&](Platform::FileOperation operation, const fs::path& path) {
            // The fault is tied to the path of the text list, so the moves of the other files go
            // through and are not counted.
            if (operation == Platform::FileOperation::Move && path == textList) {
                return ++moves <= busyMoves ? error : 0;
            }
            return 0;
        });
        // The service waits on the manual clock between attempts. It has to run on another thread,
        // because this one must move the clock forward or the call would never return.
        auto call = std::async(std::launch::async, [&] { return Ensure(Profile()).TextServerListChanged; });
        if (succeeds) {
            EXPECT_TRUE(Testing::AdvanceUntilDone(clock, call, ServerSelectionService::IoRetryDelay));
            EXPECT_EQ(moves, busyMoves + 1);
            EXPECT_EQ(ReadText(textList), MarkedUtf16("Tarnesk\r\nTarnesk\t29030:game.example.net\t1\r\n"));
        } else {
            EXPECT_ANY_THROW(Testing::AdvanceUntilDone(clock, call, ServerSelectionService::IoRetryDelay));
            // Three attempts for a busy file, a single one for a denied file; in both cases the
            // old text stays in place.
            EXPECT_EQ(moves, error == EBUSY ? 3 : 1);
            EXPECT_EQ(ReadText(textList), "old");
        }
        // Failed attempts must clean up too: whatever the outcome, the folder holds the two lists
        // and nothing else.
        EXPECT_EQ(Testing::FileNames(textList.parent_path()),
                  (std::vector<std::string>{"e8f24c91.dat", "serverlist.txt"}));
    }
}

TEST_F(ServerSelectionTest, RepairsOnlyAFolderThatHoldsAClient) {
    // An empty path and a folder without a client are both passed over without an error, and
    // nothing is created.
    service.RepairServerSelectionIfInstalled({}, Profile());
    service.RepairServerSelectionIfInstalled(temp.Path(), Profile());
    EXPECT_TRUE(Testing::FileNames(temp.Path()).empty());

    // The marker sits in the middle of the program's bytes, so the service has to search for it.
    // Finding it means that this client expects the enciphered list.
    WriteText(temp / "bin32" / "ZorazedIviduz.exe", "MZ..." + std::string(ServerListCipher::Magic) + "...");
    service.RepairServerSelectionIfInstalled(temp.Path(), Profile());
    EXPECT_EQ(DecryptedList(), MarkedUtf16("Tarnesk\r\nTarnesk\t29030:game.example.net:1\t1\r\n"));

    TempDirectory plainClient;
    // An empty settings file is enough for the folder to count as a client. With no program there
    // to hold the marker, the list is written plain.
    WriteText(plainClient / "userdata" / "SystemSettings.ini", "");
    service.RepairServerSelectionIfInstalled(plainClient.Path(), Profile());
    EXPECT_EQ(ReadText(plainClient / "userdata" / "server" / "e8f24c91.dat"),
              MarkedUtf16("Tarnesk\r\nTarnesk\t29030:game.example.net:1\t1\r\n"));
}

}  // namespace
}  // namespace QuendaLauncher
