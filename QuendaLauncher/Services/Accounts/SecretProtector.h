#pragma once
// Protection of the stored passwords for the current user, behind an interface so the account
// stores can be tested with a protector that fails.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace QuendaLauncher {

class ISecretProtector {
public:
    virtual ~ISecretProtector() = default;
    // Both raise Platform::CryptographicError when the bytes cannot be protected or opened.
    virtual std::vector<std::uint8_t> Protect(std::span<const std::uint8_t> plain) = 0;
    virtual std::vector<std::uint8_t> Unprotect(std::span<const std::uint8_t> protectedBytes) = 0;
};

// The platform's per-user data protection with a fixed entropy (none when empty).
class UserSecretProtector : public ISecretProtector {
public:
    explicit UserSecretProtector(std::string entropy = {}) : entropy_(std::move(entropy)) {}
    std::vector<std::uint8_t> Protect(std::span<const std::uint8_t> plain) override;
    std::vector<std::uint8_t> Unprotect(std::span<const std::uint8_t> protectedBytes) override;

private:
    std::string entropy_;
};

}  // namespace QuendaLauncher
