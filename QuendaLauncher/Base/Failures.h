#pragma once
// The launcher's failure hierarchy: every service raises one of these, and failure
// classification reads their kind, operating-system codes, HTTP details and data keys.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Base/StackTrace.h"

namespace QuendaLauncher {

// Windows error codes that callers compare, whatever the platform underneath.
namespace WindowsError {
inline constexpr std::uint32_t FileNotFound = 2;
inline constexpr std::uint32_t PathNotFound = 3;
inline constexpr std::uint32_t AccessDenied = 5;
inline constexpr std::uint32_t WriteProtect = 19;
inline constexpr std::uint32_t SharingViolation = 32;
inline constexpr std::uint32_t LockViolation = 33;
inline constexpr std::uint32_t HandleDiskFull = 39;
inline constexpr std::uint32_t FileExists = 80;
inline constexpr std::uint32_t DiskFull = 112;
inline constexpr std::uint32_t AlreadyExists = 183;
// Not a program the system can run (here: a file without its executable mode).
inline constexpr std::uint32_t BadExeFormat = 193;
}  // namespace WindowsError

// Base of every launcher failure: a message, the failure that caused it, and data keys
// ("sh.kind", "sh.item") that travel with it to classification.
class LauncherError : public std::runtime_error {
public:
    explicit LauncherError(const std::string& message, std::exception_ptr inner = nullptr);

    virtual std::string_view TypeName() const { return "LauncherError"; }
    // The namespace that FailureFullTypeName puts before the type name.
    virtual std::string_view TypeNamespace() const { return "QuendaLauncher"; }
    virtual std::uint32_t HResult() const { return 0x80131500u; }

    const std::exception_ptr& Inner() const { return inner_; }
    const std::map<std::string, std::string>& Data() const { return data_; }
    void SetData(std::string key, std::string value) { data_[std::move(key)] = std::move(value); }
    // Where the failure was made (the raise site), for logs and error reports.
    const StackTrace& Stack() const { return stack_; }

private:
    std::exception_ptr inner_;
    std::map<std::string, std::string> data_;
    StackTrace stack_;
};

// Marks a failure of a game archive (its format, its content or the files that hold it), such
// as the archive library's own failures once translated into this hierarchy. Classification
// reports it as an archive failure where no operating-system code says more.
class ArchiveFailure {
public:
    virtual ~ArchiveFailure() = default;
};

// A caller passed a value the operation cannot accept.
class ArgumentError : public LauncherError {
public:
    ArgumentError(const std::string& message, std::string parameter, std::exception_ptr inner = nullptr)
        : LauncherError(message, std::move(inner)), parameter_(std::move(parameter)) {}
    std::string_view TypeName() const override { return "ArgumentError"; }
    std::uint32_t HResult() const override { return 0x80070057u; }
    const std::string& Parameter() const { return parameter_; }

private:
    std::string parameter_;
};

// The operation is not valid in the current state.
class InvalidOperationError : public LauncherError {
public:
    using LauncherError::LauncherError;
    std::string_view TypeName() const override { return "InvalidOperationError"; }
    std::uint32_t HResult() const override { return 0x80131509u; }
};

// A file-system or device failure, with the operating-system error and its Windows equivalent.
class IoError : public LauncherError {
public:
    explicit IoError(const std::string& message, std::exception_ptr inner = nullptr, int systemError = 0,
                     std::filesystem::path path = {});
    std::string_view TypeName() const override { return "IoError"; }
    std::uint32_t HResult() const override;

