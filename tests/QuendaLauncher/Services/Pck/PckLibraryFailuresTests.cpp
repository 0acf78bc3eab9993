/*
 * Checks how errors from the archive library turn into the launcher's own failures. A library
 * error goes through TranslatePckError, which gives back an exception_ptr, and ExceptionObject
 * then exposes the object inside so a test can inspect its type, message, codes and causes. The
 * last test goes through CallArchiveLibrary instead, where the translation arrives as a thrown
 * exception. Pointers from ExceptionObject are good only while some exception_ptr still holds the
 * failure, so the tests keep one alive as long as they look.
 */
#include "QuendaLauncher/Services/Pck/PckLibraryFailures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "Quenda.Data.Pck/PckErrors.h"
#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {
namespace {
namespace Pck = Quenda::Data::Pck;
using testing::ElementsAre;

// A systemError of 0 means the library gave no system reason, and a null inner means no cause.
std::exception_ptr Translated(Pck::PckErrorKind kind, int systemError = 0,
                              std::exception_ptr inner = nullptr) {
    return TranslatePckError(Pck::PckError(kind, "what the library said", std::move(inner), systemError));
}

// The expected type is held as a predicate because each row names a different template argument,
// and one array cannot hold types. Expected is only text for the failure message.
struct TranslationCase {
    Pck::PckErrorKind Kind;
    int SystemError;
    std::function<bool(const std::exception&)> IsExpected;
    const char* Expected;
};

// Matches the PckLibraryError wrapper around Failure, so a plain IoError would not pass for
// Exactly<IoError>.
template <typename Failure>
bool Exactly(const std::exception& failure) {
    return dynamic_cast<const PckLibraryError<Failure>*>(&failure) != nullptr;
}

TEST(PckLibraryFailures, EachKindBecomesTheLauncherFailureThatFitsKeepingMessageAndErrno) {
    const TranslationCase cases[] = {
        {Pck::PckErrorKind::Io, ENOSPC, Exactly<IoError>, "I/O"},
        {Pck::PckErrorKind::Io, EBUSY, Exactly<IoError>, "I/O"},
        {Pck::PckErrorKind::Io, 0, Exactly<IoError>, "I/O"},
        {Pck::PckErrorKind::EndOfData, 0, Exactly<IoError>, "I/O"},
        {Pck::PckErrorKind::FileNotFound, ENOENT, Exactly<NotFoundError>, "not found"},
        {Pck::PckErrorKind::FileNotFound, 0, Exactly<NotFoundError>, "not found"},
        {Pck::PckErrorKind::InvalidData, 0, Exactly<InvalidDataError>, "invalid data"},
        {Pck::PckErrorKind::Cryptographic, 0, Exactly<InvalidDataError>, "invalid data"},
        {Pck::PckErrorKind::Overflow, 0, Exactly<OverflowError>, "overflow"},
        {Pck::PckErrorKind::ArgumentOutOfRange, 0, Exactly<ArgumentError>, "argument"},
        {Pck::PckErrorKind::DuplicateKey, 0, Exactly<ArgumentError>, "argument"},
        {Pck::PckErrorKind::NotSupported, 0, Exactly<InvalidOperationError>, "invalid operation"},
        {Pck::PckErrorKind::InvalidOperation, 0, Exactly<InvalidOperationError>, "invalid operation"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::Message()
                     << "kind " << static_cast<int>(row.Kind) << ", errno " << row.SystemError);
        const std::exception_ptr translated = Translated(row.Kind, row.SystemError);
        // The pointer refers into the object that translated owns, hence the named variable rather
        // than a temporary.
        const std::exception* failure = ExceptionObject(translated);
        // Fatal, because the next line dereferences the pointer; the rows after a null one are not
        // run.
        ASSERT_NE(failure, nullptr);
        EXPECT_TRUE(row.IsExpected(*failure)) << "expected " << row.Expected;
        EXPECT_STREQ(failure->what(), "what the library said");
        EXPECT_NE(dynamic_cast<const ArchiveFailure*>(failure), nullptr);
        // Logs and reports name it as they named the library's error.
        EXPECT_EQ(FailureTypeName(*failure), "PckError");
        EXPECT_EQ(FailureFullTypeName(*failure), "Quenda::Data::Pck::PckError");
        // An errno of 0 is checked here too: it must come through as 0, with whatever code
        // WindowsCodeFromErrno gives for it.
        if (const auto* io = dynamic_cast<const IoError*>(failure)) {
            EXPECT_EQ(io->SystemError(), row.SystemError);
            EXPECT_EQ(io->WindowsCode(), WindowsCodeFromErrno(row.SystemError));
        }
    }
}

TEST(PckLibraryFailures, AFullDiskStaysAFullDiskAndNoReasonKeepsTheGeneralCode) {
    const std::exception_ptr full = Translated(Pck::PckErrorKind::Io, ENOSPC);
    const auto* io = dynamic_cast<const IoError*>(ExceptionObject(full));
    ASSERT_NE(io, nullptr);
    EXPECT_TRUE(io->IsDiskFull());
    EXPECT_EQ(io->WindowsCode(), WindowsError::DiskFull);
    // The low word, 0x70, is the disk-full Windows code checked just above, carried in HRESULT
    // form.
    EXPECT_EQ(FailureHResult(*io), 0x80070070u);

    const std::exception_ptr busy = Translated(Pck::PckErrorKind::Io, EBUSY);
    EXPECT_TRUE(dynamic_cast<const IoError*>(ExceptionObject(busy))->IsSharingViolation());

    // The temporary exception_ptr lives until the full expression ends, so reading through it here
    // is valid.
    EXPECT_EQ(FailureHResult(*ExceptionObject(Translated(Pck::PckErrorKind::Io))), 0x80004005u);
    EXPECT_EQ(FailureHResult(*ExceptionObject(Translated(Pck::PckErrorKind::InvalidData))), 0x80004005u);
}

TEST(PckLibraryFailures, CancellationIsTheLaunchersOwn) {
    const std::exception_ptr translated = Translated(Pck::PckErrorKind::Cancelled);
    const std::exception* failure = ExceptionObject(translated);
    ASSERT_NE(dynamic_cast<const CancelledError*>(failure), nullptr);
    // Unlike the kinds in the table above, a cancellation does not keep the library's type name.
    EXPECT_EQ(FailureTypeName(*failure), "CancelledError");
}

TEST(PckLibraryFailures, TheCauseChainIsKeptWithLibraryCausesTranslatedToo) {
    const auto disk = std::make_exception_ptr(Pck::PckError(Pck::PckErrorKind::Io, "disk", nullptr, ENOSPC));
    const auto foreign = std::make_exception_ptr(std::runtime_error("zlib"));
    // Only the outermost error is handed over, so the translation has to walk down to "middle"
    // itself. The runtime_error below it is not a library error and keeps its own type.
    const std::exception_ptr translated = TranslatePckError(Pck::PckError(
        Pck::PckErrorKind::InvalidData, "outer",
        std::make_exception_ptr(Pck::PckError(Pck::PckErrorKind::Overflow, "middle", foreign))));
    EXPECT_THAT(DescribeChain(*ExceptionObject(translated)),
                ElementsAre("Quenda::Data::Pck::PckError hr=0x80004005: outer",
                            "Quenda::Data::Pck::PckError hr=0x80004005: middle",
                            "std::runtime_error hr=0x80004005: zlib"));
    EXPECT_STREQ(InnermostFailure(*ExceptionObject(translated)).what(), "zlib");

    // The chain text above cannot prove that a cause was translated, since translated failures
    // keep the library's name. The cast to IoError does, and ENOSPC is set on the cause alone, the
    // outer error having 0.
    const std::exception_ptr outer = Translated(Pck::PckErrorKind::InvalidData, 0, disk);
    const std::exception_ptr inner = InnerFailure(*ExceptionObject(outer));
    const auto* io = dynamic_cast<const IoError*>(ExceptionObject(inner));
    ASSERT_NE(io, nullptr);
    EXPECT_TRUE(io->IsDiskFull());
}

TEST(PckLibraryFailures, CallsIntoTheLibraryRaiseTheTranslationAndNothingElseChanges) {
    EXPECT_EQ(CallArchiveLibrary([] { return 7; }), 7);
    // This lambda returns nothing, so the wrapper must accept void callables as well as the one
    // returning 7.
    EXPECT_THROW(
        CallArchiveLibrary([] { throw Pck::PckError(Pck::PckErrorKind::Io, "gone", nullptr, ENOSPC); }),
        IoError);
    EXPECT_THROW(CallArchiveLibrary([] { throw Pck::PckError(Pck::PckErrorKind::Cancelled, "stop"); }),
                 CancelledError);
    // A rename of the library's that fails keeps its reason: a full disk stays a full disk.
    try {
        CallArchiveLibrary([] {
            throw std::filesystem::filesystem_error("cannot rename", "/g/a.pck.new",
                                                    std::error_code(ENOSPC, std::generic_category()));
        });
        // Without this, a call that raised nothing would skip the handler and the test would pass
        // unchecked.
        ADD_FAILURE() << "nothing raised";
    } catch (const IoError& failure) {
        EXPECT_TRUE(failure.IsDiskFull());
        EXPECT_EQ(failure.Path(), "/g/a.pck.new");
    }
    // The launcher's own failures raised through the library (a content provider's) pass as they are.
    try {
        CallArchiveLibrary([] { throw DamagedDataError("hash mismatch"); });
        ADD_FAILURE() << "nothing raised";
    } catch (const DamagedDataError& failure) {
        // Catching the type alone would also accept a wrapper derived from it; the null cast shows
        // that no archive marking was added.
        EXPECT_EQ(dynamic_cast<const ArchiveFailure*>(&failure), nullptr);
    }
}

}  // namespace
}  // namespace QuendaLauncher
