/*
 * Turns errno values into typed exceptions with Windows-style codes, and turns exceptions back
 * into text. ThrowSystemError picks the exception type, and IoError derives its Windows code and
 * HResult from the errno it keeps. On the reading side, InnerFailure finds one cause,
 * ExceptionObject turns it into a pointer, and WalkCauseChain repeats the two; the other chain
 * functions are built on that walk. The pointers and references handed out belong to the chain, so
 * they hold only while the outer failure is alive.
 */
#include "QuendaLauncher/Base/Failures.h"

#include "QuendaLauncher/Base/Text.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <typeinfo>

namespace QuendaLauncher {

// The stack is captured during construction, so it shows where the error was created, not where it
// was caught.
LauncherError::LauncherError(const std::string& message, std::exception_ptr inner)
    : std::runtime_error(message), inner_(std::move(inner)), stack_(StackTrace::Capture(1)) {}

IoError::IoError(const std::string& message, std::exception_ptr inner, int systemError,
                 std::filesystem::path path)
    : LauncherError(message, std::move(inner)),
      systemError_(systemError),
      windowsCode_(WindowsCodeFromErrno(systemError)),
      path_(std::move(path)) {}

std::uint32_t IoError::HResult() const {
    // HRESULT_FROM_WIN32 where the operating system gave a reason, COR_E_IO otherwise.
    return windowsCode_ != 0 ? (0x80070000u | windowsCode_) : 0x80131620u;
}

std::uint32_t WindowsCodeFromErrno(int systemError) {
    // Several errno values share one Windows code, so the mapping cannot be reversed; IoError
    // stores the errno beside it for that reason.
    switch (systemError) {
        case ENOENT:
            return WindowsError::FileNotFound;
        case ENOTDIR:
            return WindowsError::PathNotFound;
        case EACCES:
        case EPERM:
            return WindowsError::AccessDenied;
        case EROFS:
            return WindowsError::WriteProtect;
        case EBUSY:
        case ETXTBSY:
            return WindowsError::SharingViolation;
        // On Linux EWOULDBLOCK and EAGAIN are the same number, so adding a case for EAGAIN would
        // not compile there.
        case EWOULDBLOCK:
            return WindowsError::LockViolation;
        case EEXIST:
            return WindowsError::AlreadyExists;
        case ENOSPC:
        case EDQUOT:
            return WindowsError::DiskFull;
        default:
            return 0;
    }
}

void ThrowSystemError(int systemError, const std::string& message, const std::filesystem::path& path) {
    // Every branch throws, even for errno 0, so call this only after a failure. EROFS is not
    // grouped with the access errors: it becomes a plain IoError that carries the WriteProtect
    // code.
    switch (systemError) {
        case EACCES:
        case EPERM:
            throw AccessDeniedError(message, systemError, path);
        case ENOENT:
        case ENOTDIR:
            throw NotFoundError(message, nullptr, systemError, path);
        default:
            throw IoError(message, nullptr, systemError, path);
    }
}

void ThrowSystemError(const std::error_code& error, const std::string& message,
                      const std::filesystem::path& path) {
    // Only these two categories hold errno values on POSIX. A value 2 from another category would
    // otherwise pass for ENOENT, so it is replaced by EIO, which has no Windows code and ends as
    // an IoError with HResult 0x80131620.
    ThrowSystemError(error.category() == std::generic_category() || error.category() == std::system_category()
                         ? error.value()
                         : EIO,
                     message, path);
}

namespace {

std::string Demangle(const char* name) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. When it
    // fails, the raw name is returned instead.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                     std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

}  // namespace

std::string FailureTypeName(const std::exception& failure) {
    if (const auto* launcher = dynamic_cast<const LauncherError*>(&failure)) {
        return std::string(launcher->TypeName());
    }
    std::string full = Demangle(typeid(failure).name());
    // Keeps what follows the last "::", so std::runtime_error becomes runtime_error; a name
    // without a namespace is returned whole.
    const auto colon = full.rfind("::");
    return colon == std::string::npos ? full : full.substr(colon + 2);
}

std::string FailureFullTypeName(const std::exception& failure) {
    if (const auto* launcher = dynamic_cast<const LauncherError*>(&failure)) {
        return std::string(launcher->TypeNamespace()) + "::" + std::string(launcher->TypeName());
    }
    return Demangle(typeid(failure).name());
}

std::uint32_t FailureHResult(const std::exception& failure) {
    if (const auto* launcher = dynamic_cast<const LauncherError*>(&failure)) {
        return launcher->HResult();
    }
    // Standard exceptions carry no HResult of their own: running out of memory gets a distinct
    // code and the rest share the general one below.
    if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) {
        return 0x8007000Eu;
    }
    return 0x80004005u;
}

