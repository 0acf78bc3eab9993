/*
 * Collects the services of the installation view model from the registry into one struct; a
 * service that was not requested before is created on the way.
 */
#include "QuendaLauncher/GameInstallComposition.h"

#include "QuendaLauncher/AppConfiguration.h"
#include "QuendaLauncher/LauncherServices.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"
#include "QuendaLauncher/Services/Telemetry/LauncherAnalyticsService.h"

namespace QuendaLauncher {

GameInstallViewModelServices ComposeGameInstallServices(LauncherServices& services, bool preview) {
    ServiceRegistry& r = services.Registry();
    GameInstallViewModelServices composed;
    composed.Workflow = r.Get<IGameInstallationWorkflowService>();
    composed.InstallationStates = r.Get<IGameInstallationStateService>();
    composed.ErrorReporting = r.Get<IErrorReportingService>();
    // With telemetry switched off Analytics stays unset and its service is not created here, so
    // the view model has to cope without it.
    if (AppConfiguration::TelemetryEnabled) {
        composed.Analytics = r.Get<ILauncherAnalyticsService>();
    }
    composed.IsGameInstallPreview = preview;
    // The two-minute preparation limit, the system's folder checks and the drive's free space:
    // the defaults.
    return composed;
}

}  // namespace QuendaLauncher
