#pragma once
// A container's payload bundle: one zip that carries the payloads of many inner files, each
// stored under its SHA-256 text. The store decides whether a bundle is worth fetching, downloads
// or reuses it, checks its size and digest, indexes its entries in place and then serves
// payloads from the zip by key until it is disposed. Callers fall back to per-file downloads
// whenever it answers no or nothing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "QuendaLauncher/Models/PckContainerEntry.h"

struct zip;

namespace QuendaLauncher {

class PckPayloadBundleStore {
public:
    // The largest inner file an archive can hold: its entry table counts sizes in 32 bits.
    static constexpr std::int64_t MaxInnerFileSize = 0xFFFFFFFFLL;

    // Whether to fetch the bundle, and why, in the words of the prefetch log line.
    struct Decision {
        bool Use = false;
        std::string Reason;

        friend bool operator==(const Decision&, const Decision&) = default;
    };

    // (bundle path as the manifest gives it, target file, stop token): returns once the target
    // file holds the download.
    using DownloadFunction = std::function<void(const std::string& bundlePath,
                                                const std::filesystem::path& targetFile, std::stop_token)>;
    // (stage text, done, total): "CheckingBundle" once, then "ExtractingBundle" while indexing.
    using StageCallback = std::function<void(std::string_view stage, std::int64_t done, std::int64_t total)>;

    // Never fails. The payload prefetchers that will call it pass 32 as the minimum.
    static Decision ShouldUseBundle(const std::optional<PckPayloadBundle>& bundle,
                                    std::int64_t containerPayloads, std::int64_t neededPayloads,
                                    std::int64_t neededBytes, std::int64_t minimumPayloads);

    // Downloads (or reuses) and checks the bundle in the work folder and indexes it. Answers
    // null, with a Warning line and the bundle file deleted, when the bundle cannot be used;
    // only a cancellation passes through (and leaves the file for the next attempt).
    static std::unique_ptr<PckPayloadBundleStore> Create(const PckPayloadBundle& bundle,
                                                         const std::filesystem::path& workFolder,
                                                         const DownloadFunction& download,
                                                         std::stop_token token, const StageCallback& stage,
                                                         bool keepFile);

    // The bundle's file name in the work folder, "bundle-<key>.zip", where the key is the SHA-256
    // of its path, hash and size; a bundle that differs in any of them gets another file.
    static std::string BundleFileName(const PckPayloadBundle& bundle);

    ~PckPayloadBundleStore();
    PckPayloadBundleStore(const PckPayloadBundleStore&) = delete;
    PckPayloadBundleStore& operator=(const PckPayloadBundleStore&) = delete;

    // The payload stored under the key (a SHA-256 text in any letter case, blanks around it
    // ignored), or nothing. expectedSize is the manifest's size of the inner file: an entry
    // larger than any stored form of such a file, or one that does not inflate to the size it
    // claims, answers nothing with a Warning line, so the caller downloads that payload itself.
    // Reads run one at a time; throws CancelledError only before the read starts.
    std::optional<std::vector<std::uint8_t>> TryGet(std::string_view key, std::int64_t expectedSize,
                                                    std::stop_token token = {});

    // Closes the zip once a read in progress has finished, and deletes the bundle file unless it
    // is kept. Later calls, and reads after it, do nothing.
    void Dispose();

    // Distinct keys in the index.
    std::size_t Count() const { return index_.size(); }
    const std::filesystem::path& BundleFile() const { return bundleFile_; }

    // The most bytes the stored form of an inner file of the given size can take: the content
    // packed by zlib at its worst, behind the packed-payload header and the AES-GCM nonce and tag.
    static std::int64_t StoredSizeLimit(std::int64_t contentSize);

private:
    PckPayloadBundleStore(zip* archive, std::unordered_map<std::string, std::uint64_t> index,
                          std::filesystem::path bundleFile, bool keepFile);

    std::vector<std::uint8_t> ReadEntry(std::uint64_t entry, std::int64_t expectedSize);

    // Guards the zip and the disposed flag: the zip reader serves one entry at a time.
    std::mutex lock_;
    zip* zip_;
    // Lower-case key to zip entry index; built once, read without the lock.
    const std::unordered_map<std::string, std::uint64_t> index_;
    const std::filesystem::path bundleFile_;
    const bool keepFile_;
    bool disposed_ = false;
};

}  // namespace QuendaLauncher
