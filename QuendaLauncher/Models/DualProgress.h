#pragma once
// The progress report of an install, update, verification or repair: overall and current-item
// percentages, transfer figures and the captions of the three columns. A value: a changed
// report is a new record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace QuendaLauncher {

struct DualProgress {
    static constexpr std::string_view DefaultCurrentFileCaption = "CURRENT FILE";
    static constexpr std::string_view DefaultTransferredCaption = "TRANSFERRED";
    static constexpr std::string_view DefaultTimeLeftCaption = "TIME LEFT";

    // Display stages of Phase.
    static constexpr std::int32_t PhasePreparing = 0;
    static constexpr std::int32_t PhaseCheckingExistingFiles = 1;
    static constexpr std::int32_t PhaseDownloading = 2;
    static constexpr std::int32_t PhaseInstalling = 3;
    static constexpr std::int32_t PhaseVerifying = 4;

    std::optional<std::int32_t> Phase;  // absent: the window derives the stage from Message
    bool IsIndeterminate = false;
    bool IsStepStart = false;  // the first report of a step
    std::int32_t OverallPercent = 0;
    std::int32_t FilePercent = 0;
    std::string Message;
    std::optional<std::string> AmountText;
    std::optional<std::string> CurrentFile;
    std::string CurrentFileCaption = std::string(DefaultCurrentFileCaption);
    std::string TransferredCaption = std::string(DefaultTransferredCaption);
    std::string TimeLeftCaption = std::string(DefaultTimeLeftCaption);
    std::int32_t ActivePeers = 0;
    std::int32_t ActiveSeeds = 0;
    bool DownloadingFromServer = false;
    std::optional<std::string> SpeedText;
    std::optional<std::string> WriteSpeedText;
    std::optional<std::string> EtaText;
    double BytesPerSecond = 0;
    std::int64_t TransferredBytes = -1;  // -1: unknown
    std::int64_t TotalBytes = -1;        // -1: unknown
    std::int64_t RemainingBytes = -1;    // -1: unknown

    // The same report at another stage.
    DualProgress WithPhase(std::optional<std::int32_t> phase) const {
        DualProgress copy = *this;
        copy.Phase = phase;
        return copy;
    }

    friend bool operator==(const DualProgress&, const DualProgress&) = default;
};

}  // namespace QuendaLauncher
