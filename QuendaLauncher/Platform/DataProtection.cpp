/*
 * Seals and opens secrets with AES-256-GCM under one random key per user. Both directions take the
 * same path: the fault hook first, then the key from its file, then one cipher run over the
 * associated data and the content. A blob is the format mark, the nonce, the ciphertext and the
 * tag, in that order, so sealing and opening must agree on those offsets. The key is read from
 * disk for each call and wiped when the call ends; the only state kept in the process is the hook,
 * behind a mutex.
 */
#include "QuendaLauncher/Platform/DataProtection.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "QuendaLauncher/Platform/Descriptor.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Platform/PrivateDirectory.h"

namespace QuendaLauncher::Platform {
namespace fs = std::filesystem;

namespace {

// The nonce has GCM's default length, so it is never set on the context. Changing a size here
// makes existing keys or blobs unreadable.
constexpr std::size_t KeySize = 32;
constexpr std::size_t NonceSize = 12;
constexpr std::size_t TagSize = 16;
// Marks the blob's format; bound into the tag with the entropy.
constexpr std::array<std::uint8_t, 4> Magic{'T', 'K', 'P', 0x01};

std::mutex& HookMutex() {
    static std::mutex mutex;
    return mutex;
}

DataProtectionFaultHook& Hook() {
    static DataProtectionFaultHook hook;
    return hook;
}

void CheckFault(DataProtectionOperation operation) {
    DataProtectionFaultHook hook;
    {
        // The hook is copied under the lock and called outside it, so a hook may itself install or
        // remove a fault without a deadlock.
        std::lock_guard lock(HookMutex());
        hook = Hook();
    }
    if (hook && hook(operation)) {
        throw CryptographicError(operation == DataProtectionOperation::Protect
                                     ? "The data could not be protected."
                                     : "The data could not be unprotected.");
    }
}

// The key, wiped when it goes.
struct Key {
    std::array<std::uint8_t, KeySize> Bytes{};
    // Runs on a throw as well as on a return, so no exit path has to wipe the key by hand.
    ~Key() { OPENSSL_cleanse(Bytes.data(), Bytes.size()); }
};

[[noreturn]] void ThrowKeyError(const std::string& what, int error) {
    throw CryptographicError("The data protection key " + what + " (" + std::strerror(error) + ").");
}

// Reads the key file; false when it does not exist.
bool ReadKey(const fs::path& path, Key& key) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. The checks below use the
    // open descriptor, so they judge the very file that is read.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.Get() < 0) {
        if (errno == ENOENT) {
            return false;
        }
        ThrowKeyError("could not be opened", errno);
    }
    struct stat status {};
    if (::fstat(fd.Get(), &status) != 0) {
        ThrowKeyError("could not be inspected", errno);
    }
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        throw CryptographicError("The data protection key is not a file of this user.");
    }
    // Closes the file to group and others where needed: 0644 & 077 is 044, so the mode becomes
    // 0600; 0600 & 077 is 0 and nothing changes.
    if ((status.st_mode & 077) != 0 && ::fchmod(fd.Get(), 0600) != 0) {
        ThrowKeyError("could not be restricted to this user", errno);
    }
    if (status.st_size != static_cast<off_t>(KeySize)) {
        throw CryptographicError("The data protection key has the wrong size.");
    }
    std::size_t done = 0;
    while (done < KeySize) {
        const ssize_t got = ::read(fd.Get(), key.Bytes.data() + done, KeySize - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // A read of 0 is an early end of file, which sets no errno, so EIO stands in for it.
            ThrowKeyError("could not be read", got < 0 ? errno : EIO);
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Writes a new random key under a private temporary name (mode 0600 from its creation, so it is
// never readable by others) and links it into place without replacing a key that another
// process made meanwhile; the key in place wins.
void CreateKey(const fs::path& path) {
    Key key;
    if (RAND_bytes(key.Bytes.data(), static_cast<int>(key.Bytes.size())) != 1) {
        throw CryptographicError("No random data protection key could be made.");
    }
    // The random suffix keeps two processes that make the key at once off each other's temporary
    // file. Its 16 bytes become 32 hex digits: 0xa7 gives "a7".
    std::array<std::uint8_t, 16> suffix{};
    if (RAND_bytes(suffix.data(), static_cast<int>(suffix.size())) != 1) {
        throw CryptographicError("No random data protection key could be made.");
    }
    std::string name = path.string() + ".";
    for (const std::uint8_t byte : suffix) {
        name += "0123456789abcdef"[byte >> 4];
        name += "0123456789abcdef"[byte & 0x0f];
    }
    const fs::path temporary = name + ".tmp";
    {
        Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.Get() < 0) {
            ThrowKeyError("could not be created", errno);
        }
        const bool written = ::write(fd.Get(), key.Bytes.data(), KeySize) == static_cast<ssize_t>(KeySize) &&
                             ::fsync(fd.Get()) == 0;
        const int error = errno;
        if (!written) {
            ::unlink(temporary.c_str());
            ThrowKeyError("could not be written", error);
        }
    }
    // link fails with EEXIST when the name is taken, where rename would replace the other
    // process's key and make blobs sealed with it unreadable. Losing this race is no error.
    const bool linked = ::link(temporary.c_str(), path.c_str()) == 0;
    const int error = errno;
    ::unlink(temporary.c_str());
    if (!linked && error != EEXIST) {
        ThrowKeyError("could not be stored", error);
    }
    try {
        FlushDirectory(path.parent_path());
    } catch (const LauncherError&) {
        // The key is in place; a folder flush that fails only risks making a new one after a crash.
    }
}

void LoadKey(Key& key) {
    const fs::path path = DataProtectionKeyPath();
    try {
        EnsurePrivateDirectory(path.parent_path());
    } catch (const LauncherError&) {
        throw CryptographicError("The data protection key folder could not be prepared.",
                                 std::current_exception());
    }
    if (ReadKey(path, key)) {
        return;
    }
    CreateKey(path);
    // Reads the key back instead of keeping the one just made, because another process may have
    // stored its own first.
    if (!ReadKey(path, key)) {
        throw CryptographicError("The data protection key vanished after it was made.");
    }
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext NewContext() {
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context) {
        throw CryptographicError("No cipher context could be made.");
    }
    return context;
}

int Length(std::size_t size) {
    // OpenSSL takes lengths as int. The limit is 2147483647 - 64 = 2147483583 bytes; anything
    // above it is refused before the cast.
    if (size > static_cast<std::size_t>(INT32_MAX) - 64) {
        throw CryptographicError("The data is too large to protect.");
    }
    return static_cast<int>(size);
}

// Feeds the format mark and the entropy as associated data.
bool AddAssociatedData(EVP_CIPHER_CTX* context, std::span<const std::uint8_t> entropy) {
    int ignored = 0;
    // A null output buffer tells OpenSSL that the input is associated data: covered by the tag but
    // not encrypted. It has to come after the init call and before any content.
    if (EVP_CipherUpdate(context, nullptr, &ignored, Magic.data(), static_cast<int>(Magic.size())) != 1) {
        return false;
    }
    return entropy.empty() ||
           EVP_CipherUpdate(context, nullptr, &ignored, entropy.data(), Length(entropy.size())) == 1;
}

}  // namespace

ScopedDataProtectionFault::ScopedDataProtectionFault(DataProtectionFaultHook hook) {
    std::lock_guard lock(HookMutex());
    // Each hook keeps the one it displaced, so nested hooks must end in the reverse order of their
    // making.
    previous_ = std::exchange(Hook(), std::move(hook));
}

ScopedDataProtectionFault::~ScopedDataProtectionFault() {
    std::lock_guard lock(HookMutex());
    Hook() = std::move(previous_);
}

fs::path DataProtectionKeyPath() {
    const fs::path config = UserConfigDirectory();
    if (config.empty()) {
        throw CryptographicError(
            "The user's config folder is unknown, so no data protection key can be kept.");
    }
    return config / "Tarnesk" / "protection" / "user.key";
}

std::vector<std::uint8_t> ProtectData(std::span<const std::uint8_t> plain,
                                      std::span<const std::uint8_t> entropy) {
    CheckFault(DataProtectionOperation::Protect);
    Key key;
    LoadKey(key);
    // 4 + 12 + plain + 16 bytes: 10 bytes of plain text give a blob of 42, and empty input still
    // gives 32, with a tag to check.
    std::vector<std::uint8_t> blob(Magic.size() + NonceSize + plain.size() + TagSize);
    std::copy(Magic.begin(), Magic.end(), blob.begin());
    std::uint8_t* nonce = blob.data() + Magic.size();
    std::uint8_t* cipher = nonce + NonceSize;
    // Every blob needs a new nonce: repeating one under the same key breaks both the secrecy and
    // the integrity of GCM.
    if (RAND_bytes(nonce, static_cast<int>(NonceSize)) != 1) {
        throw CryptographicError("No random nonce could be made.");
    }
    const CipherContext context = NewContext();
    int written = 0;
    int last = 0;
    // The chain stops at the first step that fails. The tag exists only after the final call and
    // goes right behind the ciphertext, which in GCM is as long as the plain text.
    const bool sealed =
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.Bytes.data(), nonce) == 1 &&
        AddAssociatedData(context.get(), entropy) &&
        (plain.empty() ||
         EVP_EncryptUpdate(context.get(), cipher, &written, plain.data(), Length(plain.size())) == 1) &&
        EVP_EncryptFinal_ex(context.get(), cipher + written, &last) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TagSize),
                            cipher + plain.size()) == 1;
    if (!sealed) {
        throw CryptographicError("The data could not be protected.");
    }
    return blob;
}

