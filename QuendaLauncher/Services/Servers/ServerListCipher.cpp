/*
 * Wraps and unwraps content for the server list format and finds out whether a file contains the
 * format's magic. Both directions pass through TransformWithNonce, which joins the build's key
 * with the nonce from the wrapped bytes and hands the result to Transform. That works in place, so
 * the callers first copy the content into their own string. The file probe touches no key: it
 * searches for the magic in blocks and keeps one answer behind a mutex.
 */
#include "QuendaLauncher/Services/Servers/ServerListCipher.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/Descriptor.h"
#include "QuendaLauncher/Platform/FileSystem.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

// The format's key, which the game client holds too: a build setting, since it must be the one
// of the client the launcher serves. It is a constant of the file format, not a secret: nothing
// that must stay private is ever enciphered with it.
consteval std::uint8_t HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<std::uint8_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<std::uint8_t>(c - 'A' + 10);
    }
    // Reaching a throw in a consteval function stops the build, so a bad key setting cannot
    // surface at run time.
    throw "TARNESK_SERVER_LIST_KEY holds a character that is not a hexadecimal digit";
}

consteval std::array<std::uint8_t, 32> ParseFormatKey(std::string_view hex) {
    // Checked before the loop, whose highest index is 2 * 31 + 1 = 63.
    if (hex.size() != 64) {
        throw "TARNESK_SERVER_LIST_KEY must be 64 hexadecimal digits";
    }
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        // The first digit of a pair is the high half: "3f" gives 3 << 4 | 15 = 63.
        key[i] = static_cast<std::uint8_t>(HexDigit(hex[2 * i]) << 4 | HexDigit(hex[2 * i + 1]));
    }
    return key;
}

constexpr std::array<std::uint8_t, 32> kFormatKey = ParseFormatKey(TARNESK_SERVER_LIST_KEY);

// The casts matter where char is signed: there a 0xFF byte would read as -1 and not match. Content
// shorter than two bytes has no mark.
bool StartsWithMark(std::string_view bytes) {
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xFE;
}

// The cipher key is 48 bytes, the 32 of the format key followed by the 16 of the nonce. Swapping
// the two parts would give another key stream and make existing files unreadable. The nonce must
// not be longer than NonceLength, as it is copied without a check.
void TransformWithNonce(std::span<const std::uint8_t> nonce, std::span<std::uint8_t> data) {
    std::array<std::uint8_t, kFormatKey.size() + ServerListCipher::NonceLength> key{};
    std::copy(kFormatKey.begin(), kFormatKey.end(), key.begin());
    std::copy(nonce.begin(), nonce.end(), key.begin() + kFormatKey.size());
    ServerListCipher::Transform(key, ServerListCipher::DroppedKeyStream, data);
}

// The span points into the string's own buffer, so the string must not grow while it is used. The
// offset must not exceed the size, or the subtraction wraps.
std::span<std::uint8_t> AsBytes(std::string& text, std::size_t offset) {
    return {reinterpret_cast<std::uint8_t*>(text.data()) + offset, text.size() - offset};
}

}  // namespace

void ServerListCipher::Transform(std::span<const std::uint8_t> key, std::size_t drop,
                                 std::span<std::uint8_t> data) {
    // An empty key would make the remainder below a division by zero.
    if (key.empty()) {
        throw ArgumentError("The key must not be empty.", "key");
    }
    std::array<std::uint8_t, 256> state{};
    for (std::size_t i = 0; i < state.size(); ++i) {
        state[i] = static_cast<std::uint8_t>(i);
    }
    std::uint8_t j = 0;
    for (std::size_t i = 0; i < state.size(); ++i) {
        // The cast keeps the sum modulo 256, so 200 + 100 becomes 44. A key shorter than 256 bytes
        // repeats: with 48 bytes, step 48 uses key[0] again.
        j = static_cast<std::uint8_t>(j + state[i] + key[i % key.size()]);
        std::swap(state[i], state[j]);
    }
    std::uint8_t a = 0;
    std::uint8_t b = 0;
    // Yields one key-stream byte and moves the state on. The order is part of the cipher: step a,
    // add to b, swap, and only then look up the output.
    const auto next = [&] {
        a = static_cast<std::uint8_t>(a + 1);
        b = static_cast<std::uint8_t>(b + state[a]);
        std::swap(state[a], state[b]);
        return state[static_cast<std::uint8_t>(state[a] + state[b])];
    };
    // Dropped bytes still advance the state, so writer and reader must drop the same number.
    for (std::size_t i = 0; i < drop; ++i) {
        next();
    }
    // XOR undoes itself with the same key stream: 0x41 ^ 0x5A is 0x1B, and 0x1B ^ 0x5A is 0x41
    // again.
    for (std::uint8_t& byte : data) {
        byte ^= next();
    }
}

