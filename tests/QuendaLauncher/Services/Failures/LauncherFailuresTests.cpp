/*
 * Checks how a launcher exception becomes what the player and the logs see: a failure kind, an
 * error code such as SH-UPD-STATE, description and stack lines, and the dialog text. Most inputs
 * are exception pointers built in place by small helpers that wrap a cause in outer errors, so
 * nesting depth and error codes are set exactly; the stack test alone really throws. The tests
 * follow one failure outwards, from its kind through the tags and item of a LauncherFailure to the
 * words shown. They share no fixture, but the interface language is common to the process, so the
 * translation test switches it back to English.
 */
#include "QuendaLauncher/Services/Failures/LauncherFailures.h"

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Localization/L.h"
#include "QuendaLauncher/Services/Pck/PckLibraryFailures.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace QuendaLauncher {
namespace {
namespace Pck = Quenda::Data::Pck;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

// Windows reports virus findings as I/O errors; nothing on this platform raises them.
class VirusFoundError : public IoError {
public:
    using IoError::IoError;
    // The code is all that sets this class apart from a plain IoError raised without a system
    // error, so the "virus" row passes on this value and not on the type or the message.
    std::uint32_t HResult() const override { return 0x800700E1u; }
};

// Named like an archive failure, and yet none: a name decides nothing.
class PckFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Sends an archive library error through TranslatePckError first, so the rows classify the
// launcher's form of it. systemError is an errno value, and 0 means that the library had none to
// report. It can outweigh the archive kind: Io with ENOSPC ends as DISK, while Io with EINVAL
// stays PCK.
std::exception_ptr Library(Pck::PckErrorKind kind, const char* message, int systemError = 0) {
    return TranslatePckError(Pck::PckError(kind, message, nullptr, systemError));
}

// Builds the failure and wraps it without a throw. Failure must be the exact class, since
// make_exception_ptr copies the object by its static type. A bare {} cannot be deduced through
// Args, so callers spell out empty arguments such as std::vector<std::string>{}.
template <typename Failure, typename... Args>
std::exception_ptr Make(Args&&... args) {
    return std::make_exception_ptr(Failure(std::forward<Args>(args)...));
}

struct ClassifyCase {
    const char* Name;
    // Returns the failure instead of throwing it, which lets a row also supply a null pointer or a
    // thrown value that is no std::exception, such as the int 42.
    std::function<std::exception_ptr()> Raise;
    const char* Kind;
};

// Each row pairs one failure with the kind it must give. Neighbouring rows often differ in a
// single detail to show what decides: EINVAL gives UNKNOWN with the message "Read failed", but
// NETWORK once the text says that no data was received, in whatever letter case. ENOENT gives
// MISSING both on a NotFoundError and on a plain IoError.
TEST(LauncherFailures, ClassifiesEveryFailureKind) {
    const ClassifyCase cases[] = {
        {"disk full", [] { return Make<IoError>("write", nullptr, ENOSPC); }, "DISK"},
        {"quota", [] { return Make<IoError>("write", nullptr, EDQUOT); }, "DISK"},
        {"sharing violation", [] { return Make<IoError>("open", nullptr, EBUSY); }, "LOCKED"},
        {"lock violation", [] { return Make<IoError>("lock", nullptr, EWOULDBLOCK); }, "LOCKED"},
        {"denied", [] { return Make<AccessDeniedError>("denied", EACCES); }, "ACCESS"},
        {"denied as I/O", [] { return Make<IoError>("denied", nullptr, EPERM); }, "ACCESS"},
        {"virus", [] { return Make<VirusFoundError>("blocked"); }, "ANTIVIRUS"},
        {"not found", [] { return Make<NotFoundError>("gone", nullptr, ENOENT, "a.pck"); }, "MISSING"},
        {"not found without code", [] { return Make<NotFoundError>("gone"); }, "MISSING"},
        {"plain I/O with file-not-found code", [] { return Make<IoError>("gone", nullptr, ENOENT); },
         "MISSING"},
        {"path not found", [] { return Make<IoError>("gone", nullptr, ENOTDIR); }, "MISSING"},
        {"no data received", [] { return Make<IoError>("Read failed: no DATA Received", nullptr, EINVAL); },
         "NETWORK"},
        {"other I/O", [] { return Make<IoError>("Read failed", nullptr, EINVAL); }, "UNKNOWN"},
        {"HTTP status", [] { return Make<HttpError>("Service unavailable", 503); }, "NETWORK"},
        {"connection", [] { return Make<NetworkError>("reset"); }, "NETWORK"},
        {"socket", [] { return Make<SocketError>("refused", SocketErrorCodes::ConnectionRefused); },
         "NETWORK"},
        {"time-out", [] { return Make<TimeoutError>("The operation has timed out."); }, "NETWORK"},
        {"cancellation", [] { return Make<CancelledError>(); }, "CANCELLED"},
        {"cancellation by a time limit",
         [] { return Make<CancelledError>("The request was canceled", Make<TimeoutError>("timed out")); },
         "NETWORK"},
        {"invalid data", [] { return Make<InvalidDataError>("bad header"); }, "DAMAGED"},
        {"damaged data", [] { return Make<DamagedDataError>("hash mismatch"); }, "DAMAGED"},
        {"archive format", [] { return Library(Pck::PckErrorKind::InvalidData, "bad trailer"); }, "PCK"},
        {"archive entry missing", [] { return Library(Pck::PckErrorKind::FileNotFound, "no entry"); }, "PCK"},
        {"archive I/O without a known code", [] { return Library(Pck::PckErrorKind::Io, "write", EINVAL); },
         "PCK"},
        {"archive I/O with a known code", [] { return Library(Pck::PckErrorKind::Io, "write", ENOSPC); },
         "DISK"},
        {"archive cancellation", [] { return Library(Pck::PckErrorKind::Cancelled, "stop"); }, "CANCELLED"},
        {"archive that no entry of can be read",
         [] { return Make<PckContainerUnreadableError>("a.pck", 3, 3, ""); }, "PCK"},
        {"archive failure under a launcher one",
         [] { return Make<InvalidOperationError>("save", Library(Pck::PckErrorKind::Overflow, "big")); },
         "PCK"},
        {"a name alone", [] { return Make<PckFormatError>("bad trailer"); }, "UNKNOWN"},
        {"foreign", [] { return Make<std::runtime_error>("boom"); }, "UNKNOWN"},
        {"not an exception", [] { return std::make_exception_ptr(42); }, "UNKNOWN"},
        {"none", [] { return std::exception_ptr(); }, "UNKNOWN"},
        {"root cause decides",
         [] {
             // Both levels are recognisable here: an HttpError alone is NETWORK and ENOSPC alone
             // is DISK. The inner one must win, because it is why the upload failed.
             return Make<HttpError>("upload", 0, std::vector<std::string>{},
                                    Make<IoError>("w", nullptr, ENOSPC));
         },
         "DISK"},
        {"unrecognised cause leaves the outer kind",
         [] {
             // The inner logic_error has no kind of its own, so the search falls back to the
             // HttpError around it instead of ending at UNKNOWN.
             return Make<HttpError>("upload", 500, std::vector<std::string>{}, Make<std::logic_error>("x"));
         },
         "NETWORK"},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(LauncherFailures::ClassifyKind(row.Raise()), row.Kind) << row.Name;
    }
    // The cancellation itself says it was a time-out, without looking further.
    const CancelledError timedOut("The request was canceled", Make<TimeoutError>("timed out"));
    EXPECT_EQ(LauncherFailures::ClassifyException(timedOut), "NETWORK");
    EXPECT_EQ(LauncherFailures::ClassifyException(CancelledError()), "CANCELLED");
    // A single exception without a known kind gives nullopt, not "UNKNOWN"; ClassifyKind is the
    // one that puts "UNKNOWN" in place of a missing answer.
    EXPECT_EQ(LauncherFailures::ClassifyException(std::runtime_error("x")), std::nullopt);
}

// Wraps innermost in the given number of LauncherErrors, from the inside out. The numbering runs
// the other way, so the outermost is "level 1": with wrappers = 3, the first pass adds "level 3"
// and the last "level 1". The result has wrappers + 1 levels, and zero wrappers return innermost
// unchanged.
std::exception_ptr Nest(std::exception_ptr innermost, int wrappers) {
    for (int i = 0; i < wrappers; ++i) {
        innermost = Make<LauncherError>("level " + std::to_string(wrappers - i), innermost);
    }
    return innermost;
}

TEST(LauncherFailures, ChainWalksEightLevelsAndThreeExtraAggregateMembers) {
    const auto disk = Make<IoError>("disk full", nullptr, ENOSPC);
    // Seven wrappers put the disk error on level 8, the last one that is read.
    EXPECT_EQ(LauncherFailures::ClassifyKind(Nest(disk, 7)), "DISK");
    // The 10th level is never reached.
    EXPECT_EQ(LauncherFailures::ClassifyKind(Nest(disk, 9)), "UNKNOWN");
    // 21 exceptions are nested here, and the chain still stops at 8.
    EXPECT_EQ(LauncherFailures::Chain(ExceptionObject(Nest(disk, 20))).size(), 8u);

    std::vector<std::exception_ptr> members;
    // Five members are one more than the chain takes, so the cut shows up in the result.
    for (int i = 1; i <= 5; ++i) {
        members.push_back(Make<LauncherError>("member " + std::to_string(i)));
    }
    // Kept in a named variable because the loop below reads the members through plain pointers,
    // which are good only while the aggregate lives.
    const auto aggregate = Make<AggregateError>(members);
    std::vector<std::string> messages;
    for (const std::exception* member : LauncherFailures::Chain(ExceptionObject(aggregate))) {
        messages.emplace_back(member->what());
    }
    // The aggregate comes first, then the three extra members 2 to 4, and member 1 last. Member 5
    // is dropped. Code that reads the chain from its end therefore meets member 1 before the
    // extras.
    EXPECT_THAT(messages,
                ElementsAre("One or more errors occurred.", "member 2", "member 3", "member 4", "member 1"));
    EXPECT_THAT(LauncherFailures::Chain(nullptr), IsEmpty());
}

// Three cases: tags on an inner exception, tags on both levels together with an item from the
// caller, and a blank item tag with no kind tag at all.
TEST(LauncherFailures, FromTakesTagsOutermostFirstAndKeepsTheCallersItem) {
    LauncherError inner("installed files differ");
    // The tags go on before make_exception_ptr below copies the object into the outer error.
    inner.SetData("sh.kind", "STATE");
    inner.SetData("sh.item", "data/models.pck");
    const auto network =
        Make<HttpError>("Not found", 404, std::vector<std::string>{}, std::make_exception_ptr(inner));

    const auto failure = LauncherFailure::From(network);
    // The outer HttpError has no tags, so the inner STATE tag is used, and it beats the NETWORK
    // that a 404 would classify as. Detail still comes from the outermost message.
    EXPECT_EQ(failure.Kind, "STATE");
    EXPECT_EQ(failure.Item, "data/models.pck");
    EXPECT_EQ(failure.Detail, "Not found");
    EXPECT_EQ(failure.FormatCode("UPD"), "SH-UPD-STATE");

    HttpError outer("prepare timed out", 0, {}, std::make_exception_ptr(inner));
    // Now both levels carry sh.kind, NETWORK outside and STATE inside, and the outer one must win.
    outer.SetData("sh.kind", "NETWORK");
    outer.SetData("sh.item", "");
    const auto tagged = LauncherFailure::From(std::make_exception_ptr(outer), "ridazar.pck", "custom");
    EXPECT_EQ(tagged.Kind, "NETWORK");
    // The caller's item stands, although the inner exception still names data/models.pck. The
    // caller's detail likewise replaces the exception's message.
    EXPECT_EQ(tagged.Item, "ridazar.pck");
    EXPECT_EQ(tagged.Detail, "custom");

    LauncherError blankItem("disk", Make<IoError>("w", nullptr, ENOSPC));
    blankItem.SetData("sh.item", "");
    const auto untagged = LauncherFailure::From(std::make_exception_ptr(blankItem));
    // With no sh.kind tag anywhere, the kind comes from classification, which finds ENOSPC in the
    // cause.
    EXPECT_EQ(untagged.Kind, "DISK");
    // An empty tag counts as no item, so Item is nullopt rather than an empty string.
    EXPECT_EQ(untagged.Item, std::nullopt);
    EXPECT_EQ(untagged.FormatCode("INS"), "SH-INS-DISK");
    EXPECT_EQ(untagged.ToString(),
              "LauncherFailure { Kind = DISK, Item = , Detail = disk, Exception = "
              "QuendaLauncher::LauncherError: disk }");
}

TEST(LauncherFailures, EqualFailuresShareTheExceptionObject) {
    const auto exception = Make<IoError>("w", nullptr, ENOSPC);
    EXPECT_EQ(LauncherFailure::From(exception), LauncherFailure::From(exception));
    // Same type, message and code, yet a different object. Equality of exception pointers is
    // identity, so two separate failures with equal contents stay unequal.
    EXPECT_NE(LauncherFailure::From(exception), LauncherFailure::From(Make<IoError>("w", nullptr, ENOSPC)));
    EXPECT_NE(LauncherFailure::From(exception), LauncherFailure::From(exception, "a.pck"));
}

// Each exception in the chain gives one line, outermost first: type, hr, then the HTTP status or
// socket error where there is one, then the message.
TEST(LauncherFailures, DescribeChainNamesSocketErrors) {
    const SocketError refused("No connection could be made because the target machine actively refused it.",
                              SocketErrorCodes::ConnectionRefused);
    EXPECT_THAT(
        LauncherFailures::DescribeChain(&refused),
        ElementsAre("QuendaLauncher::SocketError hr=0x80004005 socket=ConnectionRefused: No connection "
                    "could be made because the target machine actively refused it."));
    // Covers two fallbacks: an empty message prints as "(no message)", and a socket code without a
    // known name prints as its number, 12345.
    const HttpError http("", 502, {}, Make<SocketError>("odd", 12345));
    EXPECT_THAT(LauncherFailures::DescribeChain(&http),
                ElementsAre(StartsWith("QuendaLauncher::HttpError hr=0x80131620 status=502: (no message)"),
                            "QuendaLauncher::SocketError hr=0x80004005 socket=12345: odd"));
    const HttpRequestError request("The connection attempt timed out.", HttpRequestErrorKind::Connection,
                                   SocketErrorCodes::TimedOut);
    EXPECT_THAT(
        LauncherFailures::DescribeChain(&request),
        ElementsAre("QuendaLauncher::HttpRequestError hr=0x80004005 socket=TimedOut: The connection attempt "
                    "timed out."));
    EXPECT_THAT(LauncherFailures::DescribeChain(nullptr), IsEmpty());
}

// Throws for real, from a function of its own, because an exception that was never thrown has no
// stack to list.
[[noreturn]] void FailDeepInside() {
    throw IoError("disk full", nullptr, ENOSPC);
}

TEST(LauncherFailures, StackLinesStartWithTheInnermostRaisedFailure) {
    const std::runtime_error neverThrown("no stack");
    EXPECT_THAT(LauncherFailures::StackLines(&neverThrown, 25), IsEmpty());

    std::exception_ptr caught;
    try {
        try {
            FailDeepInside();
        } catch (...) {
            // Passes the caught IoError on as the cause, so the outer failure carries both, each
            // thrown at a different place.
            throw InvalidOperationError("update failed", std::current_exception());
        }
    } catch (...) {
        // Keeps the exception alive after the handler ends; the StackLines calls below still read
        // it.
        caught = std::current_exception();
    }
    const auto lines = LauncherFailures::StackLines(ExceptionObject(caught), 80);
    ASSERT_FALSE(lines.empty());
    // The headers use the bare class name, without the namespace that DescribeChain prints.
    EXPECT_EQ(lines.front(), "--- IoError");
    EXPECT_THAT(lines, testing::Contains("--- InvalidOperationError"));
    EXPECT_THAT(lines, testing::Contains(testing::HasSubstr("at ")));
    // Each entry must be a single line, or the line limit would not bound the length of the
    // output.
    EXPECT_THAT(lines, testing::Each(testing::Not(testing::HasSubstr("\n"))));

    // The limit counts header lines too, and cutting takes lines off the end, so the innermost
    // failure is the part that survives.
    const auto cut = LauncherFailures::StackLines(ExceptionObject(caught), 3);
    EXPECT_EQ(cut.size(), 3u);
    EXPECT_EQ(cut.front(), "--- IoError");
}

// The second argument is the caption of the button to press and is placed into most of the texts.
// PCK and STATE name CHECK FILES whatever caption is passed. Kinds without a text of their own get
// the general sentence: CANCELLED, an empty kind, and "network", since the match is
// case-sensitive.
TEST(LauncherFailures, UserMessagesByKind) {
    const std::pair<const char*, const char*> cases[] = {
        {"NETWORK",
         "The launcher could not download update files. Check your internet connection, VPN or firewall, "
         "then "
         "click UPDATE GAME again."},
        {"LOCKED",
         "A game file is in use by another program. Close the game (zorazedividuz.exe in Task Manager) and "
         "click "
         "UPDATE GAME again."},
        {"DAMAGED", "A downloaded file arrived damaged. Click UPDATE GAME again to download it once more."},
        {"ACCESS",
         "Windows did not allow the launcher to change the game folder. Run the latest installer from "
         "https://tarnesk.com/ and keep the folder it suggests."},
        {"DISK",
         "There is not enough free space on the game drive. Free some space and click UPDATE GAME again."},
        {"PCK", "A game archive could not be updated. Click CHECK FILES to repair the game."},
        {"STATE", "The installed game files do not match this update. Click CHECK FILES to repair the game."},
        {"MISSING",
         "A game file was removed or blocked while updating, usually by antivirus. Check its quarantine, "
         "restore "
         "the file, add the game folder to exclusions, then click UPDATE GAME again."},
        {"ANTIVIRUS",
         "A game file was removed or blocked while updating, usually by antivirus. Check its quarantine, "
         "restore "
         "the file, add the game folder to exclusions, then click UPDATE GAME again."},
        {"UNKNOWN", "Something went wrong. Click UPDATE GAME to try again."},
        {"CANCELLED", "Something went wrong. Click UPDATE GAME to try again."},
        {"network", "Something went wrong. Click UPDATE GAME to try again."},
        {"", "Something went wrong. Click UPDATE GAME to try again."},
    };
    for (const auto& [kind, text] : cases) {
        EXPECT_EQ(LauncherFailures::UserMessage(kind, "UPDATE GAME"), text) << kind;
    }
}

TEST(LauncherFailures, DialogTextNamesTheFileAndClaimsAReportOnlyWhenOneWasSent) {
    // An item of blanks only counts as none, so the File line is left out together with its empty
    // line.
    EXPECT_EQ(LauncherFailures::FormatUserMessage("SH-INS-DISK", "DISK", "Retry", "  ", false),
              "There is not enough free space on the game drive. Free some space and click Retry again.\n\n"
              "Error code: SH-INS-DISK");
    EXPECT_EQ(LauncherFailures::FormatUserMessage("SH-INS-DISK", "DISK", "Retry", "a.pck", true),
              "There is not enough free space on the game drive. Free some space and click Retry again.\n\n"
              "File: a.pck\n\nError code: SH-INS-DISK\nA report was sent to Tarnesk automatically.");
}

TEST(LauncherFailures, DialogTextIsTranslated) {
    // The language is set for the whole process, not per call, so the text is built between the
    // two Initialize calls and compared only after English is back. Tests that run later expect
    // English texts.
    L::Initialize("ru");
    const std::string text =
        LauncherFailures::FormatUserMessage("SH-VER-LOCKED", "LOCKED", "CHECK FILES", "ridazar.pck", true);
    L::Initialize("en");
    // The sentences and labels are translated, while the button caption, the file name and the
    // error code appear exactly as passed in.
    EXPECT_EQ(
        text,
        "Файл игры используется другой программой. Закройте игру (zorazedividuz.exe в диспетчере задач) и "
        "снова нажмите CHECK FILES.\n\nФайл: ridazar.pck\n\nКод ошибки: SH-VER-LOCKED\n"
        "Отчёт автоматически отправлен в Tarnesk.");
}

}  // namespace
}  // namespace QuendaLauncher