std::exception_ptr InnerFailure(const std::exception& failure) {
    // An explicit inner error wins. A LauncherError without one falls through to the nested check
    // instead of ending the chain here.
    if (const auto* launcher = dynamic_cast<const LauncherError*>(&failure);
        launcher != nullptr && launcher->Inner()) {
        return launcher->Inner();
    }
    // std::throw_with_nested wraps a LauncherError too: its cause is then the nested one.
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&failure)) {
        return nested->nested_ptr();
    }
    return nullptr;
}

void WalkCauseChain(const std::exception& failure, const std::function<bool(const std::exception&)>& visit,
                    std::size_t maxDepth) {
    const std::exception* member = &failure;
    // A cause that is not an exception object has nothing to describe and ends the chain.
    for (std::size_t depth = 0; member != nullptr && depth < maxDepth; ++depth) {
        if (!visit(*member)) {
            return;
        }
        // The temporary exception_ptr dies after this statement, but the current member still owns
        // its cause, so the pointer stays valid.
        member = ExceptionObject(InnerFailure(*member));
    }
}

void ForEachInChain(const std::exception& failure, const std::function<void(const std::exception&)>& visit) {
    WalkCauseChain(failure, [&visit](const std::exception& member) {
        visit(member);
        return true;
    });
}

const std::exception& InnermostFailure(const std::exception& failure) {
    // Starts at the failure itself, which is the answer when it has no cause. In a chain deeper
    // than the default maxDepth, the result is the last member visited.
    const std::exception* innermost = &failure;
    WalkCauseChain(failure, [&innermost](const std::exception& member) {
        innermost = &member;
        return true;
    });
    return *innermost;
}

std::string MessageOrPlaceholder(const std::exception& failure) {
    const char* message = failure.what();
    return message == nullptr || IsBlank(message) ? std::string("(no message)") : std::string(message);
}

std::string DescribeFailure(const std::exception& failure) {
    std::string extra;
    // The first matching branch supplies the only extra field. A NotFoundError without a path, or
    // an HttpError without a positive status, goes on to the later checks.
    if (const auto* notFound = dynamic_cast<const NotFoundError*>(&failure);
        notFound != nullptr && !notFound->Path().empty()) {
        extra = " file=" + notFound->Path().string();
    } else if (const auto* http = dynamic_cast<const HttpError*>(&failure);
               http != nullptr && http->Status() > 0) {
        extra = fmt::format(" status={}", http->Status());
    } else if (const auto* socket = dynamic_cast<const SocketError*>(&failure)) {
        extra = " socket=" + SocketErrorName(socket->SocketErrorCode());
    } else if (const auto* request = dynamic_cast<const HttpRequestError*>(&failure);
               request != nullptr && request->SocketError() != 0) {
        extra = " socket=" + SocketErrorName(request->SocketError());
    }
    // An extra field brings its own leading space, so an empty one leaves no gap:
    // std::runtime_error("boom") gives "std::runtime_error hr=0x80004005: boom".
    return fmt::format("{} hr=0x{:08X}{}: {}", FailureFullTypeName(failure), FailureHResult(failure), extra,
                       MessageOrPlaceholder(failure));
}

std::vector<std::string> DescribeChain(const std::exception& failure) {
    std::vector<std::string> lines;
    ForEachInChain(failure,
                   [&lines](const std::exception& member) { lines.push_back(DescribeFailure(member)); });
    return lines;
}

