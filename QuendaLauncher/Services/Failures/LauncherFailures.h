#pragma once
// The boundary of every player operation: a failing exception becomes a LauncherFailure (a kind,
// the item it concerns and what happened), which is logged, reported and worded for the player
// with an error code "SH-" + operation + "-" + kind. Stateless; callable from any thread.

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QuendaLauncher {

// The kind codes, compared exactly.
namespace FailureKind {
inline constexpr std::string_view Unknown = "UNKNOWN";
inline constexpr std::string_view Cancelled = "CANCELLED";
inline constexpr std::string_view Network = "NETWORK";
inline constexpr std::string_view Damaged = "DAMAGED";
inline constexpr std::string_view Access = "ACCESS";
inline constexpr std::string_view Antivirus = "ANTIVIRUS";
inline constexpr std::string_view Disk = "DISK";
inline constexpr std::string_view Locked = "LOCKED";
inline constexpr std::string_view Missing = "MISSING";
inline constexpr std::string_view Pck = "PCK";
inline constexpr std::string_view State = "STATE";
}  // namespace FailureKind

// Data keys any code may set on a LauncherError to decide the kind and the item; they win over
// classification when their value is not empty.
namespace FailureTag {
inline constexpr std::string_view Kind = "sh.kind";
inline constexpr std::string_view Item = "sh.item";
}  // namespace FailureTag

// A classified failure. Equal when kind, item and detail are equal and the exception is the
// same object.
struct LauncherFailure {
    std::string Kind;
    std::optional<std::string> Item;
    std::optional<std::string> Detail;
    std::exception_ptr Exception;

    // Kind: the outermost non-empty "sh.kind" tag of the chain, else the classified kind. Item:
    // the given one, else the outermost non-empty "sh.item" tag. Detail: the given one, else the
    // exception's message.
    static LauncherFailure From(std::exception_ptr exception, std::optional<std::string> item = std::nullopt,
                                std::optional<std::string> detail = std::nullopt);

    // "SH-" + operation + "-" + Kind.
    std::string FormatCode(std::string_view operation) const;

    // "LauncherFailure { Kind = …, Item = …, Detail = …, Exception = … }".
    std::string ToString() const;

    friend bool operator==(const LauncherFailure&, const LauncherFailure&) = default;
};

class LauncherFailures {
public:
    static constexpr std::size_t MaxChainDepth = 8;
    static constexpr std::size_t MaxAggregateExtras = 3;

    // The exception and its causes, outermost first: at most 8 along the inner-failure line, and
    // for an aggregate of several failures its 2nd to 4th members (themselves only) right after
    // it. Null gives nothing. The members live as long as the given exception.
    static std::vector<const std::exception*> Chain(const std::exception* exception);

    // The kind of the chain, the innermost recognised cause deciding; "UNKNOWN" when nothing is
    // recognised. Tags are not consulted.
    static std::string ClassifyKind(const std::exception* exception);
    static std::string ClassifyKind(const std::exception_ptr& exception);

    // A time-out: a TimeoutError, or a cancellation caused by one (how a request's own time
    // limit ends it, as opposed to a stop the player or the program asked for).
    static bool IsTimeout(const std::exception& exception);

    // The kind of one exception, causes not looked at; none when it is not recognised.
    static std::optional<std::string> ClassifyException(const std::exception& exception);

    // One line per chain member, outermost first (see DescribeFailure).
    static std::vector<std::string> DescribeChain(const std::exception* exception);

    // Stack lines of the chain, innermost member first, each member introduced by "--- " + its
    // type name; stops once maxLines lines are collected (a header may make it one more).
    static std::vector<std::string> StackLines(const std::exception* exception, std::size_t maxLines);

    // The player's instruction for a kind, in the current language; button is the caption of the
    // button to press again, inserted as given.
    static std::string UserMessage(std::string_view kind, std::string_view button);

    // The failure dialog's text: the instruction, the file when there is one, the error code,
    // and "A report was sent to Tarnesk automatically." only when a report was sent.
    static std::string FormatUserMessage(std::string_view code, std::string_view kind,
                                         std::string_view button, std::string_view item, bool reportSent);
};

}  // namespace QuendaLauncher
