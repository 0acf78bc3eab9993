#pragma once
// Failures of the archive library: one error type whose kind tells callers how to classify it
// (the launcher maps kinds to its own failure classes) and whose message is the format's text.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace Quenda::Data::Pck {

enum class PckErrorKind {
    InvalidData,
    NotSupported,
    FileNotFound,
    InvalidOperation,
    Overflow,
    Cryptographic,
    EndOfData,
    ArgumentOutOfRange,
    DuplicateKey,
    Cancelled,
    Io,
};

class PckError : public std::runtime_error {
public:
    PckError(PckErrorKind kind, const std::string& message, std::exception_ptr inner = nullptr,
             int systemError = 0)
        : std::runtime_error(message), kind_(kind), inner_(std::move(inner)), systemError_(systemError) {}

    PckErrorKind Kind() const { return kind_; }
    const std::exception_ptr& Inner() const { return inner_; }
    // errno of a failed file operation, 0 otherwise.
    int SystemError() const { return systemError_; }

private:
    PckErrorKind kind_;
    std::exception_ptr inner_;
    int systemError_;
};

[[noreturn]] void ThrowEndOfData();
[[noreturn]] void ThrowOverflow();
// A saved archive that does not read back as written.
[[noreturn]] void ThrowValidationFailure(const std::filesystem::path& path, const std::string& what);

// Checked narrowing for offsets and sizes that the format keeps in 32 bits.
std::uint32_t CheckedU32(std::uint64_t value);
std::uint32_t CheckedU32(std::int64_t value);

}  // namespace Quenda::Data::Pck