std::string BoundForMessage(std::string_view text, std::size_t maxBytes) {
    std::string bounded;
    // maxBytes limits the text kept, not the result: a cut text can come out three bytes longer
    // because of the dots.
    const bool cut = text.size() > maxBytes;
    if (cut) {
        // Do not split a UTF-8 sequence.
        std::size_t end = maxBytes;
        // text[end] is the first byte dropped and exists because the text is longer than maxBytes.
        // If it is a continuation byte, the cut moves back to the start of that character: "aé"
        // (61 C3 A9) with maxBytes 2 ends as "a...".
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
            --end;
        }
        text = text.substr(0, end);
    }
    bounded.reserve(text.size() + 3);
    for (const char c : text) {
        // Line breaks and other control bytes become '?', which keeps the text on one line.
        // Without the cast, a signed char would make UTF-8 bytes negative and replace them too.
        bounded.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
    }
    if (cut) {
        bounded += "...";
    }
    return bounded;
}

// The first error doubles as the cause, so a chain walk follows that one alone; the others are
// reachable only through innerErrors_. The base is initialised first, so front() is copied before
// the vector is moved.
AggregateError::AggregateError(std::vector<std::exception_ptr> innerErrors, const std::string& message)
    : LauncherError(message, innerErrors.empty() ? nullptr : innerErrors.front()),
      innerErrors_(std::move(innerErrors)) {}

std::string SocketErrorName(int socketErrorCode) {
    // The names of the Windows Sockets error codes, as the platform's socket error enumeration spells them.
    static const std::map<int, std::string_view> names{
        {-1, "SocketError"},
        {0, "Success"},
        {995, "OperationAborted"},
        {997, "IOPending"},
        {10004, "Interrupted"},
        {10013, "AccessDenied"},
        {10014, "Fault"},
        {10022, "InvalidArgument"},
        {10024, "TooManyOpenSockets"},
        {10035, "WouldBlock"},
        {10036, "InProgress"},
        {10037, "AlreadyInProgress"},
        {10038, "NotSocket"},
        {10039, "DestinationAddressRequired"},
        {10040, "MessageSize"},
        {10041, "ProtocolType"},
        {10042, "ProtocolOption"},
        {10043, "ProtocolNotSupported"},
        {10044, "SocketNotSupported"},
        {10045, "OperationNotSupported"},
        {10046, "ProtocolFamilyNotSupported"},
        {10047, "AddressFamilyNotSupported"},
        {10048, "AddressAlreadyInUse"},
        {10049, "AddressNotAvailable"},
        {10050, "NetworkDown"},
        {10051, "NetworkUnreachable"},
        {10052, "NetworkReset"},
        {10053, "ConnectionAborted"},
        {10054, "ConnectionReset"},
        {10055, "NoBufferSpaceAvailable"},
        {10056, "IsConnected"},
        {10057, "NotConnected"},
        {10058, "Shutdown"},
        {10060, "TimedOut"},
        {10061, "ConnectionRefused"},
        {10064, "HostDown"},
        {10065, "HostUnreachable"},
        {10067, "ProcessLimit"},
        {10091, "SystemNotReady"},
        {10092, "VersionNotSupported"},
        {10093, "NotInitialized"},
        {10101, "Disconnecting"},
        {10109, "TypeNotFound"},
        {11001, "HostNotFound"},
        {11002, "TryAgain"},
        {11003, "NoRecovery"},
        {11004, "NoData"},
    };
    const auto found = names.find(socketErrorCode);
    // An unlisted code is returned as its decimal digits, so the caller still gets something to
    // search for: 10054 gives "ConnectionReset", 12345 gives "12345".
    return found != names.end() ? std::string(found->second) : std::to_string(socketErrorCode);
}

std::string FailureStackTrace(const std::exception& failure) {
    const auto* launcher = dynamic_cast<const LauncherError*>(&failure);
    // Only a LauncherError records a stack; other exceptions yield an empty string.
    return launcher != nullptr ? launcher->Stack().ToString() : std::string();
}

const std::exception* ExceptionObject(const std::exception_ptr& failure) {
    if (!failure) {
        return nullptr;
    }
    try {
        // Rethrowing is the standard way to reach the object behind an exception_ptr. Under the
        // ABI used here it does not copy the object, so the address outlives the handler for as
        // long as some exception_ptr owns it.
        std::rethrow_exception(failure);
    } catch (const std::exception& object) {
        return &object;
    } catch (...) {
        // A thrown int or other foreign type looks the same to callers as an empty pointer.
        return nullptr;
    }
}

}  // namespace QuendaLauncher
