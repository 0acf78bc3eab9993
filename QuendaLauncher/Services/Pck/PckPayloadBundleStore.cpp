/*
 * Obtains a zip that holds many payloads, checks it and serves single payloads from it by key,
 * without unpacking it to disk. ShouldUseBundle weighs whether the zip is worth using; Create
 * downloads or reuses the file, checks it, indexes its entry names and passes the open zip to a
 * store, from which TryGet then reads. A bundle or entry that cannot be used yields null or
 * nothing, so the caller can fetch payloads singly, while cancellation is thrown. One lock covers
 * the zip handle and the disposed flag, so reads run one at a time and never overlap with Dispose.
 */
#include "QuendaLauncher/Services/Pck/PckPayloadBundleStore.h"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>
#include <utility>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/Descriptor.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/ZipReading.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kStageInterval = 4096;
constexpr std::size_t kDigestBlockSize = 1 << 16;
constexpr std::size_t kReadBlockSize = 1 << 20;

// The bundle path comes from the release manifest: it is only ever shown, never used as a path.
std::string Shown(std::string_view bundlePath) {
    return BoundForMessage(bundlePath, 512);
}

// The ranges are written out, so the answer depends on no locale, and a char with a negative value
// is simply not a digit.
bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The key of a zip entry: its file name (after the last separator of either kind), trimmed,
// at least two hexadecimal digits and nothing else, in lower case; nothing for other entries.
std::optional<std::string> EntryKey(std::string_view name) {
    // For example "pack/0F3c" is cut to "0F3c" and gives the key "0f3c", while "0f3c.bin" fails on
    // its dot.
    if (const std::size_t separator = name.find_last_of("/\\"); separator != std::string_view::npos) {
        name.remove_prefix(separator + 1);
    }
    name = Trim(name);
    // A folder entry such as "ab/" has nothing after its separator and is dropped here.
    if (name.size() < 2) {
        return std::nullopt;
    }
    for (const char c : name) {
        if (!IsHexDigit(c)) {
            return std::nullopt;
        }
    }
    return ToLowerAscii(name);
}

// The lower-case hexadecimal SHA-256 of a whole file.
std::string HashFile(const fs::path& path, const std::stop_token& token) {
    Platform::Descriptor fd = Platform::OpenFile(path, Platform::OpenMode::Read);
    Sha256Hasher hasher;
    std::vector<char> buffer(kDigestBlockSize);
    // The file passes through one 64 KiB buffer, so its size does not matter for memory, and a
    // stop request is noticed between blocks.
    for (;;) {
        ThrowIfStopRequested(token);
        const std::size_t got = Platform::ReadSome(fd.Get(), buffer.data(), buffer.size(), path);
        if (got == 0) {
            break;
        }
        hasher.Add(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), got));
    }
    return hasher.FinishHex();
}

// Removes the folder an earlier scheme unpacked bundles into; a failure costs nothing.
void TryDeleteDirectory(const fs::path& folder) {
    try {
        std::error_code error;
        if (!fs::is_directory(folder, error)) {
            return;
        }
        Platform::CheckFault(Platform::FileOperation::Remove, folder);
        fs::remove_all(folder, error);
        // Thrown only to reach the handler below, so that every failure ends in the same debug
        // line.
        if (error) {
            ThrowSystemError(error, "Could not delete '" + folder.string() + "'", folder);
        }
    } catch (const std::exception& failure) {
        Logger::Debug(std::string("Old payload bundle folder cleanup skipped: ") + failure.what());
    }
}

// Dispose calls this and the destructor calls Dispose, so a failed removal must not throw out of
// here.
void TryDeleteFile(const fs::path& path) {
    try {
        Platform::RemoveFile(path);
    } catch (const std::exception&) {
        // The next attempt downloads over it.
    }
}

}  // namespace

