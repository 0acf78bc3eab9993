/*
 * Pins down what an error report text looks like after private parts are replaced. Each test
 * builds an ErrorReportRedactor from a set of known folders and compares whole output strings, so
 * the text around a replacement is checked too. Known folders turn into tags such as <game>, while
 * other people's home folders, URLs and passwords are found by their form. The last test covers
 * the length limit, which counts UTF-16 units.
 */
#include "QuendaLauncher/Services/Telemetry/ErrorReportRedaction.h"

#include <gtest/gtest.h>

#include <string>

#include "QuendaLauncher/Base/Text.h"

namespace QuendaLauncher {
namespace {

struct RedactCase {
    const char* Text;
    const char* Expected;
};

// The limit of 1024 is far above the length of the rows, so cutting plays no part in these
// comparisons.
void ExpectRedacted(const ErrorReportRedactor& redactor, std::initializer_list<RedactCase> cases) {
    for (const auto& row : cases) {
        EXPECT_EQ(redactor.Redact(row.Text, 1024), row.Expected) << row.Text;
    }
}

// A quoted password is hidden up to its closing quote, spaces included. With nothing directly
// after pwd: the stars are still inserted and the next word stays.
TEST(ErrorReportRedaction, APasswordOfTheClientsCommandLineIsHidden) {
    const ErrorReportRedactor redactor(RedactedFolders{});
    ExpectRedacted(redactor, {
                                 {"Client command: game:cpw user:ann pwd:hunter2 q7tarnesk4launch",
                                  "Client command: game:cpw user:ann pwd:*** q7tarnesk4launch"},
                                 {"q7tarnesk4launch user:\"ann\" pwd:\"two words\" role:2",
                                  "q7tarnesk4launch user:\"ann\" pwd:*** role:2"},
                                 {"the pwd: prefix", "the pwd:*** prefix"},
                             });
}

TEST(ErrorReportRedaction, WindowsFoldersUserNamesAndAddresses) {
    // The folders are nested, and the deepest match must win: a path under Temp becomes <temp>,
    // not <localappdata>\Temp or a <profile> path. Game ends in a backslash here, yet the
    // separator stays in the output, as in <game>\ridazar\models.pck.
    const ErrorReportRedactor redactor(RedactedFolders{
        .Game = R"(D:\Games\Tarnesk\)",
        .Launcher = R"(C:\Users\Ann\AppData\Local\Programs\Tarnesk)",
        .Temp = R"(C:\Users\Ann\AppData\Local\Temp)",
        .LocalAppData = R"(C:\Users\Ann\AppData\Local)",
        .Profile = R"(C:\Users\Ann)",
    });
    ExpectRedacted(
        redactor,
        {
            {R"(Could not open C:\Users\Ann\Desktop\a.txt)", R"(Could not open <profile>\Desktop\a.txt)"},
            {R"(c:\users\ann\desktop)", R"(<profile>\desktop)"},
            {R"(d:\games\tarnesk\ridazar\models.pck)", R"(<game>\ridazar\models.pck)"},
            {R"(C:\Users\Ann\AppData\Local\Temp\x.tmp)", R"(<temp>\x.tmp)"},
            {R"(C:\Users\Ann\AppData\Local\Programs\Tarnesk\tarnesk.exe)", R"(<launcher>\tarnesk.exe)"},
            {R"(C:\Users\Ann\AppData\Local\Tarnesk\logs)", R"(<localappdata>\Tarnesk\logs)"},
            {R"(Copy to C:\Users\Bob\Documents\x failed)", R"(Copy to C:\Users\[user]\Documents\x failed)"},
            {R"("e:\USERS\bob.smith";next)", R"("e:\USERS\[user]";next)"},
            {R"(C:\Users\ )", R"(C:\Users\ )"},
            {"GET https://cdn.tarnesk.com/files/a.pck?token=abc&sig=1 failed", "GET <http-url> failed"},
            {"'HTTP://Mirror.example/x' and <https://a/b>", "'<http-url>' and <<http-url>>"},
            {"https:// alone", "https:// alone"},
            {"", ""},
        });
}

TEST(ErrorReportRedaction, UnixHomesAndShortFolders) {
    // Game and Launcher are bare roots that would match almost any path if they were accepted.
    const ErrorReportRedactor redactor(RedactedFolders{
        .Game = "C:\\",
        .Launcher = "/",
        .Temp = "/tmp",
        .LocalAppData = "/home/ann/.local/share/",
        .Profile = "/home/ann",
    });
    // Unknown homes become [path] up to a space, comma, semicolon or quote. Without a drive, case
    // matters, so /HOME/bob stays; with one, z:\HOME\ANN still matches the profile. The rest of a
    // path keeps its own slash style, and home must be a complete folder name, so homestead is
    // left alone.
    ExpectRedacted(redactor,
                   {
                       {"/home/ann/.local/share/Tarnesk/log.txt", "<localappdata>/Tarnesk/log.txt"},
                       {"/home/ann/game/a.pck", "<profile>/game/a.pck"},
                       {"open /home/bob/x y", "open [path] y"},
                       {"/root/secret;rest", "[path];rest"},
                       {"/Users/ann/Library, then", "[path], then"},
                       {"/HOME/bob/x", "/HOME/bob/x"},
                       {"/tmp/tarnesk-1/a", "<temp>/tarnesk-1/a"},
                       // A drive root or the file system's root is never a known folder.
                       {R"(C:\Windows\System32)", R"(C:\Windows\System32)"},
                       // The game client under a runner names the same folders with a drive.
                       {R"(Z:\home\ann\.local\share\Tarnesk\log.txt)", R"(<localappdata>\Tarnesk\log.txt)"},
                       {R"(open z:\HOME\ANN\game\a.pck now)", R"(open <profile>\game\a.pck now)"},
                       {R"(Z:/home/ann/game/a.pck)", "<profile>/game/a.pck"},
                       {R"(Z:\tmp\tarnesk-1\a)", R"(<temp>\tarnesk-1\a)"},
                       {R"(open Z:\home\bob\x y)", "open [path] y"},
                       {R"('Z:\root\secret';rest)", "'[path]';rest"},
                       {R"(Z:\home\)", R"(Z:\home\)"},
                       {R"(Z:\homestead\x)", R"(Z:\homestead\x)"},
                   });
}

// Here /root is a known folder, so it must become <profile> before the general rule can turn it
// into [path]. The longer game folder still wins over it.
TEST(ErrorReportRedaction, TheRootUsersFoldersUnderARunner) {
    const ErrorReportRedactor redactor(RedactedFolders{.Game = "/root/games/client", .Profile = "/root"});
    ExpectRedacted(redactor, {
                                 {R"(Z:\root\games\client\data\a.pck)", R"(<game>\data\a.pck)"},
                                 {R"(Z:\root\.cache\x)", R"(<profile>\.cache\x)"},
                                 {"/root/games/client/b", "<game>/b"},
                                 {"C:/root/x", "<profile>/x"},
                             });
}

TEST(ErrorReportRedaction, CutsToTheFieldLengthWithoutSplittingCharacters) {
    const ErrorReportRedactor redactor(RedactedFolders{});
    EXPECT_EQ(redactor.Redact(std::string(5000, 'x'), 1024), std::string(1024, 'x'));
    std::string accents;
    // Each é is one UTF-16 unit but two bytes in UTF-8, so a limit counted in bytes would keep
    // half as many.
    for (int i = 0; i < 2000; ++i) {
        accents += "é";
    }
    EXPECT_EQ(Utf16Length(redactor.Redact(accents, 1024)), 1024u);
    // Each emoji is two UTF-16 units; the one that would straddle the limit stays out.
    EXPECT_EQ(CutToUtf16Length("a😀😀", 4), "a😀");
    // One, two and two units make exactly five, so a limit equal to the length cuts nothing.
    EXPECT_EQ(CutToUtf16Length("a😀😀", 5), "a😀😀");
}

}  // namespace
}  // namespace QuendaLauncher
