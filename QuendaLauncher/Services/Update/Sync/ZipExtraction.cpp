/*
 * Unpacks selected zip entries into the client folder without exposing a half-written target.
 * ExtractPackageFiles goes through the entries in zip order and checks each file entry's name,
 * even for those it does not want. A wanted entry goes through CopyEntry into a part file, is
 * hashed there, and replaces the target only when size and hash match. After the walk, any
 * expected file that never turned up fails the call.
 */
#include "QuendaLauncher/Services/Update/Sync/ZipExtraction.h"

#include <fmt/format.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Update/Containers/PckRepairPlans.h"
#include "QuendaLauncher/Services/Update/IHashService.h"
#include "QuendaLauncher/Services/Update/Sources/ObjectDownloads.h"
#include "QuendaLauncher/Utils/ZipReading.h"

namespace fs = std::filesystem;

namespace QuendaLauncher::ZipExtraction {

namespace {

std::string SizeMismatch(const std::string& key, std::int64_t expected, std::string_view got) {
    return fmt::format("Package entry size mismatch for {}: expected {}, got {}", key, expected, got);
}

// Copies the entry to part, reading at most expected bytes plus one to see whether it goes on.
void CopyEntry(zip_t* archive, zip_uint64_t index, const fs::path& part, const std::string& key,
               std::int64_t expected, std::stop_token token) {
    ZipEntryReader file(zip_fopen_index(archive, index, 0));
    if (!file) {
        throw InvalidDataError("Package entry is unreadable: " + key + ": " + zip_strerror(archive));
    }
    const Platform::Stream out = Platform::OpenStream(part, Platform::OpenMode::Create);
    std::array<char, 262'144> buffer{};
    std::int64_t written = 0;
    for (;;) {
        ThrowIfStopRequested(token);
        const std::int64_t left = expected - written;
        // Asking for one byte more than is left reveals an entry longer than declared. With 10
        // bytes expected, the first read asks for 11; once all 10 are written, the next asks for 1
        // and must get 0.
        const auto want = static_cast<zip_uint64_t>(std::min<std::int64_t>(left + 1, buffer.size()));
        const zip_int64_t got = zip_fread(file.get(), buffer.data(), want);
        if (got < 0) {
            throw InvalidDataError("Package entry is damaged: " + key + ": " + zip_file_strerror(file.get()));
        }
        if (got == 0) {
            break;
        }
        // Checked before the write, so the part file never grows beyond the expected size.
        if (got > left) {
            throw InvalidDataError(SizeMismatch(key, expected, "more"));
        }
        if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(got), out.get()) !=
            static_cast<std::size_t>(got)) {
            ThrowSystemError(errno, "Could not write '" + part.string() + "'", part);
        }
        written += got;
    }
    // Buffered bytes may fail to reach the disk only now. Flushing here turns that into an error
    // before the file is hashed.
    if (std::fflush(out.get()) != 0) {
        ThrowSystemError(errno, "Could not write '" + part.string() + "'", part);
    }
    // Catches the opposite case, an entry whose data ends early.
    if (written != expected) {
        throw InvalidDataError(SizeMismatch(key, expected, std::to_string(written)));
    }
}

}  // namespace

void ExtractPackageFiles(const fs::path& zip, const PackageFileMap& expected, const fs::path& clientFolder,
                         IHashService& hashes, std::stop_token token) {
    const ZipReader archive = OpenZipForReading(zip, "Install package");
    std::set<std::string, IgnoringCaseLess> extracted;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        ThrowIfStopRequested(token);
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t stat;
        zip_stat_init(&stat);
        // The raw flag returns the name as stored in the zip, without libzip converting its
        // encoding. The valid bits tell which fields of stat were filled in, so they are tested
        // before name and size are used.
        if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &stat) != 0 ||
            (stat.valid & ZIP_STAT_NAME) == 0) {
            throw InvalidDataError("Install package entry has no readable name: " +
                                   std::string(zip_strerror(archive.get())));
        }
        const std::string name = stat.name;
        if (name.empty() || name.back() == '/' || name.back() == '\\') {
            continue;  // folders
        }
        const std::string key = PckRepairPlans::ToForwardSlashes(name);
        // Refused even when not wanted: a zip that names a place outside the folder is not sound.
        ClientPathOf(clientFolder, key);
        const auto wanted = expected.find(key);
        if (wanted == expected.end()) {
            continue;
        }
        const InstallArchiveFileEntry& file = wanted->second;
        // Compares the declared size first, so a wrong entry is refused before anything is
        // written. A negative expected size turns into a huge unsigned number and is refused here
        // unless the entry declares that same number.
        if ((stat.valid & ZIP_STAT_SIZE) == 0 || stat.size != static_cast<zip_uint64_t>(file.size)) {
            throw InvalidDataError(
                SizeMismatch(wanted->first, file.size,
                             (stat.valid & ZIP_STAT_SIZE) ? std::to_string(stat.size) : "unknown"));
        }
        // The expected key's spelling names the file, so letter case follows the release.
        const fs::path target = ClientPathOf(clientFolder, wanted->first);
        Platform::CreateDirectories(target.parent_path());
        // The part file sits beside its target, so the final move stays within one folder. A
        // leftover from an interrupted run is removed first, and the ".tmp" ending lets
        // SyncTemporarySweep collect one that remains.
        fs::path part = target;
        part += ".package.tmp";
        Platform::RemoveFile(part);
        try {
            CopyEntry(archive.get(), index, part, wanted->first, file.size, token);
            // Hashes the file as written to disk rather than the bytes in memory, so the check
            // covers the write as well.
            const std::string hash = hashes.ComputeFileHash(part, token);
            if (!EqualsIgnoringAsciiCase(hash, Json::Text(file.hash))) {
                throw InvalidDataError(fmt::format("Package entry hash mismatch for {}: expected {}, got {}",
                                                   wanted->first, Json::Text(file.hash), hash));
            }
            // Done only after the hash matched, so a bad package leaves the existing file's
            // attributes alone.
            if (Platform::FileSize(target)) {
                Platform::MakeWritable(target);
            }
            Platform::ReplaceFile(part, target);
        } catch (...) {
            // The error code overload keeps a failed cleanup from throwing and hiding the original
            // exception.
            std::error_code ignored;
            fs::remove(part, ignored);
            throw;
        }
        // If the zip holds the same wanted file twice, each copy is checked and the later one
        // replaces the earlier.
        extracted.insert(wanted->first);
    }
    for (const auto& [key, file] : expected) {
        if (!extracted.contains(key)) {
            throw InvalidDataError("Package is missing expected file: " + key);
        }
    }
}

}  // namespace QuendaLauncher::ZipExtraction
