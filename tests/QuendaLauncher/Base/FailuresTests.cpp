/*
 * Checks the launcher's exception types: how a chain of causes is walked and turned into lines,
 * which Windows code and type an errno becomes, and how text is shortened for messages. A cause is
 * attached either as an exception_ptr given to the constructor or by std::throw_with_nested, and
 * the walks follow both from the outermost failure inwards. Walks stop at a depth limit, at a
 * callback that returns false, or at a cause that is not a std::exception. Codes are printed as
 * HRESULT values, built from the errno where the failure carries one.
 */
#include "QuendaLauncher/Base/Failures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace QuendaLauncher {
namespace {
using testing::ElementsAre;
using testing::EndsWith;
using testing::StartsWith;

TEST(Failures, DescribeChainListsOutermostFirstWithDetails) {
    // The chain is built from the inside out, because each failure takes its cause when it is
    // constructed. DescribeChain then lists it the other way round.
    const auto socket = std::make_exception_ptr(std::runtime_error("connection reset"));
    // The message holds only white space, which counts as empty and is printed as "(no message)".
    const auto http = std::make_exception_ptr(HttpError(" \t", 503, {"cdn"}, socket));
    const auto missing =
        std::make_exception_ptr(NotFoundError("Missing archive", http, ENOENT, "/game/ridazar.pck"));
    const LauncherError outer("Update failed", missing);

    const auto lines = DescribeChain(outer);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "QuendaLauncher::LauncherError hr=0x80131500: Update failed");
    EXPECT_EQ(lines[1],
              "QuendaLauncher::NotFoundError hr=0x80070002 file=/game/ridazar.pck: Missing archive");
    EXPECT_THAT(lines[2], StartsWith("QuendaLauncher::HttpError hr=0x"));
    EXPECT_THAT(lines[2], EndsWith(" status=503: (no message)"));
    EXPECT_EQ(lines[3], "std::runtime_error hr=0x80004005: connection reset");
}

TEST(Failures, DescribeChainLeavesOutAbsentDetails) {
    // An errno without a path: the code is still derived from ENOENT, but the "file=" part is left
    // out.
    const NotFoundError noPath("", nullptr, ENOENT);
    EXPECT_THAT(DescribeChain(noPath),
                ElementsAre("QuendaLauncher::NotFoundError hr=0x80070002: (no message)"));
    // Only a missing file names its path; other I/O failures carry it for classification.
    const IoError full("Disk full", nullptr, ENOSPC, "/game/x");
    EXPECT_THAT(DescribeChain(full), ElementsAre("QuendaLauncher::IoError hr=0x80070070: Disk full"));
    // A status of 0 means that no HTTP answer was received, so no "status=" is printed.
    const HttpError noStatus("Body broken", 0);
    EXPECT_THAT(DescribeChain(noStatus)[0], testing::Not(testing::HasSubstr("status=")));
}

TEST(Failures, ChainFollowsNestedExceptions) {
    // A launcher failure raised with std::throw_with_nested carries its cause as the nested one.
    try {
        try {
            throw IoError("Could not write", nullptr, EBUSY);
        } catch (...) {
            // std::throw_with_nested throws an object of a library type derived from both the
            // given failure and std::nested_exception. The description must still show the
            // launcher's own type name and not that wrapper.
            std::throw_with_nested(InvalidOperationError("Could not save settings"));
        }
    } catch (const std::exception& failure) {
        EXPECT_THAT(
            DescribeChain(failure),
            ElementsAre(StartsWith("QuendaLauncher::InvalidOperationError hr=0x80131509: Could not save"),
                        "QuendaLauncher::IoError hr=0x80070020: Could not write"));
    }
    try {
        try {
            throw CancelledError();
        } catch (...) {
            std::throw_with_nested(std::logic_error("outer"));
        }
    } catch (const std::exception& failure) {
        std::vector<std::string> names;
        ForEachInChain(failure,
                       [&](const std::exception& member) { names.push_back(FailureTypeName(member)); });
        // For a standard exception only part of the name is checked, since the wrapper's type name
        // depends on the library. The launcher's own type is named exactly.
        EXPECT_THAT(names, ElementsAre(testing::HasSubstr("logic_error"), "CancelledError"));
    }
}

TEST(Failures, ChainStopsAtACauseThatIsNotAnException) {
    // An int can be thrown but has no message or type to describe, so only the outer failure gets
    // a line.
    const LauncherError outer("outer", std::make_exception_ptr(42));
    EXPECT_EQ(DescribeChain(outer).size(), 1u);
}