    int SystemError() const { return systemError_; }
    std::uint32_t WindowsCode() const { return windowsCode_; }
    const std::filesystem::path& Path() const { return path_; }
    bool IsSharingViolation() const {
        return windowsCode_ == WindowsError::SharingViolation || windowsCode_ == WindowsError::LockViolation;
    }
    bool IsDiskFull() const {
        return windowsCode_ == WindowsError::DiskFull || windowsCode_ == WindowsError::HandleDiskFull;
    }

private:
    int systemError_;
    std::uint32_t windowsCode_;
    std::filesystem::path path_;
};

// A file or folder that does not exist.
class NotFoundError : public IoError {
public:
    using IoError::IoError;
    std::string_view TypeName() const override { return "NotFoundError"; }
};

// The operating system refused access.
class AccessDeniedError : public LauncherError {
public:
    AccessDeniedError(const std::string& message, int systemError = 0, std::filesystem::path path = {})
        : LauncherError(message), systemError_(systemError), path_(std::move(path)) {}
    std::string_view TypeName() const override { return "AccessDeniedError"; }
    std::uint32_t HResult() const override { return 0x80070005u; }
    int SystemError() const { return systemError_; }
    const std::filesystem::path& Path() const { return path_; }

private:
    int systemError_;
    std::filesystem::path path_;
};

// Data that does not follow its format.
class InvalidDataError : public LauncherError {
public:
    using LauncherError::LauncherError;
    std::string_view TypeName() const override { return "InvalidDataError"; }
    std::uint32_t HResult() const override { return 0x80131501u; }
};

// A value too large for the field or length that must hold it.
class OverflowError : public LauncherError {
public:
    using LauncherError::LauncherError;
    std::string_view TypeName() const override { return "OverflowError"; }
    std::uint32_t HResult() const override { return 0x80131516u; }
};

// Data that followed its format once and no longer matches what it should be (hash, size).
class DamagedDataError : public InvalidDataError {
public:
    using InvalidDataError::InvalidDataError;
    std::string_view TypeName() const override { return "DamagedDataError"; }
};

// An HTTP exchange that ended in a failure status or a broken body.
class HttpError : public LauncherError {
public:
    HttpError(const std::string& message, int status, std::vector<std::string> tags = {},
              std::exception_ptr inner = nullptr)
        : LauncherError(message, inner), status_(status), tags_(std::move(tags)) {}
    std::string_view TypeName() const override { return "HttpError"; }
    std::uint32_t HResult() const override { return 0x80131620u; }
    int Status() const { return status_; }
    const std::vector<std::string>& Tags() const { return tags_; }

private:
    int status_;
    std::vector<std::string> tags_;
};

// A connection that could not be made or broke.
class NetworkError : public LauncherError {
public:
    using LauncherError::LauncherError;
    std::string_view TypeName() const override { return "NetworkError"; }
    std::uint32_t HResult() const override { return 0x80004005u; }
};

// An operation that did not finish within its time.
class TimeoutError : public NetworkError {
public:
    using NetworkError::NetworkError;
    std::string_view TypeName() const override { return "TimeoutError"; }
    std::uint32_t HResult() const override { return 0x80131505u; }
};

// The caller asked the operation to stop.
class CancelledError : public LauncherError {
public:
    CancelledError() : LauncherError("The operation was canceled.") {}
    using LauncherError::LauncherError;
    std::string_view TypeName() const override { return "CancelledError"; }
    std::uint32_t HResult() const override { return 0x8013153Bu; }
};

inline void ThrowIfStopRequested(const std::stop_token& token) {
    if (token.stop_requested()) {
        throw CancelledError();
    }
}

// The Windows error code that stands for an errno value (0 when there is none).
std::uint32_t WindowsCodeFromErrno(int systemError);

// Raises the failure that fits an errno value: access denied, not found or a general I/O error.
[[noreturn]] void ThrowSystemError(int systemError, const std::string& message,
                                   const std::filesystem::path& path = {});
[[noreturn]] void ThrowSystemError(const std::error_code& error, const std::string& message,
                                   const std::filesystem::path& path = {});

// The name and HRESULT under which a failure is logged and reported; other exceptions
// get their demangled C++ type name and E_FAIL. The full name carries the namespace.
std::string FailureTypeName(const std::exception& failure);
std::string FailureFullTypeName(const std::exception& failure);
std::uint32_t FailureHResult(const std::exception& failure);

// How deep any walk of a cause chain goes: a chain can only be as long as the failures that
// made it, but a walk never trusts that.
inline constexpr std::size_t MaxCauseChainDepth = 64;

// The one walk of a cause chain: visits a failure and then each failure that caused it (see
// InnerFailure), outermost first, at most maxDepth of them; stops early when visit returns false.
void WalkCauseChain(const std::exception& failure, const std::function<bool(const std::exception&)>& visit,
                    std::size_t maxDepth = MaxCauseChainDepth);

// Visits a failure and then each failure that caused it, outermost first
// (inner failures of LauncherError and nested exceptions alike).
void ForEachInChain(const std::exception& failure, const std::function<void(const std::exception&)>& visit);

// The last failure of the chain: the root cause, or the failure itself when it has none.
const std::exception& InnermostFailure(const std::exception& failure);

// One line for each failure of the chain, outermost first: full type name, " hr=0x" and the
// HRESULT, " file=" or " status=" details where the failure carries them, ": " and the
// message ("(no message)" when blank).
std::vector<std::string> DescribeChain(const std::exception& failure);

// The message of a failure, or "(no message)" when it is empty or white space.
std::string MessageOrPlaceholder(const std::exception& failure);

// Outside text bounded for use in a message: at most maxBytes bytes, control characters replaced.
std::string BoundForMessage(std::string_view text, std::size_t maxBytes = 256);

// Why an HTTP request failed before (or without) a status: the kinds that decide whether a
// failure points at the network path to a server.
enum class HttpRequestErrorKind {
    Unknown,
    NameResolution,
    Connection,
    SecureConnection,
    HttpProtocol,
    InvalidResponse,
    ResponseEnded,
};

// An HTTP request that failed without a status: name resolution, connection, secure
// connection, protocol. SocketError is the Windows socket code where one fits (11001 host
// not found, 10061 refused, 10054 reset, 10060 timed out), else 0.
class HttpRequestError : public NetworkError {
public:
    HttpRequestError(const std::string& message, HttpRequestErrorKind kind, int socketError = 0,
                     std::exception_ptr inner = nullptr)
        : NetworkError(message, inner), kind_(kind), socketError_(socketError) {}
    std::string_view TypeName() const override { return "HttpRequestError"; }
    HttpRequestErrorKind Kind() const { return kind_; }
    int SocketError() const { return socketError_; }

private:
    HttpRequestErrorKind kind_;
    int socketError_;
};

// A response body that broke while it was read (connection reset, premature end, a broken
// frame): the HTTP stack's own input/output failure.
class HttpIoError : public HttpRequestError {
public:
    using HttpRequestError::HttpRequestError;
    std::string_view TypeName() const override { return "HttpIoError"; }
};

// A socket operation that failed, with its Windows Sockets error code (10061 connection
// refused, 10054 connection reset, 995 operation aborted …), the code callers compare.
class SocketError : public NetworkError {
public:
    SocketError(const std::string& message, int socketErrorCode, std::exception_ptr inner = nullptr)
        : NetworkError(message, std::move(inner)), socketErrorCode_(socketErrorCode) {}
    std::string_view TypeName() const override { return "SocketError"; }
    int SocketErrorCode() const { return socketErrorCode_; }

private:
    int socketErrorCode_;
};

namespace SocketErrorCodes {
inline constexpr int OperationAborted = 995;
inline constexpr int ConnectionReset = 10054;
inline constexpr int TimedOut = 10060;
inline constexpr int ConnectionRefused = 10061;
}  // namespace SocketErrorCodes

// The symbolic name of a Windows Sockets error code ("ConnectionRefused"), or the decimal
// number when the code has none.
std::string SocketErrorName(int socketErrorCode);

// Several failures of work that ran at the same time; the first one is also its Inner().
class AggregateError : public LauncherError {
public:
    explicit AggregateError(std::vector<std::exception_ptr> innerErrors,
                            const std::string& message = "One or more errors occurred.");
    std::string_view TypeName() const override { return "AggregateError"; }
    const std::vector<std::exception_ptr>& InnerErrors() const { return innerErrors_; }

private:
    std::vector<std::exception_ptr> innerErrors_;
};

// One line describing a single failure: full type name, " hr=0x" and the HRESULT, " file=",
// " status=" or " socket=" where the failure carries one, ": " and the message.
std::string DescribeFailure(const std::exception& failure);

// The stack where a launcher failure was made, one frame per line; empty for other exceptions.
std::string FailureStackTrace(const std::exception& failure);

// The failure that caused this one: the inner failure of a LauncherError, else the nested
// exception of std::throw_with_nested; null when there is none.
std::exception_ptr InnerFailure(const std::exception& failure);

// The exception object an exception_ptr holds, or null when it holds none or something that
// is not a std::exception. The object lives as long as the pointer.
const std::exception* ExceptionObject(const std::exception_ptr& failure);

}  // namespace QuendaLauncher
