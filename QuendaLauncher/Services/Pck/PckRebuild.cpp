// The staged full rebuild of an archive, and the routines every staged write shares: creation of
// the empty staged archive and the check that a written archive may replace a live one.

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "PW.Data.Pck/PckWriter.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Pck/PckPatchServiceSupport.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;
namespace Pck = PW::Data::Pck;
using PckSupport::OpenedArchive;
using PckSupport::WithLauncherCancellation;

namespace {

constexpr int kValidationSampleCount = 3;

// Overwrites key bytes with zeros when it goes, whatever way the creation ended.
struct KeyWiper {
    std::optional<Pck::Bytes>& Key;
    ~KeyWiper() {
        if (Key && !Key->empty()) {
            OPENSSL_cleanse(Key->data(), Key->size());
        }
    }
};

}  // namespace

void PckPatchService::CreateEmptyArchive(const fs::path& archivePath, const PckContainerEntry* container,
                                         std::stop_token token) {
    ThrowIfStopRequested(token);
    Pck::PckArchiveCreateOptions options;
    options.Version = PckContainerEntry::DefaultArchiveVersion;
    options.Description = std::string(PckContainerEntry::DefaultDescription);
    KeyWiper wiper{options.ContentKey};
    if (container != nullptr) {
        options.Version = container->CreationVersion();
        options.Description = std::string(container->CreationDescription());
        options.AlgorithmId = container->AlgorithmId();
        options.Encrypt = container->IsAesEncrypted();
        if (options.Encrypt && contentKeys_) {
            options.ContentKey = contentKeys_(fs::path(GetLogicalArchiveName(archivePath)));
        }
        LogPckWriteStart(archivePath, "create-empty", container->IsAesEncrypted(),
                         static_cast<int>(container->Files().size()), 0, 0);
    }
    WithLauncherCancellation(
        token, [&] { OpenedArchive created{archives_->CreateArchive(archivePath, options, token)}; });
}

void PckPatchService::ValidateWrittenArchive(const fs::path& archivePath, std::stop_token token) {
    WithLauncherCancellation(token, [&] {
        OpenedArchive opened{archives_->OpenArchive(archivePath, token)};
        const std::string failed =
            "PCK .new archive validation failed before replacement: " + archivePath.string();
        try {
            const std::vector<Pck::PckArchiveFileInfo> entries = archives_->GetFileList(opened.Archive);
            if (entries.empty()) {
                throw InvalidDataError(failed + " contains 0 files");
            }
            if (!opened.Archive.IsAesEncrypted) {
                Logger::Info(
                    fmt::format("PCK .new validation skipped: path={}, isAesEncrypted=False, files={}",
                                archivePath.string(), entries.size()));
                return;
            }
            // Decrypting and inflating a few entries shows the key and the tables agree; the whole
            // content is checked by the verification that follows the update.
            Pck::PckReadBuffers buffers;
            int sampled = 0;
            for (const auto& entry : entries) {
                if (sampled == kValidationSampleCount) {
                    break;
                }
                ThrowIfStopRequested(token);
                archives_->ReadFile(opened.Archive, entry.Path, buffers, token);
                ++sampled;
            }
            Logger::Info(
                fmt::format("PCK .new validation ok: path={}, isAesEncrypted=True, sampledFiles={}, files={}",
                            archivePath.string(), sampled, entries.size()));
        } catch (const std::exception& failure) {
            if (!IsArchiveDamage(failure)) {
                throw;
            }
            throw InvalidDataError(failed, std::current_exception());
        }
    });
}

}  // namespace QuendaLauncher
