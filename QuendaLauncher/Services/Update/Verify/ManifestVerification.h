#pragma once
// The update engine's one verification: which files of the installed client differ from a
// release manifest. Sizes first, then contents of the regular files (hashes trusted from the
// hash cache while size and last-write time are unchanged), then each archive (skipped by its
// content mark when unchanged), so that a second run over an unchanged folder reads almost nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/DualProgress.h"
#include "QuendaLauncher/Models/FileHashInfo.h"
#include "QuendaLauncher/Services/Update/Common/EngineFolders.h"
#include "QuendaLauncher/Utils/Progress.h"

namespace QuendaLauncher {

class HashCacheHolder;
class IHashService;
class IPckPatchService;
class PckCheckedContainers;
class ReleaseMetadata;

// What the verification uses of the engine.
struct ManifestVerificationContext {
    std::shared_ptr<IHashService> Hashes;
    // Recovers and checks the archives; a release with containers cannot be checked without one.
    std::shared_ptr<IPckPatchService> Patches;
    // The installed release's record and the cached copy of its manifest.
    ReleaseMetadata& Metadata;
    HashCacheHolder& HashCache;
    PckCheckedContainers& Checked;
    IClock& Clock;
    EngineFolders Folders;
};

struct ManifestVerifyOptions {
    // Only entries whose scope path ("/" separated: the container of an inner file, else the
    // path) is listed; everything when absent.
    std::optional<std::set<std::string>> Scope;
    // Stamped on every report and named in the first log line.
    std::int32_t Phase = DualProgress::PhaseVerifying;
    // Inner files a synchronisation just wrote, each with its container path: the fast archive
    // check reads them again whatever the archive's mark says.
    std::vector<FileHashInfo> TouchedInnerFiles;
    // Container paths ("/" or "\" separated, any case) that must get the exact check.
    std::set<std::string> ForcedContainers;
    // Trusts no cached hash and no archive mark.
    bool FullCheck = false;
};

class ManifestVerification {
public:
    explicit ManifestVerification(ManifestVerificationContext context);

    // The entries that differ, in no particular order: regular files (the manifest's path, hash
    // and size), inner files of archives (with their container path) and whole archives that are
    // missing or cannot be read. A refused manifest, an unreadable regular file and a stop
    // request end the run with their failure; a damaged archive is a finding.
    std::vector<FileHashInfo> Run(const ChunkManifest& manifest, IProgress<DualProgress>* progress,
                                  std::stop_token token, const ManifestVerifyOptions& options);

private:
    ManifestVerificationContext context_;
};

}  // namespace QuendaLauncher
