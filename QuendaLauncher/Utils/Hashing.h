#pragma once
// SHA-256 of buffers, whole or arriving in pieces, and lower-case hexadecimal text.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace QuendaLauncher {

std::array<std::uint8_t, 32> Sha256(std::string_view bytes);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string Sha256Hex(std::string_view bytes);

std::string ToHexLower(std::span<const std::uint8_t> bytes);

// SHA-256 of bytes that arrive in pieces (a file read block by block).
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void Add(std::span<const std::uint8_t> bytes);
    // Lower-case hexadecimal digest of everything added; the hasher is spent afterwards.
    std::string FinishHex();

private:
    evp_md_ctx_st* context_;
};

}  // namespace QuendaLauncher
