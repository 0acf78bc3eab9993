// How the main view model shows an operation's progress: the reports of the running operation
// turned into its phase, texts, percentages, speeds and time left.

#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"
#include "QuendaLauncher/ViewModels/Main/ProgressTexts.h"

namespace QuendaLauncher {

namespace {

// Goes from the most definite source to the vaguest: the reported phase, the wording of the
// message, then the launcher's state. With neither phase nor telling message, Repairing counts as
// Installing and a state not named here as Downloading.
GameInstallationPhase PhaseOf(const DualProgress& report, LauncherState state) {
    if (report.Phase) {
        return static_cast<GameInstallationPhase>(*report.Phase);
    }
    if (ProgressTexts::IsInstallingGameFilesText(report.Message)) {
        return GameInstallationPhase::Installing;
    }
    if (ProgressTexts::IsPreparationText(report.Message)) {
        return GameInstallationPhase::Preparing;
    }
    switch (state) {
        case LauncherState::Verifying:
            return GameInstallationPhase::Verifying;
        case LauncherState::Repairing:
            return GameInstallationPhase::Installing;
        default:
            return GameInstallationPhase::Downloading;
    }
}

QString Text(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// The generation is fixed when the progress object is made. Reports that arrive after generation_
// has moved on belong to an earlier operation and are dropped by ApplyProgressReport.
std::shared_ptr<ThrottledProgress<DualProgress>> MainViewModel::CreateDualProgress() {
    const std::uint32_t generation = generation_.load();
    return std::make_shared<ThrottledProgress<DualProgress>>(
        Context().Ui, Context().Timers, [this, lifetime = Lifetime(), generation](DualProgress report) {
            if (lifetime->IsAlive()) {
                ApplyProgressReport(report, generation);
            }
        });
}

void MainViewModel::ApplyProgressReport(const DualProgress& report, std::uint32_t generation) {
    if (generation != generation_.load() || State() == LauncherState::Idle ||
        (operation_ && operation_->IsCancelled())) {
        return;
    }
    const GameInstallationPhase phase = PhaseOf(report, State());
    if (phase_ != phase) {
        // The speed of one phase must not flow into the next, so the averages start afresh before
        // this report is measured below. An empty phase_ differs from every phase and leads here
        // too.
        ResetTransferRateTracking();
    }
    phase_ = phase;

    SetProgressPercent(report.OverallPercent);
    SetFileProgressPercent(report.FilePercent);
    SetProgressText(Text(report.Message));
    SetProgressDetailText(Text(ProgressTexts::DetailText(report)));
    if (State() == LauncherState::Downloading && ProgressTexts::IsInstallingGameFilesText(report.Message)) {
        // Moved on before the status line is made further down, which reads the state again.
        SetState(LauncherState::Installing);
    }
    SetActivePeers(report.ActivePeers);
    SetActiveSeeds(report.ActiveSeeds);
    SetDownloadingFromServer(report.DownloadingFromServer);
    if (report.CurrentFile) {
        activity_.AddRecentItem(*report.CurrentFile);
    }

    // Taken from the timer queue's own clock, so the rates follow the same time as the timers.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         Context().Timers.Clock().SteadyNow().time_since_epoch())
                         .count();
    const bool measured = rates_.Update(report, now);
    if (services_.Activity != nullptr) {
        services_.Activity->DownloadBytesPerSecond = rates_.PublishedSpeed();
    }

    const std::string speedText = report.SpeedText.value_or(std::string());
    if (measured) {
        // Fractions are dropped: 0.7 bytes per second becomes 0 and clears the display instead of
        // showing a zero speed.
        const auto speed = static_cast<std::int64_t>(rates_.SmoothedSpeed());
        SetDownloadSpeed(speed >= 1 ? Text("DL " + ByteSizeFormatter::Format(speed) + "/s") : QString());
    } else if (report.BytesPerSecond > 0 && !speedText.empty()) {
        // Without a measurement the report's own text is used, marked DL if it comes with a rate.
        // An empty text clears the display.
        SetDownloadSpeed(Text("DL " + speedText));
    } else {
        SetDownloadSpeed(Text(speedText));
    }

    const std::string writeText = report.WriteSpeedText.value_or(std::string());
    if (!writeText.empty()) {
        SetWriteSpeed(Text("Write " + writeText));
    } else if (!ProgressTexts::IsInstallingPayloadText(report.Message)) {
        // During the payload installation a report without a write speed leaves the last one
        // standing; in other steps it clears it.
        SetWriteSpeed({});
    }

    SetEtaText(Text(rates_.TimeLeftText(report, measured)));
    // A report without a message leaves the status line as it was.
    if (!report.Message.empty()) {
        SetStatusText(Text(ProgressTexts::StatusLine(report, State())));
    }
    RaiseDownloadSourceNotifications();
    NotifyPatcherProperties();
}

std::string MainViewModel::FormatElapsed(std::chrono::steady_clock::duration elapsed) {
    return ProgressTexts::FormatElapsed(elapsed);
}

void MainViewModel::ResetTransferRateTracking() {
    rates_.Reset();
    // The published speed goes to 0 as well, or readers of the shared activity would still see
    // that of the phase before.
    if (services_.Activity != nullptr) {
        services_.Activity->DownloadBytesPerSecond = 0;
    }
}

}  // namespace QuendaLauncher
