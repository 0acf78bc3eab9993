// What the checks and repairs of the installed client share: the release they compare against
// and its cache, and the log lines that say what a check found.

#include <fmt/format.h>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Services/LauncherUpdate/ILauncherUpdateService.h"
#include "QuendaLauncher/Services/Update/IGameUpdateService.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"

namespace QuendaLauncher {

namespace {

// Bounds the sample line when thousands of entries differ; the counts in the line before it still
// cover the whole list.
constexpr std::size_t IntegritySampleRows = 8;

std::string BuildIdOrUnknown(const ChunkManifest& manifest) {
    return manifest.BuildId().empty() ? std::string("?") : std::string(manifest.BuildId());
}

}  // namespace

// Without a forced refresh the cached release is answered at once. The caller gets its own copy,
// and must keep progress alive until the task ends, because the pool work uses the bare pointer.
Task<ChunkManifest> MainViewModel::GetIntegrityTargetManifestAsync(std::stop_token token, bool forceRefresh,
                                                                   IProgress<DualProgress>* progress) {
    if (!forceRefresh && integrityTarget_) {
        co_return *integrityTarget_;
    }
    auto engine = services_.GameUpdates;
    auto fetch = [engine, token, progress] { return engine->GetCurrentManifest(token, progress); };
    std::optional<ChunkManifest> manifest = co_await OnPool(std::move(fetch));
    if (!manifest) {
        // The cache is untouched on this path, so an earlier release stays there. DownloadAsync
        // catches this type and rewords it.
        throw InvalidOperationError("Current manifest not available from server.");
    }
    // The copy comes before the move; the other order would cache a manifest already emptied.
    integrityTarget_ = *manifest;
    co_return std::move(*manifest);
}

void MainViewModel::LogIntegrityMismatches(std::string_view operationName, const ChunkManifest& manifest,
                                           const std::vector<FileHashInfo>& mismatches) const {
    if (mismatches.empty()) {
        return;
    }
    std::size_t regular = 0;
    std::size_t containers = 0;
    std::size_t inner = 0;
    for (const FileHashInfo& row : mismatches) {
        // The container is tested first, so a file inside an archive counts as inner even if its
        // own name ends in ".pck".
        if (row.ContainerPath && !row.ContainerPath->empty()) {
            ++inner;
        } else if (IsPckArchivePath(row.Path)) {
            ++containers;
        } else {
            ++regular;
        }
    }
    const std::string launcher =
        services_.LauncherUpdates ? services_.LauncherUpdates->CurrentVersion() : std::string("unknown");
    Logger::Warning(fmt::format(
        "IntegrityAction: operation={}, mismatches={}, regular={}, pckContainers={}, pckInner={}, "
        "local=v{}, target=v{}, build={}, launcher={}, canonicalManifest={}",
        operationName, mismatches.size(), regular, containers, inner, LocalVersion(), manifest.Version(),
        BuildIdOrUnknown(manifest), launcher, HasCanonicalGameManifest() ? "True" : "False"));
    std::string sample;
    for (std::size_t i = 0; i < mismatches.size() && i < IntegritySampleRows; ++i) {
        if (i > 0) {
            sample += "; ";
        }
        sample += FormatIntegrityMismatchSample(mismatches[i]);
    }
    Logger::Warning(fmt::format("IntegritySamples: operation={}, sample={}", operationName, sample));
}

// A row with container "data/a.pck" and path "b.txt" reads "data/a.pck/b.txt"; an empty container
// path is treated like none.
std::string MainViewModel::FormatCorruptedFileDisplay(const FileHashInfo& row) {
    if (!row.ContainerPath || row.ContainerPath->empty()) {
        return row.Path;
    }
    return *row.ContainerPath + "/" + row.Path;
}

std::string MainViewModel::FormatIntegrityMismatchSample(const FileHashInfo& row) {
    std::string text = FormatCorruptedFileDisplay(row);
    // Tests whether a size is known, not its value, so an empty file still shows " size=0".
    if (row.Size) {
        text += " size=" + std::to_string(*row.Size);
    }
    return text;
}

// Both parts of a two-part archive count as containers, in any letter case.
bool MainViewModel::IsPckArchivePath(std::string_view path) {
    return EndsWithIgnoringAsciiCase(path, ".pck") || EndsWithIgnoringAsciiCase(path, ".pkx");
}

}  // namespace QuendaLauncher