TEST(Failures, EveryWalkOfAChainIsBoundedAndMayStopEarly) {
    // A chain deeper than any walk goes: outermost "0", innermost "99".
    std::exception_ptr chain;
    // Counts down so that "0" is wrapped last and ends up outermost.
    for (int level = 99; level >= 0; --level) {
        chain = std::make_exception_ptr(LauncherError(std::to_string(level), chain));
    }
    // The chain pointer keeps the exception object alive, so this reference holds as long as chain
    // is not reassigned.
    const std::exception& outermost = *ExceptionObject(chain);
    std::vector<std::string> seen;
    WalkCauseChain(outermost, [&seen](const std::exception& member) {
        seen.emplace_back(member.what());
        return true;
    });
    EXPECT_EQ(seen.size(), MaxCauseChainDepth);
    // The messages start at "0", so the last one seen is the limit minus one. DescribeChain and
    // InnermostFailure stop at the same depth, and InnermostFailure then returns the deepest
    // member it reached, not "99".
    EXPECT_EQ(seen.back(), std::to_string(MaxCauseChainDepth - 1));
    EXPECT_EQ(DescribeChain(outermost).size(), MaxCauseChainDepth);
    EXPECT_STREQ(InnermostFailure(outermost).what(), std::to_string(MaxCauseChainDepth - 1).c_str());

    seen.clear();
    WalkCauseChain(
        outermost,
        [&seen](const std::exception& member) {
            seen.emplace_back(member.what());
            // Returns false at the second member, which ends the walk although its limit of 5
            // would allow more.
            return seen.size() < 2;
        },
        5);
    EXPECT_THAT(seen, ElementsAre("0", "1"));

    const InvalidDataError alone("alone");
    // Compares addresses: a failure without a cause is returned itself, not as a copy.
    EXPECT_EQ(&InnermostFailure(alone), &alone);
}

TEST(Failures, TypeNamesAndHResults) {
    EXPECT_EQ(FailureTypeName(DamagedDataError("x")), "DamagedDataError");
    EXPECT_EQ(FailureFullTypeName(DamagedDataError("x")), "QuendaLauncher::DamagedDataError");
    EXPECT_EQ(FailureTypeName(std::out_of_range("x")), "out_of_range");
    EXPECT_EQ(FailureFullTypeName(std::out_of_range("x")), "std::out_of_range");

    // With an errno, the code is 0x80070000 plus the Windows error: a full disk is 112, or 0x70,
    // giving 0x80070070. Without one, as in the next line, the type's own general code is used.
    EXPECT_EQ(FailureHResult(IoError("x", nullptr, ENOSPC)), 0x80070070u);
    EXPECT_EQ(FailureHResult(IoError("x")), 0x80131620u);
    EXPECT_EQ(FailureHResult(NotFoundError("x", nullptr, ENOTDIR)), 0x80070003u);
    EXPECT_EQ(FailureHResult(AccessDeniedError("x", EACCES)), 0x80070005u);
    EXPECT_EQ(FailureHResult(ArgumentError("x", "name")), 0x80070057u);
    EXPECT_EQ(FailureHResult(DamagedDataError("x")), 0x80131501u);
    EXPECT_EQ(FailureHResult(TimeoutError("x")), 0x80131505u);
    EXPECT_EQ(FailureHResult(CancelledError()), 0x8013153Bu);
    EXPECT_EQ(FailureHResult(std::bad_alloc()), 0x8007000Eu);
    EXPECT_EQ(FailureHResult(std::runtime_error("x")), 0x80004005u);
}

struct ErrnoCase {
    int error;
    std::uint32_t windowsCode;
    const char* typeName;
};

// GoogleTest finds this function by the argument's type and uses it to print the parameter, so a
// failing case shows its errno.
void PrintTo(const ErrnoCase& value, std::ostream* out) {
    *out << "errno " << value.error;
}

class ThrowSystemErrorCases : public testing::TestWithParam<ErrnoCase> {};

