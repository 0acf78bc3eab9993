/*
 * Runs secrets through the platform's data protection with the stored entropy; bytes protected
 * under one entropy open only with the same one.
 */
#include "QuendaLauncher/Services/Accounts/SecretProtector.h"

#include "QuendaLauncher/Platform/DataProtection.h"

namespace QuendaLauncher {

namespace {
// The span borrows the string's storage, so the string must outlive the call.
std::span<const std::uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace

std::vector<std::uint8_t> UserSecretProtector::Protect(std::span<const std::uint8_t> plain) {
    return Platform::ProtectData(plain, Bytes(entropy_));
}

std::vector<std::uint8_t> UserSecretProtector::Unprotect(std::span<const std::uint8_t> protectedBytes) {
    return Platform::UnprotectData(protectedBytes, Bytes(entropy_));
}

}  // namespace QuendaLauncher