// The caller must supply plain with its FF FE mark in front: none is added here, and TryDecrypt
// answers no without it.
std::string ServerListCipher::Encrypt(std::string_view plain) {
    std::string wrapped(Magic);
    std::array<std::uint8_t, NonceLength> nonce{};
    // Failure ends the call, since going on with the zeroed nonce would repeat one key stream
    // across files.
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
        throw InvalidOperationError("The secure random generator failed.");
    }
    wrapped.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    wrapped.append(plain);
    // Starts at 18 + 16 = 34, leaving the magic and the nonce readable for whoever unwraps the
    // file.
    TransformWithNonce(nonce, AsBytes(wrapped, Magic.size() + NonceLength));
    return wrapped;
}

bool ServerListCipher::HasMagic(std::string_view bytes) {
    return bytes.starts_with(Magic);
}

bool ServerListCipher::TryDecrypt(std::string_view bytes, std::string& result) {
    if (!HasMagic(bytes)) {
        result.assign(bytes);
        return true;
    }
    // The minimum is 18 + 16 + 2 = 36 bytes; at 35 the result is the still wrapped input.
    if (bytes.size() < MinimumWrappedLength) {
        result.assign(bytes);
        return false;
    }
    // Points into bytes, which must therefore not be a view of result: the assignment below would
    // overwrite the nonce before it is used.
    const auto* nonce = reinterpret_cast<const std::uint8_t*>(bytes.data()) + Magic.size();
    result.assign(bytes.substr(Magic.size() + NonceLength));
    TransformWithNonce({nonce, NonceLength}, AsBytes(result, 0));
    // On success the mark stays at the front of the result. On no, the result holds the
    // transformed bytes, which callers should not use.
    return StartsWithMark(result);
}

namespace {

// Looks for the magic in blocks, keeping the tail of each block for a magic that spans two, so a
// large executable is never held in memory whole.
bool FileContainsMagic(const fs::path& path) {
    Platform::Descriptor fd = Platform::OpenFile(path, Platform::OpenMode::Read);
    constexpr std::size_t kBlock = 1 << 20;
    const std::string_view magic = ServerListCipher::Magic;
    // The extra room lets a full block be read in behind the carried tail.
    std::vector<char> buffer(kBlock + magic.size());
    std::size_t carried = 0;
    for (;;) {
        const std::size_t got = Platform::ReadSome(fd.Get(), buffer.data() + carried, kBlock, path);
        if (got == 0) {
            return false;
        }
        const std::string_view window(buffer.data(), carried + got);
        if (window.find(magic) != std::string_view::npos) {
            return true;
        }
        // Carries 17 bytes, one less than the magic: enough for a magic with 5 bytes in this block
        // and 13 in the next, too few to hold a whole one.
        carried = std::min(window.size(), magic.size() - 1);
        // The ranges can overlap after a short read, as when a 20-byte window moves its last 17
        // bytes down by 3, so memcpy would not do.
        std::memmove(buffer.data(), window.data() + window.size() - carried, carried);
    }
}

}  // namespace

bool ServerListFileProbe::IsFileEncrypted(const fs::path& path) {
    // Length and time are taken before the scan. If the file is changed meanwhile, the answer is
    // stored under the old values and the next call with new ones scans again.
    std::error_code error;
    const std::uintmax_t length = fs::file_size(path, error);
    if (error) {
        return false;
    }
    const fs::file_time_type modified = fs::last_write_time(path, error);
    if (error) {
        return false;
    }
    {
        // Held for the comparison only, so a long scan does not block other callers. Two of them
        // may scan at once, and the last to finish sets the stored answer.
        std::lock_guard lock(mutex_);
        if (cached_ && cached_->Path.native() == path.native() && cached_->Length == length &&
            cached_->Modified == modified) {
            return cached_->Encrypted;
        }
    }
    bool encrypted = false;
    try {
        encrypted = FileContainsMagic(path);
    } catch (const IoError&) {
        // A file that cannot be read counts as not enciphered, but that answer is not stored, so
        // the next call tries again.
        return false;
    } catch (const AccessDeniedError&) {
        return false;
    }
    std::lock_guard lock(mutex_);
    cached_ = Answer{path, length, modified, encrypted};
    return encrypted;
}

}  // namespace QuendaLauncher