std::vector<std::uint8_t> UnprotectData(std::span<const std::uint8_t> blob,
                                        std::span<const std::uint8_t> entropy) {
    CheckFault(DataProtectionOperation::Unprotect);
    // Also rules out blobs too short for mark, nonce and tag, for which the subtraction that gives
    // cipherSize would wrap round.
    if (!LooksLikeProtectedData(blob)) {
        throw CryptographicError("The data is not in protected form.");
    }
    Key key;
    LoadKey(key);
    const std::uint8_t* nonce = blob.data() + Magic.size();
    const std::uint8_t* cipher = nonce + NonceSize;
    const std::size_t cipherSize = blob.size() - Magic.size() - NonceSize - TagSize;
    std::array<std::uint8_t, TagSize> tag{};
    std::copy_n(cipher + cipherSize, TagSize, tag.begin());
    std::vector<std::uint8_t> plain(cipherSize);
    const CipherContext context = NewContext();
    int written = 0;
    int last = 0;
    // Decryption writes plain text before the tag is checked; only the final call compares it. The
    // tag must therefore be set before that call, and nothing in plain may be used until it
    // succeeds.
    const bool opened =
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.Bytes.data(), nonce) == 1 &&
        AddAssociatedData(context.get(), entropy) &&
        (cipherSize == 0 ||
         EVP_DecryptUpdate(context.get(), plain.data(), &written, cipher, Length(cipherSize)) == 1) &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TagSize), tag.data()) ==
            1 &&
        EVP_DecryptFinal_ex(context.get(), plain.data() + written, &last) == 1;
    if (!opened) {
        WipeBytes(plain);
        throw CryptographicError(
            "The data could not be unprotected: it was protected by another user or key, or changed.");
    }
    return plain;
}

bool LooksLikeProtectedData(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= Magic.size() + NonceSize + TagSize &&
           std::equal(Magic.begin(), Magic.end(), bytes.begin());
}

void WipeBytes(std::span<std::uint8_t> bytes) {
    if (!bytes.empty()) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
}

// Covers the bytes up to size() and leaves the length unchanged, so wipe a text before shortening
// it.
void WipeBytes(std::string& text) {
    if (!text.empty()) {
        OPENSSL_cleanse(text.data(), text.size());
    }
}

}  // namespace QuendaLauncher::Platform