// The first test that refuses decides, and the text returned with either answer gives the reason.
// The size test applies only when both the bundle size and the needed bytes are above zero.
PckPayloadBundleStore::Decision PckPayloadBundleStore::ShouldUseBundle(
    const std::optional<PckPayloadBundle>& bundle, std::int64_t containerPayloads,
    std::int64_t neededPayloads, std::int64_t neededBytes, std::int64_t minimumPayloads) {
    if (!bundle) {
        return {false, "no bundle"};
    }
    if (neededPayloads < minimumPayloads) {
        return {false, fmt::format("only {} payloads needed (< {})", neededPayloads, minimumPayloads)};
    }
    const std::int64_t fileCount = bundle->fileCount;
    // A count of zero or less does not mark a bundle as older; Create turns such a bundle away
    // later.
    const bool older = fileCount > 0 && fileCount < containerPayloads;
    // Doubling is compared by halving, so that no figure from a manifest can overflow.
    if (older && neededPayloads < containerPayloads - neededPayloads) {
        return {false,
                fmt::format("bundle has {} payloads, container needs {}: bundle is from an older release "
                            "and only {} payloads are needed",
                            fileCount, containerPayloads, neededPayloads)};
    }
    // With 100 bytes needed, a bundle of 200 passes and one of 201 is refused. If doubling the
    // needed bytes would overflow, no 64-bit size could exceed the double, so false is the right
    // answer without the multiplication.
    if (bundle->size > 0 && neededBytes > 0 &&
        (neededBytes > std::numeric_limits<std::int64_t>::max() / 2 ? false
                                                                    : bundle->size > 2 * neededBytes)) {
        return {false, fmt::format("bundle {} bytes is more than 2x the {} bytes needed", bundle->size,
                                   neededBytes)};
    }
    if (!older) {
        return {true, "bundle covers the container"};
    }
    return {true,
            fmt::format("bundle from an older release holds up to {} of {} payloads; the rest are downloaded "
                        "per file",
                        fileCount, containerPayloads)};
}

// Path, hash and size all go into the name, so a change in any of them leads to a different file
// and an older download is not picked up by mistake. Hashing them also keeps manifest text out of
// the file name.
std::string PckPayloadBundleStore::BundleFileName(const PckPayloadBundle& bundle) {
    const std::string identity =
        fmt::format("{}\n{}\n{}", Json::Text(bundle.path), Json::Text(bundle.hash), bundle.size);
    // Not ".tmp": the full synchronisation sweeps those away, and a kept bundle must survive it.
    return "bundle-" + Sha256Hex(identity) + ".zip";
}

// With 1000 bytes of content this gives 1000 + 125 + 16 + 64 = 1205, and with none it gives 64.
// ReadEntry checks the range of contentSize first, so the sum gets no negative value.
std::int64_t PckPayloadBundleStore::StoredSizeLimit(std::int64_t contentSize) {
    // zlib's most conservative bound for any window and memory level, the 16-byte packed-payload
    // header, the zlib wrapper and the 28-byte AES-GCM nonce and tag, rounded up to 64.
    return contentSize + (contentSize + 7) / 8 + (contentSize + 63) / 64 + 64;
}

