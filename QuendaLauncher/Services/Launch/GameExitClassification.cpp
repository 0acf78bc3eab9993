/*
 * Judges the end of a launch by a fixed order of checks, where the first that applies decides, and
 * gives the verdict's name as text. It keeps no state.
 */
#include "QuendaLauncher/Services/Launch/GameExitClassification.h"

#include "QuendaLauncher/Services/Launch/GameClientContract.h"

namespace QuendaLauncher {

namespace {

constexpr std::string_view NormalEnd = GameClientContract::NormalEndStage;

}  // namespace

GameExitClassification ClassifyExit(std::int32_t exitCode,
                                    const std::optional<GameLaunchTelemetryEvent>& event) {
    // Outranks the exit code: a client that reported a problem and then returned 0 is still
    // Abnormal.
    if (event && event->IsProblem()) {
        return GameExitClassification::Abnormal;
    }
    // Must come before the non-zero test, because NoExitCode is itself non-zero and would be
    // judged Abnormal.
    if (exitCode == NoExitCode) {
        return GameExitClassification::UnknownReadiness;
    }
    if (exitCode != 0) {
        return GameExitClassification::Abnormal;
    }
    // Only the client's own spelling of "exit" counts: anything else is not its normal end path.
    if (!event || event->Event() != GameClientContract::ExitEvent) {
        return GameExitClassification::UnknownReadiness;
    }
    if (event->Reason() == NormalEnd || event->Stage() == NormalEnd) {
        return GameExitClassification::Normal;
    }
    return GameExitClassification::UnknownReadiness;
}

std::string_view ToString(GameExitClassification classification) {
    switch (classification) {
        case GameExitClassification::Normal:
            return "Normal";
        case GameExitClassification::UnknownReadiness:
            return "UnknownReadiness";
        case GameExitClassification::Abnormal:
            return "Abnormal";
    }
    // Reached only by a value cast from outside the enumerators.
    return "UnknownReadiness";
}

}  // namespace QuendaLauncher
