/*
 * Turns an exception and its causes into a failure kind, a record of the failure and a localized
 * message for the player. Chain flattens the exception into a list, outermost first: tags are read
 * from its front, while classification and stack traces start at its back, nearest the root cause.
 * LauncherFailure::From joins the two, with a tagged kind winning over a classified one.
 * UserMessage maps the kind to advice, and FormatUserMessage adds the file and the error code. The
 * list holds plain pointers, so the exception must outlive it.
 */
#include "QuendaLauncher/Services/Failures/LauncherFailures.h"

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/ServiceSite.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Localization/L.h"

#include <cstdint>

namespace QuendaLauncher {
namespace {

// HRESULT_FROM_WIN32 of the Windows errors classification compares.
constexpr std::uint32_t HrVirusInfected = 0x800700E1u;
constexpr std::uint32_t HrVirusDeleted = 0x800700E2u;
constexpr std::uint32_t HrHandleDiskFull = 0x80070027u;
// The low 16 bits hold the Windows error number under the 0x8007 prefix, so 0x80070070 is error
// 0x70, or 112.
constexpr std::uint32_t HrDiskFull = 0x80070070u;
constexpr std::uint32_t HrSharingViolation = 0x80070020u;
constexpr std::uint32_t HrLockViolation = 0x80070021u;
constexpr std::uint32_t HrAccessDenied = 0x80070005u;
constexpr std::uint32_t HrFileNotFound = 0x80070002u;
constexpr std::uint32_t HrPathNotFound = 0x80070003u;

// The first non-empty value of a data key along the chain, outermost first.
std::optional<std::string> FirstTag(const std::vector<const std::exception*>& chain, std::string_view key) {
    for (const std::exception* member : chain) {
        if (const auto* launcher = dynamic_cast<const LauncherError*>(member)) {
            const auto found = launcher->Data().find(std::string(key));
            // An empty tag counts as absent, so a wrapper with a blank value does not hide a
            // filled one deeper in the chain.
            if (found != launcher->Data().end() && !found->second.empty()) {
                return found->second;
            }
        }
    }
    return std::nullopt;
}

// The kind that an I/O failure's operating-system code names, if any.
std::optional<std::string> ClassifyIoCode(const IoError& io) {
    switch (io.HResult()) {
        case HrVirusInfected:
        case HrVirusDeleted:
            return std::string(FailureKind::Antivirus);
        case HrHandleDiskFull:
        case HrDiskFull:
            return std::string(FailureKind::Disk);
        case HrSharingViolation:
        case HrLockViolation:
            return std::string(FailureKind::Locked);
        case HrAccessDenied:
            return std::string(FailureKind::Access);
        case HrFileNotFound:
        case HrPathNotFound:
            return std::string(FailureKind::Missing);
        default:
            // No kind rather than Unknown, so that ClassifyException can go on to judge the
            // failure by its type.
            return std::nullopt;
    }
}

// The fallback for an I/O failure whose code named no kind: first by type, then by message.
std::optional<std::string> ClassifyIoError(const IoError& io) {
    if (dynamic_cast<const NotFoundError*>(&io) != nullptr) {
        return std::string(FailureKind::Missing);
    }
    // This match depends on the wording of the message, ignoring case. Whoever rewords that text
    // where it is thrown must change it here too, or the failure is no longer classed as a network
    // one.
    if (FindIgnoringAsciiCase(io.what(), "No data received") != std::string_view::npos) {
        return std::string(FailureKind::Network);
    }
    return std::nullopt;
}

}  // namespace

LauncherFailure LauncherFailure::From(std::exception_ptr exception, std::optional<std::string> item,
                                      std::optional<std::string> detail) {
    const std::exception* object = ExceptionObject(exception);
    const auto chain = LauncherFailures::Chain(object);
    LauncherFailure failure;
    // The tag lets the code that threw state a kind that the exception types alone cannot show;
    // classification decides only when no member carries one.
    failure.Kind = FirstTag(chain, FailureTag::Kind).value_or(LauncherFailures::ClassifyKind(object));
    failure.Item = item ? std::move(item) : FirstTag(chain, FailureTag::Item);
    // A null exception gives an empty detail rather than none. A detail passed by the caller wins
    // even when it is empty.
    failure.Detail = detail ? std::move(detail) : std::optional<std::string>(object ? object->what() : "");
    failure.Exception = std::move(exception);
    return failure;
}

std::string LauncherFailure::FormatCode(std::string_view operation) const {
    // With the operation "UPDATE" and the kind "disk", for example, the code reads
    // "SH-UPDATE-disk".
    return "SH-" + std::string(operation) + "-" + Kind;
}

std::string LauncherFailure::ToString() const {
    std::string exceptionText;
    if (const std::exception* object = ExceptionObject(Exception)) {
        exceptionText = FailureFullTypeName(*object) + ": " + object->what();
    }
    return "LauncherFailure { Kind = " + Kind + ", Item = " + Item.value_or("") +
           ", Detail = " + Detail.value_or("") + ", Exception = " + exceptionText + " }";
}

// Lists the exception, its causes and the further members of any aggregate among them. A null
// exception gives an empty list, which the callers here handle without a check of their own.
std::vector<const std::exception*> LauncherFailures::Chain(const std::exception* exception) {
    std::vector<const std::exception*> chain;
    if (exception == nullptr) {
        return chain;
    }
    WalkCauseChain(
        *exception,
        [&chain](const std::exception& member) {
            chain.push_back(&member);
            if (const auto* aggregate = dynamic_cast<const AggregateError*>(&member);
                aggregate != nullptr && aggregate->InnerErrors().size() > 1) {
                const auto& members = aggregate->InnerErrors();
                // Starts at the second member and takes at most MaxAggregateExtras of them. They
                // are added as they are, without their own causes, and come right after the
                // aggregate.
                for (std::size_t i = 1; i < members.size() && i <= MaxAggregateExtras; ++i) {
                    if (const std::exception* extra = ExceptionObject(members[i])) {
                        chain.push_back(extra);
                    }
                }
            }
            // Returning true keeps the walk going to the next cause; MaxChainDepth bounds its
            // length.
            return true;
        },
        MaxChainDepth);
    return chain;
}

bool LauncherFailures::IsTimeout(const std::exception& exception) {
    if (dynamic_cast<const TimeoutError*>(&exception) != nullptr) {
        return true;
    }
    // A cancellation counts as a timeout only when its direct inner failure is one; deeper causes
    // are not searched here. A missing inner failure gives a null pointer, which dynamic_cast
    // passes through as null.
    return dynamic_cast<const CancelledError*>(&exception) != nullptr &&
           dynamic_cast<const TimeoutError*>(ExceptionObject(InnerFailure(exception))) != nullptr;
}

// Judges one exception without looking through its whole chain. The order of the tests matters,
// because an exception may match several of them and the first match decides.
std::optional<std::string> LauncherFailures::ClassifyException(const std::exception& exception) {
    if (dynamic_cast<const CancelledError*>(&exception) != nullptr) {
        // A request cut off by a timeout surfaces as a cancellation, yet it is a connection
        // problem and not the player's choice.
        return std::string(IsTimeout(exception) ? FailureKind::Network : FailureKind::Cancelled);
    }
    if (dynamic_cast<const AccessDeniedError*>(&exception) != nullptr) {
        return std::string(FailureKind::Access);
    }
    const auto* io = dynamic_cast<const IoError*>(&exception);
    if (io != nullptr) {
        // The system's code comes before the archive test: an archive failure that is also an
        // IoError with code 0x80070070 is reported as Disk, so the player is told to free space
        // and not to repair the game.
        if (auto kind = ClassifyIoCode(*io)) {
            return kind;
        }
    }
    // A failure of a game archive, where the operating system named no reason.
    if (dynamic_cast<const ArchiveFailure*>(&exception) != nullptr) {
        return std::string(FailureKind::Pck);
    }
    if (io != nullptr) {
        // An I/O failure ends here even without a kind, so the tests below never see one.
        return ClassifyIoError(*io);
    }
    if (dynamic_cast<const HttpError*>(&exception) != nullptr ||
        dynamic_cast<const NetworkError*>(&exception) != nullptr) {
        // Sockets and time-outs are network errors too.
        return std::string(FailureKind::Network);
    }
    if (dynamic_cast<const InvalidDataError*>(&exception) != nullptr) {
        return std::string(FailureKind::Damaged);
    }
    return std::nullopt;
}

std::string LauncherFailures::ClassifyKind(const std::exception* exception) {
    const auto chain = Chain(exception);
    // Goes from the back of the chain because the deepest recognised failure is the most exact.
    // For example, an InvalidDataError caused by an IoError with code 0x80070020 gives Locked, not
    // Damaged.
    for (auto member = chain.rbegin(); member != chain.rend(); ++member) {
        if (auto kind = ClassifyException(**member)) {
            return *kind;
        }
    }
    return std::string(FailureKind::Unknown);
}

std::string LauncherFailures::ClassifyKind(const std::exception_ptr& exception) {
    return ClassifyKind(ExceptionObject(exception));
}

std::vector<std::string> LauncherFailures::DescribeChain(const std::exception* exception) {
    std::vector<std::string> lines;
    for (const std::exception* member : Chain(exception)) {
        lines.push_back(DescribeFailure(*member));
    }
    return lines;
}

std::vector<std::string> LauncherFailures::StackLines(const std::exception* exception, std::size_t maxLines) {
    std::vector<std::string> lines;
    const auto chain = Chain(exception);
    // Root cause first, so that its trace is kept when the line limit cuts the output short.
    for (auto member = chain.rbegin(); member != chain.rend(); ++member) {
        const std::string trace = FailureStackTrace(**member);
        if (IsBlank(trace)) {
            continue;
        }
        // Names the member whose trace follows. These header lines count towards maxLines as well.
        lines.push_back("--- " + FailureTypeName(**member));
        std::string_view rest = trace;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const std::string_view piece = Trim(rest.substr(0, end));
            // Without a further line break this was the last piece, and an empty rest ends the
            // loop. The view stays valid because trace lives for the whole pass.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (!piece.empty()) {
                lines.emplace_back(piece);
            }
            if (lines.size() >= maxLines) {
                return lines;
            }
        }
    }
    return lines;
}