std::unique_ptr<PckPayloadBundleStore> PckPayloadBundleStore::Create(
    const PckPayloadBundle& bundle, const fs::path& workFolder, const DownloadFunction& download,
    std::stop_token token, const StageCallback& stage, bool keepFile) {
    const std::string bundlePath(Json::Text(bundle.path));
    // Leaves before the work folder is created or anything is downloaded.
    if (IsBlank(bundlePath) || bundle.fileCount < 1) {
        return nullptr;
    }
    // Declared outside the try so that the handler can remove the file; it is still empty if the
    // failure came before the name was made.
    fs::path bundleFile;
    try {
        bundleFile = workFolder / BundleFileName(bundle);
        Platform::CreateDirectories(workFolder);

        // A kept file is reused on its size alone, and only if the manifest states one. It still
        // goes through the checks below, so one with the right size but the wrong hash is deleted
        // and the next run downloads it again.
        const bool reuse =
            bundle.size > 0 && Platform::FileSize(bundleFile) == static_cast<std::uintmax_t>(bundle.size);
        if (!reuse) {
            download(bundlePath, bundleFile, token);
        }
        ThrowIfStopRequested(token);
        if (stage) {
            stage("CheckingBundle", 0, 0);
        }

        // Measured again because the download may just have written the file.
        const std::optional<std::uintmax_t> length = Platform::FileSize(bundleFile);
        if (!length) {
            throw NotFoundError("Could not find file '" + bundleFile.string() + "'", nullptr, ENOENT,
                                bundleFile);
        }
        if (bundle.size > 0 && static_cast<std::uintmax_t>(bundle.size) != *length) {
            throw InvalidDataError(
                fmt::format("Payload bundle size mismatch: expected {}, got {}", bundle.size, *length));
        }
        if (const std::string_view hash = Json::Text(bundle.hash); !IsBlank(hash)) {
            if (!EqualsIgnoringAsciiCase(HashFile(bundleFile, token), hash)) {
                throw InvalidDataError("Payload bundle hash mismatch");
            }
        }

        TryDeleteDirectory(workFolder / "bundle");

        ZipReader archive = OpenZipForReading(bundleFile, "Payload bundle");
        const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
        // Names are gathered first, so that the total is known before the first extraction report.
        std::vector<std::pair<std::string, std::uint64_t>> taking;
        for (zip_int64_t entry = 0; entry < entries; ++entry) {
            // Raw names skip libzip's character conversion; keys are plain hexadecimal digits, so
            // the encoding of the rest of the name is of no interest.
            const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(entry), ZIP_FL_ENC_RAW);
            if (name == nullptr) {
                throw InvalidDataError("Payload bundle entry " + std::to_string(entry) +
                                       " has no readable name: " + zip_strerror(archive.get()));
            }
            if (auto key = EntryKey(name)) {
                taking.emplace_back(std::move(*key), static_cast<std::uint64_t>(entry));
            }
        }
        const auto total = static_cast<std::int64_t>(taking.size());
        if (stage) {
            stage("ExtractingBundle", 0, total);
        }
        std::unordered_map<std::string, std::uint64_t> index;
        index.reserve(taking.size());
        std::int64_t done = 0;
        for (auto& [key, entry] : taking) {
            ThrowIfStopRequested(token);
            // When two entries share a key, the later one wins, so the index can end up smaller
            // than the total.
            index.insert_or_assign(std::move(key), entry);
            ++done;
            // Reports come every 4096 entries and once at the end: 10000 entries give 4096, 8192
            // and 10000.
            if (stage && (done % kStageInterval == 0 || done == total)) {
                stage("ExtractingBundle", done, total);
            }
        }

        Logger::Info(fmt::format("Payload bundle ready: {}, {}/{} payloads, {} MB (read in place)",
                                 Shown(bundlePath), index.size(), bundle.fileCount, *length / (1024 * 1024)));
        // The reader keeps ownership until the store exists; if building the store throws, the
        // reader still closes the zip. Releasing it earlier would leak the handle on that path.
        std::unique_ptr<PckPayloadBundleStore> store(
            new PckPayloadBundleStore(archive.get(), std::move(index), bundleFile, keepFile));
        archive.release();  // the store closes it now
        return store;
    } catch (const CancelledError&) {
        // Must come before the general handler, which would otherwise log the bundle as unusable
        // and delete the file.
        throw;
    } catch (const std::exception& failure) {
        if (token.stop_requested()) {
            // A download that broke off because it was asked to stop: the file stays for the next run.
            throw CancelledError();
        }
        Logger::Warning(fmt::format("Payload bundle unusable ({}): {}; falling back to per-file downloads",
                                    Shown(bundlePath), failure.what()));
        // The zip reader was destroyed when the try block was left, so the file is no longer held
        // open by it.
        if (!bundleFile.empty()) {
            TryDeleteFile(bundleFile);
        }
        return nullptr;
    }
}

PckPayloadBundleStore::PckPayloadBundleStore(zip* archive,
                                             std::unordered_map<std::string, std::uint64_t> index,
                                             fs::path bundleFile, bool keepFile)
    : zip_(archive), index_(std::move(index)), bundleFile_(std::move(bundleFile)), keepFile_(keepFile) {}

PckPayloadBundleStore::~PckPayloadBundleStore() {
    Dispose();
}

