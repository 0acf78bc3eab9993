#pragma once
// The enciphered form in which the game client may keep its server list (and in which the route
// cache may arrive): the magic, a 16-byte nonce, then the content under ARCFOUR with the first
// 1,024 key-stream bytes dropped. The format is the client's; it hides nothing from anyone who
// holds the client, so it is never used to protect anything.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace QuendaLauncher {

class ServerListCipher {
public:
    static constexpr std::string_view Magic = "TarneskServerList1";
    static constexpr std::size_t NonceLength = 16;
    // Magic, nonce and the two bytes of the UTF-16 LE mark that every wrapped content begins with.
    static constexpr std::size_t MinimumWrappedLength = Magic.size() + NonceLength + 2;
    static constexpr std::size_t DroppedKeyStream = 1024;

    // The magic, a fresh random nonce and the transformed content.
    static std::string Encrypt(std::string_view plain);
    static bool HasMagic(std::string_view bytes);
    // Unwraps a wrapped file; bytes without the magic are plain and come back unchanged with yes.
    // No for a wrapped file that is too short or whose content does not begin with FF FE.
    static bool TryDecrypt(std::string_view bytes, std::string& result);

    // ARCFOUR over data in place with the key, after dropping `drop` key-stream bytes; wrapping
    // and unwrapping are the same transformation.
    static void Transform(std::span<const std::uint8_t> key, std::size_t drop, std::span<std::uint8_t> data);
};

// Whether a file holds the cipher's magic anywhere (the client executable does when it reads its
// list enciphered). The last answer is kept for its path, length and modification time, so an
// unchanged file is not read again on every launch.
class ServerListFileProbe {
public:
    bool IsFileEncrypted(const std::filesystem::path& path);

private:
    struct Answer {
        std::filesystem::path Path;
        std::uintmax_t Length = 0;
        std::filesystem::file_time_type Modified;
        bool Encrypted = false;
    };

    std::mutex mutex_;
    std::optional<Answer> cached_;
};

}  // namespace QuendaLauncher
