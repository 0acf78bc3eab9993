/*
 * Computes SHA-256 through OpenSSL, in one call for a whole buffer or in steps through
 * Sha256Hasher, and writes bytes as hexadecimal text. A hasher is ready once constructed, takes
 * Add any number of times and ends with a single FinishHex. An OpenSSL failure raises
 * InvalidOperationError, so no caller receives an unfinished digest.
 */
#include "QuendaLauncher/Utils/Hashing.h"

#include <openssl/evp.h>

#include "QuendaLauncher/Base/Failures.h"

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
        // Upper half first, so 0x3C becomes "3c".
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

Sha256Hasher::Sha256Hasher() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run for a constructor that throws, so the context is freed here;
        // EVP_MD_CTX_free accepts null.
        EVP_MD_CTX_free(context_);
        throw InvalidOperationError("SHA-256 is unavailable");
    }
}

Sha256Hasher::~Sha256Hasher() {
    EVP_MD_CTX_free(context_);
}

void Sha256Hasher::Add(std::span<const std::uint8_t> bytes) {
    if (EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) {
        throw InvalidOperationError("SHA-256 is unavailable");
    }
}

std::string Sha256Hasher::FinishHex() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 || length != digest.size()) {
        throw InvalidOperationError("SHA-256 is unavailable");
    }
    return ToHexLower(digest);
}

}  // namespace QuendaLauncher