std::optional<std::vector<std::uint8_t>> PckPayloadBundleStore::TryGet(std::string_view key,
                                                                       std::int64_t expectedSize,
                                                                       std::stop_token token) {
    // Keys get the same trimming and lower-casing as the indexed names. The index is filled before
    // the store exists and only read here, so the lookup needs no lock.
    const std::string normalized = ToLowerAscii(Trim(key));
    const auto found = index_.find(normalized);
    if (found == index_.end()) {
        return std::nullopt;
    }
    ThrowIfStopRequested(token);

    // Held for the whole read: the one zip handle must not be used by two threads at once, and
    // Dispose must not discard it in the middle of a read.
    std::lock_guard lock(lock_);
    if (disposed_) {
        return std::nullopt;
    }
    try {
        return ReadEntry(found->second, expectedSize);
    } catch (const std::exception& failure) {
        // A damaged entry is answered like a missing key, and the store stays usable for other
        // keys.
        Logger::Warning(fmt::format("Payload bundle read failed for {}: {}", normalized, failure.what()));
        return std::nullopt;
    }
}

// Reads one entry in full, bounded by what the manifest says it can be. Runs under the lock.
std::vector<std::uint8_t> PckPayloadBundleStore::ReadEntry(std::uint64_t entry, std::int64_t expectedSize) {
    // Checked first, because the limit computed below relies on a size that is neither negative
    // nor huge.
    if (expectedSize < 0 || expectedSize > MaxInnerFileSize) {
        throw InvalidDataError(
            fmt::format("Expected payload size {} is outside 0..{}", expectedSize, MaxInnerFileSize));
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(zip_, entry, 0, &stat) != 0) {
        throw InvalidDataError(zip_strerror(zip_));
    }
    // libzip marks in "valid" which fields it has filled in; without this bit the size must not be
    // read.
    if ((stat.valid & ZIP_STAT_SIZE) == 0) {
        throw InvalidDataError("Payload entry does not state its size");
    }
    const std::int64_t limit = StoredSizeLimit(expectedSize);
    // This comes before the buffer is allocated, so a false claim cannot demand a huge one: for an
    // inner file of 1000 bytes, a claim of 1206 is refused. The claim is the length of the stored
    // form, so it need not equal expectedSize.
    if (stat.size > static_cast<std::uint64_t>(limit)) {
        throw InvalidDataError(
            fmt::format("Payload entry claims {} bytes; an inner file of {} bytes is stored in at "
                        "most {}",
                        stat.size, expectedSize, limit));
    }

    ZipEntryReader file(zip_fopen_index(zip_, entry, 0));
    if (!file) {
        throw InvalidDataError(zip_strerror(zip_));
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(stat.size));
    std::size_t filled = 0;
    // zip_fread may return less than asked, so the position advances by what really came. An entry
    // of 2.5 MiB needs at least three reads; an empty one skips the loop.
    while (filled < bytes.size()) {
        const zip_int64_t got =
            zip_fread(file.get(), bytes.data() + filled, std::min(bytes.size() - filled, kReadBlockSize));
        if (got < 0) {
            throw InvalidDataError(zip_file_strerror(file.get()));
        }
        // Without this check, an entry shorter than its claim would keep the loop running for
        // ever.
        if (got == 0) {
            throw InvalidDataError(
                fmt::format("Payload entry ended after {} of the {} bytes it claims", filled, stat.size));
        }
        filled += static_cast<std::size_t>(got);
    }
    // One more read: an entry that inflates past its claim is refused here, and reaching the end
    // lets libzip check the entry's CRC-32.
    std::array<std::uint8_t, 1> extra{};
    const zip_int64_t more = zip_fread(file.get(), extra.data(), extra.size());
    if (more < 0) {
        throw InvalidDataError(zip_file_strerror(file.get()));
    }
    if (more > 0) {
        throw InvalidDataError(
            fmt::format("Payload entry holds more than the {} bytes it claims", stat.size));
    }
    return bytes;
}

// Can be called repeatedly: the flag makes later calls, including the destructor's, return before
// touching the handle or the file.
void PckPayloadBundleStore::Dispose() {
    {
        std::lock_guard lock(lock_);
        if (disposed_) {
            return;
        }
        disposed_ = true;
        // The archive was only read, so it is discarded rather than closed with a write-back. This
        // happens before the file is removed, so that the store no longer holds it open.
        zip_discard(zip_);
        zip_ = nullptr;
    }
    if (!keepFile_) {
        TryDeleteFile(bundleFile_);
    }
}

}  // namespace QuendaLauncher
