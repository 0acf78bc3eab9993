#pragma once
// Secrets kept for the current user only: AES-256-GCM under a random key of this user, made on
// first use and kept in a file only the user can read. An optional entropy is bound to each blob,
// so a blob opens only with the same entropy. The key is never part of the program.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher::Platform {

// Protection or unprotection failed: the user's key cannot be made or read, or a blob was made
// with another key, another entropy, or was changed.
class CryptographicError : public LauncherError {
public:
    using LauncherError::LauncherError;
    std::string_view TypeName() const override { return "CryptographicError"; }
    std::uint32_t HResult() const override { return 0x8009000Fu; }
};

enum class DataProtectionOperation { Protect, Unprotect };

// Returns true to make the operation fail as a refused protection would (tests only).
using DataProtectionFaultHook = std::function<bool(DataProtectionOperation operation)>;

// Installs a hook for the whole process while the object lives, then restores the one before it.
class ScopedDataProtectionFault {
public:
    explicit ScopedDataProtectionFault(DataProtectionFaultHook hook);
    ~ScopedDataProtectionFault();
    ScopedDataProtectionFault(const ScopedDataProtectionFault&) = delete;
    ScopedDataProtectionFault& operator=(const ScopedDataProtectionFault&) = delete;

private:
    DataProtectionFaultHook previous_;
};

// The user's key file: "Tarnesk/protection/user.key" under the user's config folder.
std::filesystem::path DataProtectionKeyPath();

// The blob of the bytes for the current user; raises CryptographicError.
std::vector<std::uint8_t> ProtectData(std::span<const std::uint8_t> plain,
                                      std::span<const std::uint8_t> entropy = {});

// The bytes of a blob made by ProtectData for this user with the same entropy; raises
// CryptographicError for anything else.
std::vector<std::uint8_t> UnprotectData(std::span<const std::uint8_t> blob,
                                        std::span<const std::uint8_t> entropy = {});

// Whether the bytes have the form of a ProtectData blob (whoever's key made it).
bool LooksLikeProtectedData(std::span<const std::uint8_t> bytes);

// Overwrites the bytes with zeros in a way the compiler keeps.
void WipeBytes(std::span<std::uint8_t> bytes);
void WipeBytes(std::string& text);

}  // namespace QuendaLauncher::Platform
