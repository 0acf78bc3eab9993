#pragma once
// The update engine's one verification: which files of the installed client differ from a
// release manifest. Sizes first, then contents of the regular files (hashes trusted from the
// hash cache while size and last-write time are unchanged), then each archive (skipped by its
// content mark when unchanged), so that a second run over an unchanged folder reads almost nothing.

#include <cstdint>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/DualProgress.h"
#include "QuendaLauncher/Models/FileHashInfo.h"
#include "QuendaLauncher/Utils/Progress.h"

namespace QuendaLauncher {

class GameUpdateService;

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
    explicit ManifestVerification(GameUpdateService& engine);

    // The entries that differ, in no particular order: regular files (the manifest's path, hash
    // and size), inner files of archives (with their container path) and whole archives that are
    // missing or cannot be read. A refused manifest, an unreadable regular file and a stop
    // request end the run with their failure; a damaged archive is a finding.
    std::vector<FileHashInfo> Run(const ChunkManifest& manifest, IProgress<DualProgress>* progress,
                                  std::stop_token token, const ManifestVerifyOptions& options);

private:
    GameUpdateService& engine_;
};

}  // namespace QuendaLauncher
