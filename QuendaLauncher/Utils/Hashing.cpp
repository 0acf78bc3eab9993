#include "QuendaLauncher/Utils/Hashing.h"

#include <openssl/evp.h>

#include "QuendaLauncher/Utils/Failures.h"

namespace QuendaLauncher {

std::array<std::uint8_t, 32> Sha256(std::string_view bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw InvalidOperationError("SHA-256 is unavailable");
    }
    return digest;
}

std::string Sha256Hex(std::string_view bytes) {
    return ToHexLower(Sha256(bytes));
}

std::string ToHexLower(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const auto byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

}  // namespace QuendaLauncher
