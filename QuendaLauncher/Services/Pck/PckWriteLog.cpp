/*
 * Logs one line before an archive is written and one after it. The second line needs SHA-256
 * digests, which come from a digester handed over earlier through RememberWrittenDigests when its
 * file stamps still match, or else from reading the files on the calling thread. A digester must
 * therefore be remembered before the complete line is asked for. The remembered and the pending
 * digesters share one mutex, and the destructor waits for the pending ones.
 */
#include "QuendaLauncher/Services/Pck/PckWriteLog.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "QuendaLauncher/Platform/Descriptor.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Pck/PckLibraryFailures.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;

namespace {

// 1 MiB, allocated once per computation and reused for both files.
constexpr std::size_t kDigestBufferSize = 1 << 20;

// Streams one file through the shared buffer into its own digest and the archive's.
std::string HashFileInto(const fs::path& path, std::vector<std::uint8_t>& buffer, Sha256Hasher& archive,
                         const std::stop_token& token) {
    Platform::Descriptor fd = Platform::OpenFile(path, Platform::OpenMode::Read);
    Sha256Hasher file;
    for (;;) {
        // Checked before each block, so a stop takes effect after at most one more read.
        ThrowIfStopRequested(token);
        const std::size_t count =
            Platform::ReadSome(fd.Get(), reinterpret_cast<char*>(buffer.data()), buffer.size(), path);
        // A read of zero bytes is the end of the file; an empty file gives the digest of no data.
        if (count == 0) {
            break;
        }
        // A read may fill only part of the buffer; what lies beyond count is left over from an
        // earlier block and must not be hashed.
        const auto block = std::span<const std::uint8_t>(buffer).first(count);
        file.Add(block);
        archive.Add(block);
    }
    return file.FinishHex();
}

// The leading comma lets each pair be appended straight after launcherVersion.
std::string KeyValue(std::string_view key, std::string_view value) {
    return fmt::format(", {}={}", key, value);
}

std::string FlagText(bool value) {
    return value ? "True" : "False";
}

}  // namespace

PckWriteLog::PckWriteLog(std::string launcherVersion) : launcherVersion_(std::move(launcherVersion)) {}

PckWriteLog::~PckWriteLog() {
    std::vector<Digester> pending;
    {
        // The list is taken out under the lock and waited on without it, so the mutex is not held
        // for as long as the digests take.
        std::lock_guard lock(rememberedMutex_);
        pending.swap(pending_);
    }
    for (const Digester& digester : pending) {
        digester->Wait();
    }
}

void PckWriteLog::LogPckWriteStart(const fs::path& archivePath, std::string_view mode,
                                   std::optional<bool> isAesEncrypted, std::optional<int> totalFiles,
                                   int upserts, int removals) const {
    std::string line = "PCK write start: launcherVersion=" + launcherVersion_;
    line += KeyValue("mode", mode);
    line += KeyValue("path", archivePath.string());
    line += KeyValue("isAesEncrypted", isAesEncrypted ? FlagText(*isAesEncrypted) : "unknown");
    line += KeyValue("totalFiles", totalFiles ? std::to_string(*totalFiles) : "unknown");
    line += KeyValue("upserts", std::to_string(upserts));
    line += KeyValue("removals", std::to_string(removals));
    Logger::Info(line);
}