// Picks the advice for a kind, with the button's label put in where a retry can help. Kinds
// without a branch, such as Cancelled and Unknown, get the general text at the end.
std::string LauncherFailures::UserMessage(std::string_view kind, std::string_view button) {
    if (kind == FailureKind::Network) {
        return L::Format(
            "The launcher could not download update files. Check your internet connection, VPN or firewall, "
            "then click {0} again.",
            button);
    }
    if (kind == FailureKind::Locked) {
        return L::Format(
            "A game file is in use by another program. Close the game (zorazedividuz.exe in Task Manager) "
            "and "
            "click {0} again.",
            button);
    }
    if (kind == FailureKind::Damaged) {
        return L::Format("A downloaded file arrived damaged. Click {0} again to download it once more.",
                         button);
    }
    if (kind == FailureKind::Access) {
        return L::Format(
            "Windows did not allow the launcher to change the game folder. Run the latest installer from "
            "{0}/ "
            "and keep the folder it suggests.",
            ServiceSiteBaseUrl);
    }
    if (kind == FailureKind::Disk) {
        return L::Format(
            "There is not enough free space on the game drive. Free some space and click {0} again.", button);
    }
    if (kind == FailureKind::Pck) {
        return L::Translate("A game archive could not be updated. Click CHECK FILES to repair the game.");
    }
    // ClassifyKind never yields this kind; it arrives through a tag or straight from the caller.
    if (kind == FailureKind::State) {
        return L::Translate(
            "The installed game files do not match this update. Click CHECK FILES to repair the game.");
    }
    // A file that vanished during an update gets the same advice as one the system reported as
    // infected, since quarantine is the usual reason for both.
    if (kind == FailureKind::Missing || kind == FailureKind::Antivirus) {
        return L::Format(
            "A game file was removed or blocked while updating, usually by antivirus. Check its quarantine, "
            "restore the file, add the game folder to exclusions, then click {0} again.",
            button);
    }
    return L::Format("Something went wrong. Click {0} to try again.", button);
}

std::string LauncherFailures::FormatUserMessage(std::string_view code, std::string_view kind,
                                                std::string_view button, std::string_view item,
                                                bool reportSent) {
    std::string text = UserMessage(kind, button);
    // A blank item leaves out the whole file paragraph, so the error code follows the message
    // directly.
    if (!IsBlank(item)) {
        text += "\n\n" + L::Format("File: {0}", item);
    }
    text += "\n\n" + L::Format("Error code: {0}", code);
    if (reportSent) {
        text += "\n" + L::Translate("A report was sent to Tarnesk automatically.");
    }
    return text;
}

}  // namespace QuendaLauncher