TEST_P(ThrowSystemErrorCases, RaisesTheFittingFailureWithItsCode) {
    const auto& [error, windowsCode, typeName] = GetParam();
    EXPECT_EQ(WindowsCodeFromErrno(error), windowsCode);
    try {
        ThrowSystemError(error, "failed", "/game/file");
    } catch (const LauncherError& failure) {
        EXPECT_EQ(failure.TypeName(), typeName);
        EXPECT_STREQ(failure.what(), "failed");
        // The failure must keep the original errno and path whichever type was chosen, as callers
        // may need them after the translation.
        if (const auto* io = dynamic_cast<const IoError*>(&failure)) {
            EXPECT_EQ(io->SystemError(), error);
            EXPECT_EQ(io->WindowsCode(), windowsCode);
            EXPECT_EQ(io->Path(), "/game/file");
        } else if (const auto* denied = dynamic_cast<const AccessDeniedError*>(&failure)) {
            EXPECT_EQ(denied->SystemError(), error);
            EXPECT_EQ(denied->Path(), "/game/file");
        }
    }
}

// Several errnos share a Windows code, such as ENOSPC and EDQUOT for a full disk, so the errno
// cannot be worked out from the code. EIO has no counterpart in the table and gives 0, while the
// failure is still an IoError.
INSTANTIATE_TEST_SUITE_P(Table, ThrowSystemErrorCases,
                         testing::Values(ErrnoCase{EACCES, WindowsError::AccessDenied, "AccessDeniedError"},
                                         ErrnoCase{EPERM, WindowsError::AccessDenied, "AccessDeniedError"},
                                         ErrnoCase{ENOENT, WindowsError::FileNotFound, "NotFoundError"},
                                         ErrnoCase{ENOTDIR, WindowsError::PathNotFound, "NotFoundError"},
                                         ErrnoCase{ENOSPC, WindowsError::DiskFull, "IoError"},
                                         ErrnoCase{EDQUOT, WindowsError::DiskFull, "IoError"},
                                         ErrnoCase{EBUSY, WindowsError::SharingViolation, "IoError"},
                                         ErrnoCase{ETXTBSY, WindowsError::SharingViolation, "IoError"},
                                         ErrnoCase{EAGAIN, WindowsError::LockViolation, "IoError"},
                                         ErrnoCase{EEXIST, WindowsError::AlreadyExists, "IoError"},
                                         ErrnoCase{EROFS, WindowsError::WriteProtect, "IoError"},
                                         ErrnoCase{EIO, 0, "IoError"}));

TEST(Failures, ErrorCodesOutsideTheSystemCategoryBecomeGeneralIoErrors) {
    try {
        // A code from the future category is not an errno. Taken as one, its number would name
        // some unrelated system error, so EIO is stored instead.
        ThrowSystemError(std::make_error_code(std::future_errc::broken_promise), "failed");
    } catch (const IoError& failure) {
        EXPECT_EQ(failure.TypeName(), "IoError");
        EXPECT_EQ(failure.SystemError(), EIO);
    }
    // Codes of the generic and the system category are both read as errnos, so EACCES gives the
    // same type here as when the plain number is passed.
    EXPECT_THROW(ThrowSystemError(std::error_code(ENOSPC, std::generic_category()), "full"), IoError);
    EXPECT_THROW(ThrowSystemError(std::error_code(EACCES, std::system_category()), "denied"),
                 AccessDeniedError);
}

TEST(Failures, BoundForMessage) {
    EXPECT_EQ(BoundForMessage("plain text"), "plain text");
    // Each control character becomes one question mark: the line break, the tab, the escape and
    // the delete character. The printable rest of the escape sequence stays.
    EXPECT_EQ(BoundForMessage("line\nbreak\t\x1b[0m\x7f"), "line?break??[0m?");
    // The default limit is 256 bytes and the dots come on top, so a shortened text can be 259
    // bytes long.
    EXPECT_EQ(BoundForMessage(std::string(300, 'a')), std::string(256, 'a') + "...");
    // A cut never splits a UTF-8 sequence: "жжж" is six bytes.
    EXPECT_EQ(BoundForMessage("жжж", 3), "ж...");
    // Four bytes hold exactly two letters. A limit of three leaves room for only one, as half of
    // the second is dropped, and with six the text fits and gets no dots.
    EXPECT_EQ(BoundForMessage("жжж", 4), "жж...");
    EXPECT_EQ(BoundForMessage("жжж", 6), "жжж");
    // With a limit of 0 nothing of the text is kept, but the dots still show that something was
    // cut.
    EXPECT_EQ(BoundForMessage("abc", 0), "...");
}

TEST(Failures, ThrowIfStopRequested) {
    std::stop_source source;
    EXPECT_NO_THROW(ThrowIfStopRequested(source.get_token()));
    source.request_stop();
    EXPECT_THROW(ThrowIfStopRequested(source.get_token()), CancelledError);
}

}  // namespace
}  // namespace QuendaLauncher