void PckWriteLog::LogPckWriteComplete(const fs::path& archivePath, std::string_view mode,
                                      std::stop_token token) const {
    ThrowIfStopRequested(token);
    // The entry count and the encryption flag are read back from the written file, not taken from
    // what the caller asked for.
    const Pck::PckArchiveInfo info =
        CallArchiveLibrary([&] { return Pck::PckArchiveReader::Open(archivePath); });
    const fs::path pkx = Pck::PckPathUtils::GetPkxPath(archivePath);
    const auto pckSize = Platform::FileSize(archivePath);
    const auto pkxSize = Platform::FileSize(pkx);
    std::string line = "PCK write complete: launcherVersion=" + launcherVersion_;
    line += KeyValue("mode", mode);
    line += KeyValue("path", archivePath.string());
    line += KeyValue("isAesEncrypted", FlagText(info.IsAesEncrypted));
    line += KeyValue("files", std::to_string(info.Entries.size()));
    // Holds copies of the line and the sizes, because it may run after this method has returned. A
    // file without a size is logged as 0.
    const auto withHashes = [line, pckSize, pkxSize](const WrittenArchiveHashes& hashes) {
        std::string whole = line;
        whole += KeyValue("pckSize", std::to_string(pckSize.value_or(0)));
        whole += KeyValue("pckHash", hashes.PckHash);
        whole += KeyValue("pkxSize", std::to_string(pkxSize.value_or(0)));
        whole += KeyValue("pkxHash", hashes.PkxHash);
        whole += KeyValue("archiveHash", hashes.ArchiveHash);
        return whole;
    };

    if (const Digester remembered = TakeRemembered(archivePath, pkx)) {
        // The save is still reading the files it wrote: the line follows when it is done, so that
        // the archive can go live meanwhile.
        {
            // Finished digesters are dropped here, so the list does not grow with every write. The
            // new one is listed before its callback is attached, so the destructor can find it.
            std::lock_guard lock(rememberedMutex_);
            std::erase_if(pending_, [](const Digester& digester) { return digester->IsDone(); });
            pending_.push_back(remembered);
        }
        // The callback captures no reference to this object or to the caller's arguments. Missing
        // digests turn the complete line into a warning.
        remembered->WhenDone(
            [withHashes, path = archivePath.string()](const std::optional<Pck::PckWrittenDigests>& digests) {
                if (!digests) {
                    Logger::Warning(
                        "PCK write complete line not written, the written files could not be read: " + path);
                    return;
                }
                Logger::Info(withHashes(WrittenArchiveHashes{
                    digests->MainHash, digests->PkxHash.value_or("none"), digests->CombinedHash}));
            });
        return;
    }
    // The sizes read above decide which paths are passed on, so an absent file is never opened for
    // hashing. Only this path can be stopped while it hashes.
    Logger::Info(withHashes(ComputeWrittenArchiveHashes(pckSize ? std::optional(archivePath) : std::nullopt,
                                                        pkxSize ? std::optional(pkx) : std::nullopt,
                                                        std::move(token))));
}

void PckWriteLog::RememberWrittenDigests(Digester digests) const {
    constexpr std::size_t kKept = 4;
    std::lock_guard lock(rememberedMutex_);
    // The oldest is at the front: after A, B, C and D, remembering E leaves B, C, D and E.
    if (remembered_.size() == kKept) {
        remembered_.erase(remembered_.begin());
    }
    remembered_.push_back(std::move(digests));
}

PckWriteLog::Digester PckWriteLog::TakeRemembered(const fs::path& pck, const fs::path& pkx) const {
    // The stamps are taken before the lock, which keeps file access out of it. Without a .pck
    // stamp nothing can match and the caller hashes the files itself.
    const auto pckStamp = Pck::PckFileStamp::Of(pck);
    if (!pckStamp) {
        return nullptr;
    }
    const auto pkxStamp = Pck::PckFileStamp::Of(pkx);
    std::lock_guard lock(rememberedMutex_);
    for (auto it = remembered_.begin(); it != remembered_.end(); ++it) {
        // Both stamps must agree, so digests of files that have changed since are not logged. The
        // .pkx stamp is optional: absent on both sides counts as equal, absent on one side does
        // not.
        if ((*it)->MainStamp() == *pckStamp && (*it)->PkxStamp() == pkxStamp) {
            Digester found = std::move(*it);
            remembered_.erase(it);
            return found;
        }
    }
    return nullptr;
}

WrittenArchiveHashes PckWriteLog::ComputeWrittenArchiveHashes(const std::optional<fs::path>& pckPath,
                                                              const std::optional<fs::path>& pkxPath,
                                                              std::stop_token token) {
    // Without the .pck nothing is read, even if a .pkx exists; its hash is then "unknown" rather
    // than "none".
    if (!pckPath) {
        return WrittenArchiveHashes{"missing", pkxPath ? "unknown" : "none", "missing"};
    }
    // Fed by both calls below, so their order matters: the .pck goes in first, then the .pkx. With
    // no .pkx, ArchiveHash equals PckHash.
    Sha256Hasher archive;
    std::vector<std::uint8_t> buffer(kDigestBufferSize);
    WrittenArchiveHashes hashes;
    hashes.PckHash = HashFileInto(*pckPath, buffer, archive, token);
    hashes.PkxHash = pkxPath ? HashFileInto(*pkxPath, buffer, archive, token) : std::string("none");
    hashes.ArchiveHash = archive.FinishHex();
    return hashes;
}

}  // namespace QuendaLauncher
