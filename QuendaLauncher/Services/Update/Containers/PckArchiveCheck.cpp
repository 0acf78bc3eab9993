/*
 * Checks the game's archives one at a time against the manifest and collects the differences in a
 * run object that the caller passes to each call. CheckContainer resolves the path, turns a
 * missing or failing archive into a mismatch for the whole container, and leaves an existing one
 * to CheckExisting. That method either reads the archive exactly or uses the quicker check based
 * on the hash cache. Mismatches, counters and the number of inner files done accumulate in the
 * run, and progress rates are computed from them.
 */
#include "QuendaLauncher/Services/Update/Containers/PckArchiveCheck.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Update/Common/UpdateProgressTexts.h"
#include "QuendaLauncher/Services/Update/Common/VerificationTexts.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/SafePath.h"

namespace fs = std::filesystem;

namespace QuendaLauncher {

namespace {

// Limits the log text only; the run's mismatch list keeps each issue.
constexpr std::size_t SampleCount = 8;

// The band's percent for item k of n, done of total inside it; an item without inner counts
// (total < 0) counts as complete.
std::int32_t ItemPercent(int k, int n, std::int64_t done, std::int64_t total) {
    if (n <= 0) {
        return PckArchiveCheck::BandEnd;
    }
    // Item 1 of 4 with 50 of 100 inner files done is (1 + 0.5) / 4 = 0.375 of the way through the
    // band.
    const double inside = total < 0    ? 1.0
                          : total == 0 ? 0.0
                                       : std::clamp(double(done) / double(total), 0.0, 1.0);
    return UpdateProgressTexts::InterpolatePercent(PckArchiveCheck::BandStart, PckArchiveCheck::BandEnd,
                                                   (k + inside) / n);
}

double Seconds(std::chrono::steady_clock::duration length) {
    return std::chrono::duration<double>(length).count();
}

// The first issues as the logs name them, joined by "; ".
std::string Sample(const std::vector<FileHashInfo>& issues) {
    std::string text;
    for (std::size_t i = 0; i < issues.size() && i < SampleCount; ++i) {
        text += (i == 0 ? "" : "; ") + VerificationTexts::FormatIntegritySample(issues[i]);
    }
    return text;
}

}  // namespace

PckArchiveCheck::PckArchiveCheck(IPckPatchService& patches, PckContainerState& state, fs::path clientFolder,
                                 IClock& clock)
    : patches_(patches), state_(state), clientFolder_(std::move(clientFolder)), clock_(clock) {}

// Rate and time left cover the whole run since run.Started, not just the current archive, so
// innerDone must include the files of the archives before it.
void PckArchiveCheck::Report(PckArchiveCheckRun& run, std::int32_t overall, std::int32_t filePercent,
                             std::string message, std::int64_t innerDone, bool stepStart) const {
    if (run.Progress == nullptr) {
        return;
    }
    const double elapsed = Seconds(clock_.SteadyNow() - run.Started);
    DualProgress progress;
    progress.Phase = run.Phase;
    progress.OverallPercent = overall;
    progress.FilePercent = filePercent;
    progress.Message = std::move(message);
    progress.IsStepStart = stepStart;
    progress.SpeedText = UpdateProgressTexts::FormatRate(double(innerDone), elapsed, "files");
    // The remaining amount is kept from going negative when more files are done than InnerTotal
    // announced; at zero FormatTimeLeft returns no text.
    progress.EtaText = UpdateProgressTexts::FormatTimeLeft(
        double(innerDone), double(std::max<std::int64_t>(0, run.InnerTotal - innerDone)), elapsed);
    run.Progress->Report(progress);
}

void PckArchiveCheck::CheckContainer(PckArchiveCheckRun& run, const PckContainerEntry& container, int k,
                                     int n, std::stop_token token) {
    ThrowIfStopRequested(token);
    // Outside the guard: a manifest that points out of the client folder ends the verification.
    const fs::path pck = ResolveUnderRoot(clientFolder_, container.Path());
    const std::string path(container.Path());
    const std::string display = UpdateProgressTexts::StripPckExtension(pck.filename().string());
    Report(run, ItemPercent(k, n, 0, -1), 0,
           fmt::format("Checking archive: {}/{} \u2022 {}", k + 1, n, display), run.InnerDone, true);

    std::error_code error;
    // A lookup that fails, for instance for lack of access, is handled like a missing file instead
    // of throwing.
    if (!fs::is_regular_file(pck, error)) {
        Logger::Debug(fmt::format("PCK container missing: {}/{} {} ({}), inner={}, expectedArchiveSize={}",
                                  k + 1, n, path, display, container.Files().size(),
                                  container.ArchiveSize()));
        ++run.Counters.PckMissing;
        // One entry stands for the whole archive, rather than one for each of its inner files.
        run.Mismatches->push_back(FileHashInfo::From(container));
    } else {
        try {
            CheckExisting(run, container, pck, display, k, n, token);
        } catch (const CancelledError&) {
            // Passed on before the general handler below could record a cancelled check as a
            // damaged archive.
            throw;
        } catch (const PckContainerUnreadableError& failure) {
            // When a stop was requested meanwhile, the error may be a mere effect of it; the
            // cancel then replaces the failure and no mismatch is recorded.
            ThrowIfStopRequested(token);
            Logger::Warning(
                fmt::format("PCK container requires full replacement: {} ({})", path, failure.what()));
            ++run.Counters.PckUnreadable;
            run.Mismatches->push_back(FileHashInfo::From(container));
        } catch (const std::exception& failure) {
            ThrowIfStopRequested(token);
            Logger::Warning(fmt::format("PCK verify failed for {}: {}", path, failure.what()));
            // Other failures have their own counter but the same outcome as an unreadable archive:
            // the whole container is listed and the run goes on with the next one.
            ++run.Counters.PckFailed;
            run.Mismatches->push_back(FileHashInfo::From(container));
        }
    }

    // The files count as done whatever the outcome, missing archives included, so the remaining
    // amount shrinks with each container. This comes after CheckExisting, whose progress adds its
    // own count to the old value.
    run.InnerDone += static_cast<std::int64_t>(container.Files().size());
    Report(run, ItemPercent(k + 1, n, 0, -1), n > 0 ? (k + 1) * 100 / n : 100,
           fmt::format("PCK check: {}/{} \u2022 {}", k + 1, n, display), run.InnerDone);
}

// Throws on failure and leaves it to CheckContainer to record the container. The exact path first
// tests the archive as a whole and reads the inner files only if that test does not find it
// current.
void PckArchiveCheck::CheckExisting(PckArchiveCheckRun& run, const PckContainerEntry& container,
                                    const fs::path& pck, const std::string& display, int k, int n,
                                    std::stop_token token) {
    const std::string path(container.Path());
    const std::string key = PckContainerState::ContainerKey(path);
    const auto started = clock_.SteadyNow();
    // Measured before any checking; the content marks written below use this value.
    const std::int64_t localSize = PckContainerState::LocalArchiveSize(pck);
    const auto innerCount = static_cast<std::int64_t>(container.Files().size());
    Logger::Debug(fmt::format(
        "PCK container begin: {}/{} {} ({}), inner={}, expectedArchiveSize={}, "
        "localArchiveSize={}, encrypted={}, algorithm=0x{:X}",
        k + 1, n, path, display, innerCount, container.ArchiveSize(), localSize,
        container.IsAesEncrypted() ? "True" : "False", static_cast<std::uint32_t>(container.AlgorithmId())));
    const bool stale = PckContainerState::IsUncheckedStaleArchive(pck, *run.Cache);

    // The key is put in upper case before the lookup, so ForcedContainers must hold upper-case
    // keys for a match.
    if (run.FullCheck || stale || run.ForcedContainers.contains(ToUpperInvariant(key))) {
        if (stale) {
            Logger::Warning(fmt::format(
                "PCK container has the size of a stale finished archive, reading it in full: {}", path));
        }
        const PckContainerCurrentState state = state_.GetInstalledPckContainerCurrentState(container, token);
        if (state.IsCurrent) {
            PckContainerState::WritePckContentMark(container, pck, *run.Cache, localSize);
            // Done only once the archive has proved current, here or through the inner files
            // below; a stale-sized archive with mismatches stays unmarked.
            if (stale) {
                PckContainerState::MarkStaleArchiveChecked(pck, *run.Cache);
            }
            // The exact check records the archive's stamp in both outcomes, here and after the
            // inner files were read, even if mismatches were found.
            state_.Checked().RecordStamp(key, PckContainerState::ArchiveStamp(pck));
            Logger::Info(fmt::format(
                "PCK container skipped: {} ({}), reason={}, hashTime={:.2f}s, elapsed={:.1f}s", path, display,
                state.Reason, state.HashSeconds, Seconds(clock_.SteadyNow() - started)));
            return;
        }
        ++run.Counters.PckExact;
        // The counters depend on the wording of the reason: a size mismatch must stand at its
        // start, a hash mismatch may stand anywhere in it. Changing those texts in the state class
        // would silently stop the counting.
        if (StartsWithIgnoringAsciiCase(state.Reason, "archive-size-mismatch")) {
            ++run.Counters.PckArchiveSize;
        } else if (state.Reason.find("archive-hash") != std::string::npos) {
            ++run.Counters.PckArchiveHash;
        }
        std::vector<FileHashInfo> expected;
        for (const PckInnerFileEntry& file : container.Files()) {
            // Each expected entry carries the container key, which ties the inner file to its
            // archive.
            expected.push_back(FileHashInfo::From(file, key));
        }
        Logger::Debug(
            fmt::format("PCK container exact check: {} ({}), reason={}, archiveHashTime={:.2f}s, "
                        "expectedInner={}",
                        path, display, state.Reason, state.HashSeconds, expected.size()));
        PckVerifyProgress perFile;
        // Without a progress receiver the callback stays empty. It captures local variables by
        // reference, so it must not be kept beyond this method.
        if (run.Progress != nullptr) {
            perFile = [&, k, n](int done, int total, const std::string&) {
                // run.InnerDone still holds the total of the earlier containers: with 1000 there
                // and 50 done here, 1050 is reported. A total of zero shows as 100 percent instead
                // of dividing by it.
                Report(run, ItemPercent(k, n, done, total), total <= 0 ? 100 : done * 100 / total,
                       fmt::format("PCK check: {}/{} \u2022 {} \u2022 {}/{}", k + 1, n, display, done, total),
                       run.InnerDone + done);
            };
        }
        std::vector<FileHashInfo> found =
            patches_.VerifyPckFiles(pck, path, expected, nullptr, perFile, HashCacheCheckpoint{}, token);
        const std::size_t newMismatches = found.size();
        run.Counters.PckInner += static_cast<std::int32_t>(newMismatches);
        run.Mismatches->insert(run.Mismatches->end(), std::make_move_iterator(found.begin()),
                               std::make_move_iterator(found.end()));
        state_.Checked().RecordStamp(key, PckContainerState::ArchiveStamp(pck));
        // The content mark is written only when no inner file differs, so a changed archive is not
        // marked as current. The run's checkpoint, if there is one, follows the mark so that it
        // comes after the cache was updated.
        if (newMismatches == 0) {
            PckContainerState::WritePckContentMark(container, pck, *run.Cache, localSize);
            if (stale) {
                PckContainerState::MarkStaleArchiveChecked(pck, *run.Cache);
            }
            if (run.Checkpoint) {
                run.Checkpoint("pck-verified", true);
            }
        }
        const double elapsed = Seconds(clock_.SteadyNow() - started);
        Logger::Debug(
            fmt::format("PCK container done: {} ({}), containerCorrupted={}, elapsed={:.1f}s, "
                        "rate={:.0f} inner files/s",
                        path, display, newMismatches, elapsed, elapsed > 0 ? innerCount / elapsed : 0.0));
        return;
    }

    // Reached only when no full read is demanded. Unlike the exact path, this one records no stamp
    // and writes no mark itself; it passes the cache to the check.
    const PckFastCheckResult result = state_.CheckPckContainerFast(
        *run.Manifest, container, pck, localSize, *run.Cache, run.ReferenceManifest, run.Hints, token);
    run.Mismatches->insert(run.Mismatches->end(), result.Issues.begin(), result.Issues.end());
    run.Counters.PckInner += static_cast<std::int32_t>(result.Issues.size());
    run.Counters.InnerReads += result.InnerReads;
    // A negative IndexEntries means that the archive's index was not read. Without issues that
    // counts as a skip; with issues neither counter rises, because no index was checked and the
    // archive was not skipped.
    if (result.IndexEntries < 0 && result.Issues.empty()) {
        ++run.Counters.MarkSkips;
    } else if (result.IndexEntries >= 0) {
        ++run.Counters.IndexChecks;
    }
    Logger::Info(fmt::format(
        "PCK container {}: {} ({}), reason={}, issues={}, indexEntries={}, innerReads={}, "
        "elapsed={:.2f}s",
        result.Issues.empty() ? "current" : "changed", path, display, result.Reason, result.Issues.size(),
        result.IndexEntries < 0 ? std::string("not-read") : std::to_string(result.IndexEntries),
        result.InnerReads, Seconds(clock_.SteadyNow() - started)));
    // Names at most the first SampleCount issues; the full list was already added to the run's
    // mismatches above.
    if (!result.Issues.empty()) {
        Logger::Info(fmt::format("PCK container changed entries: {}: {}", path, Sample(result.Issues)));
    }
}

}  // namespace QuendaLauncher
