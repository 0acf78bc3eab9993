/*
 * Raises the library's common failures and narrows 64-bit numbers to 32 bits, throwing where a
 * cast would lose bits.
 */
#include "PckErrors.h"

#include <fmt/format.h>

namespace Quenda::Data::Pck {

void ThrowEndOfData() {
    throw PckError(PckErrorKind::EndOfData, "Unable to read beyond the end of the stream.");
}

void ThrowOverflow() {
    throw PckError(PckErrorKind::Overflow, "Arithmetic operation resulted in an overflow.");
}

void ThrowValidationFailure(const std::filesystem::path& path, const std::string& what) {
    throw PckError(PckErrorKind::InvalidData,
                   fmt::format("Validation failed for '{}': {}", path.string(), what));
}

std::uint32_t CheckedU32(std::uint64_t value) {
    // 0xFFFFFFFF still passes; 0x100000000 would be cut to 0 by the cast.
    if (value > 0xFFFFFFFFull) {
        ThrowOverflow();
    }
    return static_cast<std::uint32_t>(value);
}

std::uint32_t CheckedU32(std::int64_t value) {
    // The sign is tested while it is still visible; the unsigned overload then checks the upper
    // bound.
    if (value < 0) {
        ThrowOverflow();
    }
    return CheckedU32(static_cast<std::uint64_t>(value));
}

}  // namespace Quenda::Data::Pck
