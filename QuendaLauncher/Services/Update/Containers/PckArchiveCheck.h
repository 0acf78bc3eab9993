#pragma once
// The archive step of a verification: checks one container of the release against the client
// folder, by its content mark and index when it can, by whole-archive hash and a full inner read
// when it must, and leaves the marks that let the next run skip an unchanged archive.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/DualProgress.h"
#include "QuendaLauncher/Models/FileHashInfo.h"
#include "QuendaLauncher/Services/Update/Containers/PckContainerState.h"
#include "QuendaLauncher/Utils/LocalHashCache.h"
#include "QuendaLauncher/Utils/Progress.h"

namespace QuendaLauncher {

class IPckPatchService;

struct PckCheckCounters {
    std::int32_t PckMissing = 0;
    std::int32_t PckExact = 0;
    std::int32_t PckArchiveSize = 0;
    std::int32_t PckArchiveHash = 0;
    std::int32_t PckInner = 0;
    std::int32_t PckUnreadable = 0;
    std::int32_t PckFailed = 0;
    std::int32_t MarkSkips = 0;
    std::int32_t IndexChecks = 0;
    std::int32_t InnerReads = 0;

    friend bool operator==(const PckCheckCounters&, const PckCheckCounters&) = default;
};

// What the archive step of one verification run shares between its containers.
struct PckArchiveCheckRun {
    const ChunkManifest* Manifest = nullptr;
    LocalHashCache* Cache = nullptr;
    // Saves the hash cache (reason, force): called after every clean full inner check, so that a
    // long verification that dies keeps the work done so far.
    std::function<void(std::string_view reason, bool force)> Checkpoint;
    std::vector<FileHashInfo>* Mismatches = nullptr;
    PckContainerState::ReferenceManifest ReferenceManifest;
    PckCheckHints Hints;
    std::set<std::string> ForcedContainers;  // upper-cased container keys ("/" separators)
    bool FullCheck = false;
    PckCheckCounters Counters;
    std::int64_t InnerDone = 0;   // inner files of the containers already finished
    std::int64_t InnerTotal = 0;  // inner files of all containers
    std::chrono::steady_clock::time_point Started;
    IProgress<DualProgress>* Progress = nullptr;
    std::int32_t Phase = DualProgress::PhaseVerifying;
};

class PckArchiveCheck {
public:
    static constexpr std::int32_t BandStart = 55;
    static constexpr std::int32_t BandEnd = 100;

    PckArchiveCheck(IPckPatchService& patches, PckContainerState& state, std::filesystem::path clientFolder,
                    IClock& clock);

    // Checks container k (0-based) of n and updates the run. An unreadable or failing container
    // is reported whole and counted; a path outside the client folder and cancellation end the
    // verification.
    void CheckContainer(PckArchiveCheckRun& run, const PckContainerEntry& container, int k, int n,
                        std::stop_token token);

private:
    void CheckExisting(PckArchiveCheckRun& run, const PckContainerEntry& container,
                       const std::filesystem::path& pck, const std::string& display, int k, int n,
                       std::stop_token token);
    void Report(PckArchiveCheckRun& run, std::int32_t overall, std::int32_t filePercent, std::string message,
                std::int64_t innerDone, bool stepStart = false) const;

    IPckPatchService& patches_;
    PckContainerState& state_;
    std::filesystem::path clientFolder_;
    IClock& clock_;
};

}  // namespace QuendaLauncher
