/*
 * Turns an archive library error into the launcher's own exception, working from the innermost
 * cause outwards so that each new exception is built around a cause already translated. The result
 * is returned as an exception pointer, and raising it is left to the caller.
 */
#include "QuendaLauncher/Services/Pck/PckLibraryFailures.h"

#include <string>

namespace QuendaLauncher {
namespace Pck = Quenda::Data::Pck;

namespace {

std::exception_ptr Translate(const Pck::PckError& failure, std::size_t depth) {
    std::exception_ptr inner = failure.Inner();
    // A cause of another type, or none, fails the cast and is passed on as it is. The depth test
    // bounds the recursion: with a limit of 3, depths 0, 1 and 2 are translated and a fourth
    // library error stays untranslated as the cause.
    if (const auto* library = dynamic_cast<const Pck::PckError*>(ExceptionObject(inner));
        library != nullptr && depth + 1 < MaxCauseChainDepth) {
        // The old cause must stay alive during this call, since `library` points into it; `inner`
        // is replaced only after the call returns.
        inner = Translate(*library, depth + 1);
    }
    const std::string message = failure.what();
    switch (failure.Kind()) {
        case Pck::PckErrorKind::Cancelled:
            return std::make_exception_ptr(CancelledError(message, inner));
        case Pck::PckErrorKind::Io:
            return std::make_exception_ptr(PckLibraryError<IoError>(message, inner, failure.SystemError()));
        case Pck::PckErrorKind::EndOfData:
            // A stream that ends too soon is an input failure, as it is for a file.
            return std::make_exception_ptr(PckLibraryError<IoError>(message, inner, failure.SystemError()));
        case Pck::PckErrorKind::FileNotFound:
            return std::make_exception_ptr(
                PckLibraryError<NotFoundError>(message, inner, failure.SystemError()));
        case Pck::PckErrorKind::InvalidData:
        case Pck::PckErrorKind::Cryptographic:
            // Content that does not decrypt is content that does not follow the format.
            return std::make_exception_ptr(PckLibraryError<InvalidDataError>(message, inner));
        case Pck::PckErrorKind::Overflow:
            return std::make_exception_ptr(PckLibraryError<OverflowError>(message, inner));
        case Pck::PckErrorKind::ArgumentOutOfRange:
        case Pck::PckErrorKind::DuplicateKey:
            return std::make_exception_ptr(PckLibraryError<ArgumentError>(message, std::string(), inner));
        case Pck::PckErrorKind::NotSupported:
        case Pck::PckErrorKind::InvalidOperation:
            break;
    }
    // Reached by the two kinds that break above and by a value that no case lists.
    return std::make_exception_ptr(PckLibraryError<InvalidOperationError>(message, inner));
}

}  // namespace

std::exception_ptr TranslatePckError(const Pck::PckError& failure) {
    return Translate(failure, 0);
}

}  // namespace QuendaLauncher
