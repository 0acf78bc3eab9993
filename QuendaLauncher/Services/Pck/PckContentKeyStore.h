#pragma once
// The content keys of the game's encrypted archives (AES archives and the encrypted payloads of
// their inner files), as the deployment provisions them: a list of archive file names and keys,
// kept in the data folder in the user's data protection, so that the keys are never at rest in
// the clear and another user's copy of the file opens for no one else.
//
// The list is text, one line each:
//
//     tarnesk-content-keys 1
//     # a comment
//     models.pck 00112233445566778899aabbccddeeff
//
// The first line names the format and its version. Every other line is empty, a comment
// ("#" first), or an archive's file name (".pck", no folder, no spaces) and its key as 32, 48 or
// 64 hexadecimal digits (AES-128, -192 or -256). Names are matched ignoring letter case, each at
// most once. The stored file holds the list in this form, without its comments.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "QuendaLauncher/Platform/FileSystem.h"

namespace QuendaLauncher {

class PckContentKeyStore {
public:
    static constexpr std::string_view FileName = "content-keys.dat";
    static constexpr std::string_view Header = "tarnesk-content-keys 1";
    // Bound to the protected file, so that no other protected blob of the user passes for it.
    static constexpr std::string_view Entropy = "Tarnesk content keys";
    static constexpr std::size_t MaxListBytes = 1u << 20;
    static constexpr std::size_t MaxLineBytes = 512;
    static constexpr std::size_t MaxKeys = 4096;
    static constexpr std::size_t MaxNameBytes = 255;

    // A key's bytes, overwritten with zeros when they go.
    class SecretBytes {
    public:
        SecretBytes() = default;
        explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
        SecretBytes(SecretBytes&&) noexcept = default;
        SecretBytes& operator=(SecretBytes&& other) noexcept;
        SecretBytes(const SecretBytes&) = delete;
        SecretBytes& operator=(const SecretBytes&) = delete;
        ~SecretBytes();
        const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

    private:
        std::vector<std::uint8_t> bytes_;
    };

    struct Entry {
        std::string ArchiveName;  // as the list spells it
        SecretBytes Key;
    };

    // The store's file in a data folder.
    static std::filesystem::path PathIn(const std::filesystem::path& dataRoot);

    // The keys of the list in its order; InvalidDataError naming the line that is wrong (never the
    // line's text, which may hold a key) for anything outside the format above.
    static std::vector<Entry> Parse(std::string_view list);

    // Validates the list and replaces the store's file with its protected form (atomically; the
    // folder is made when missing). Returns the number of keys. InvalidDataError for a list that is
    // not valid, CryptographicError when it cannot be protected; the old file stays then.
    static std::size_t Store(const std::filesystem::path& file, std::string_view list);

    explicit PckContentKeyStore(std::filesystem::path file);

    const std::filesystem::path& File() const { return file_; }

    // A copy of the key of the archive that path names, by its file name (a staged ".pck.new" or
    // a kept ".pck.old" stands for the archive it replaces); the caller wipes it. None when the
    // store has no key for it, or no usable file: a missing file means no keys, and one that
    // cannot be read, opened or parsed is logged (never its content) and gives none either. The
    // file is read again when it changes on disk. Safe from several threads at once.
    std::optional<std::vector<std::uint8_t>> Find(const std::filesystem::path& archive);

    // Find as the archive library and the update engine ask for keys.
    static Quenda::Data::Pck::PckContentKeyProvider ProviderOf(std::shared_ptr<PckContentKeyStore> store);

private:
    void Refresh();

    std::filesystem::path file_;
    std::mutex mutex_;
    bool loaded_ = false;                         // under mutex_
    std::optional<Platform::FileStatus> status_;  // what the keys were read from; under mutex_
    // By archive name, upper-cased for matching; under mutex_.
    std::map<std::string, SecretBytes, std::less<>> keys_;
};

}  // namespace QuendaLauncher
