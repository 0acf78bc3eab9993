#pragma once
// The view model of the settings dialog: the launcher's settings as observable properties, edited
// by the dialog and written back in one save that also stores the game client's settings (through
// the embedded editor), carries the language choice to the game client, switches error reports
// and then tells the dialog to close. One instance per opening of the dialog; UI thread only.
// The texts are English; the view translates them when it shows them.

#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuendaLauncher/Models/SettingsModel.h"
#include "QuendaLauncher/ViewModels/Runtime/ViewModelBase.h"
#include "QuendaLauncher/ViewModels/Settings/GameSettingsViewModel.h"

namespace QuendaLauncher {

class ISettingsService;
class IStartupService;
class IErrorReportingService;
class IGameInstallationStateService;

// One entry of the language choice: its code and its name in that language.
struct LanguageOption {
    std::string Code;
    std::string DisplayName;

    friend bool operator==(const LanguageOption&, const LanguageOption&) = default;
};

// What the composition root hands the settings dialog.
struct SettingsViewModelServices {
    std::shared_ptr<ISettingsService> Settings;
    std::shared_ptr<IStartupService> Startup;
    std::shared_ptr<IErrorReportingService> ErrorReporting;
    // Resolves the game folder whose client takes the language choice.
    std::shared_ptr<IGameInstallationStateService> InstallationStates;
    // The service's website address, for the personal invitation link.
    std::function<std::string()> WebsiteUrl;
    // The player's interface language as a launcher language code, for the "auto" choice.
    // Unset: the system's own.
    std::function<std::string()> SystemLanguage;
    // Puts the main window on top of other windows or not, at once. Unset: nothing to do.
    std::function<void(bool)> SetMainWindowTopmost;
    // Rebuilds the main window after a language change. Unset: nothing to do.
    std::function<void()> ReloadMainWindow;
    GameSettingsEnvironment GameSettings;
};

class SettingsViewModel final : public ViewModelBase {
    Q_OBJECT
    Q_PROPERTY(bool isLauncherTab READ IsLauncherTab WRITE SetIsLauncherTab NOTIFY isLauncherTabChanged)
    Q_PROPERTY(bool isGameTab READ IsGameTab WRITE SetIsGameTab NOTIFY isGameTabChanged)
    Q_PROPERTY(
        bool isDiagnosticsTab READ IsDiagnosticsTab WRITE SetIsDiagnosticsTab NOTIFY isDiagnosticsTabChanged)
    Q_PROPERTY(
        bool isGameInstalled READ IsGameInstalled WRITE SetIsGameInstalled NOTIFY isGameInstalledChanged)
    Q_PROPERTY(bool startOnBoot READ StartOnBoot WRITE SetStartOnBoot NOTIFY startOnBootChanged)
    Q_PROPERTY(bool alwaysOnTop READ AlwaysOnTop WRITE SetAlwaysOnTop NOTIFY alwaysOnTopChanged)
    Q_PROPERTY(bool showLauncherDiscordPresence READ ShowLauncherDiscordPresence WRITE
                   SetShowLauncherDiscordPresence NOTIFY showLauncherDiscordPresenceChanged)
    Q_PROPERTY(QString discordInvitationUrl READ DiscordInvitationUrl WRITE SetDiscordInvitationUrl NOTIFY
                   discordInvitationUrlChanged)
    Q_PROPERTY(QString installPath READ InstallPath WRITE SetInstallPath NOTIFY installPathChanged)
    Q_PROPERTY(QString gameClientArchitecture READ GameClientArchitecture WRITE SetGameClientArchitecture
                   NOTIFY gameClientArchitectureChanged)
    Q_PROPERTY(QString gameGpuPreference READ GameGpuPreference WRITE SetGameGpuPreference NOTIFY
                   gameGpuPreferenceChanged)
    Q_PROPERTY(bool isGpuDefault READ IsGpuDefault NOTIFY isGpuDefaultChanged)
    Q_PROPERTY(bool isGpuPowerSaving READ IsGpuPowerSaving NOTIFY isGpuPowerSavingChanged)
    Q_PROPERTY(bool isGpuHighPerformance READ IsGpuHighPerformance NOTIFY isGpuHighPerformanceChanged)
    Q_PROPERTY(
        bool sendErrorReports READ SendErrorReports WRITE SetSendErrorReports NOTIFY sendErrorReportsChanged)
    Q_PROPERTY(QVariantList languageOptions READ LanguageOptionList CONSTANT)
    Q_PROPERTY(QString selectedLanguageCode READ SelectedLanguageCode WRITE SetSelectedLanguageCode NOTIFY
                   selectedLanguageChanged)
    Q_PROPERTY(bool prefetchNextRelease READ PrefetchNextRelease WRITE SetPrefetchNextRelease NOTIFY
                   prefetchNextReleaseChanged)
    Q_PROPERTY(bool diagnosticsEnabled READ DiagnosticsEnabled WRITE SetDiagnosticsEnabled NOTIFY
                   diagnosticsEnabledChanged)
    Q_PROPERTY(bool diagnosticsSendData READ DiagnosticsSendData WRITE SetDiagnosticsSendData NOTIFY
                   diagnosticsSendDataChanged)
    Q_PROPERTY(bool diagnosticsGfxSync READ DiagnosticsGfxSync WRITE SetDiagnosticsGfxSync NOTIFY
                   diagnosticsGfxSyncChanged)
    Q_PROPERTY(
        bool isDevTabVisible READ IsDevTabVisible WRITE SetIsDevTabVisible NOTIFY isDevTabVisibleChanged)
    Q_PROPERTY(bool enableDebugLogging READ EnableDebugLogging WRITE SetEnableDebugLogging NOTIFY
                   enableDebugLoggingChanged)
    Q_PROPERTY(QString gameUpdateServerOverrideText READ GameUpdateServerOverrideText WRITE
                   SetGameUpdateServerOverrideText NOTIFY gameUpdateServerOverrideTextChanged)
    Q_PROPERTY(bool isLauncherDev READ IsLauncherDev WRITE SetIsLauncherDev NOTIFY isLauncherDevChanged)
    Q_PROPERTY(
        bool isLauncherStable READ IsLauncherStable WRITE SetIsLauncherStable NOTIFY isLauncherStableChanged)
    Q_PROPERTY(bool isGameDev READ IsGameDev WRITE SetIsGameDev NOTIFY isGameDevChanged)
    Q_PROPERTY(bool isGameStable READ IsGameStable WRITE SetIsGameStable NOTIFY isGameStableChanged)
    Q_PROPERTY(bool isSaving READ IsSaving NOTIFY isSavingChanged)
    Q_PROPERTY(bool saveSucceeded READ SaveSucceeded NOTIFY saveSucceededChanged)
    Q_PROPERTY(QString statusMessage READ StatusMessage WRITE SetStatusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(QString windowTitle READ WindowTitle NOTIFY windowTitleChanged)
    Q_PROPERTY(QString saveButtonText READ SaveButtonText NOTIFY saveButtonTextChanged)
    Q_PROPERTY(QObject* gameSettings READ GameSettings CONSTANT)
    Q_PROPERTY(QObject* saveCommand READ SaveCommand CONSTANT)

public:
    // How long "Settings saved" shows before the dialog closes.
    static constexpr auto CloseDelay = std::chrono::milliseconds(500);

    // Posts the load of the settings to the UI thread; the constructor does not wait for it.
    SettingsViewModel(ViewModelContext context, SettingsViewModelServices services,
                      QObject* parent = nullptr);

    // Opens the dialog on a tab ("Launcher", "Game" or "Diagnostics"; any other text selects
    // none). On the game tab of an installed game it reads the client's settings once; a file
    // that could not be read is left as it is and its failure is the status line.
    void InitializeForInstallState(const std::string& tab);

    // The load behind the constructor; a failure becomes "Load error: …".
    Task<> LoadSettingsAsync();
    // The save behind SaveCommand: see the class comment. A failed write becomes "Save error: …"
    // and leaves the dialog open; a successful one raises saveCompleted CloseDelay later.
    Task<> SaveAsync();
    // Carries the launcher's language choice to the game client of the settings' game folder
    // (codes as the client takes them, "auto" already resolved); only logged, never raised.
    void SyncGameLanguage(const std::string& previousLanguage, const std::string& newLanguage);

    // The main view's uninstall command, handed over when the dialog opens; no control runs it.
    void SetUninstallCommand(Command* command) { uninstall_ = command; }
    Command* UninstallCommand() const { return uninstall_; }

    const std::vector<LanguageOption>& LanguageOptions() const { return languageOptions_; }
    QVariantList LanguageOptionList() const;
    const std::optional<LanguageOption>& SelectedLanguage() const { return selectedLanguage_; }
    void SetSelectedLanguage(std::optional<LanguageOption> option);
    QString SelectedLanguageCode() const;
    // Selects the option of that code; a code that is no option clears the choice.
    void SetSelectedLanguageCode(const QString& code);

    bool IsLauncherTab() const { return isLauncherTab_; }
    void SetIsLauncherTab(bool value);
    bool IsGameTab() const { return isGameTab_; }
    void SetIsGameTab(bool value);
    bool IsDiagnosticsTab() const { return isDiagnosticsTab_; }
    void SetIsDiagnosticsTab(bool value);
    bool IsGameInstalled() const { return isGameInstalled_; }
    void SetIsGameInstalled(bool value);
    bool StartOnBoot() const { return startOnBoot_; }
    void SetStartOnBoot(bool value);
    bool AlwaysOnTop() const { return alwaysOnTop_; }
    void SetAlwaysOnTop(bool value);
    bool ShowLauncherDiscordPresence() const { return showPresence_; }
    void SetShowLauncherDiscordPresence(bool value);
    const QString& DiscordInvitationUrl() const { return invitationUrl_; }
    void SetDiscordInvitationUrl(const QString& value);
    const QString& InstallPath() const { return installPath_; }
    void SetInstallPath(const QString& value);
    const QString& GameClientArchitecture() const { return architecture_; }
    void SetGameClientArchitecture(const QString& value);
    const QString& GameGpuPreference() const { return gpuPreference_; }
    void SetGameGpuPreference(const QString& value);
    bool IsGpuDefault() const { return gpuPreference_ == "default"; }
    bool IsGpuPowerSaving() const { return gpuPreference_ == "power-saving"; }
    bool IsGpuHighPerformance() const { return gpuPreference_ == "high-performance"; }
    bool SendErrorReports() const { return sendErrorReports_; }
    void SetSendErrorReports(bool value);
    bool PrefetchNextRelease() const { return prefetchNextRelease_; }
    void SetPrefetchNextRelease(bool value);
    bool DiagnosticsEnabled() const { return diagnosticsEnabled_; }
    void SetDiagnosticsEnabled(bool value);
    bool DiagnosticsSendData() const { return diagnosticsSendData_; }
    void SetDiagnosticsSendData(bool value);
    bool DiagnosticsGfxSync() const { return diagnosticsGfxSync_; }
    void SetDiagnosticsGfxSync(bool value);
    bool IsDevTabVisible() const { return isDevTabVisible_; }
    void SetIsDevTabVisible(bool value);
    bool EnableDebugLogging() const { return enableDebugLogging_; }
    void SetEnableDebugLogging(bool value);
    const QString& GameUpdateServerOverrideText() const { return overrideText_; }
    void SetGameUpdateServerOverrideText(const QString& value);
    bool IsLauncherDev() const { return isLauncherDev_; }
    void SetIsLauncherDev(bool value);
    bool IsLauncherStable() const { return isLauncherStable_; }
    void SetIsLauncherStable(bool value);
    bool IsGameDev() const { return isGameDev_; }
    void SetIsGameDev(bool value);
    bool IsGameStable() const { return isGameStable_; }
    void SetIsGameStable(bool value);
    bool IsSaving() const { return isSaving_; }
    bool SaveSucceeded() const { return saveSucceeded_; }
    const QString& StatusMessage() const { return statusMessage_; }
    void SetStatusMessage(const QString& value);
    QString WindowTitle() const;
    QString SaveButtonText() const;

    GameSettingsViewModel* GameSettings() const { return gameSettings_; }
    AsyncCommand* SaveCommand() const { return save_; }

    // The update-server override addresses of a text: one per line, trimmed, blank lines and
    // anything but an absolute http or https address left out, in their order.
    static std::vector<std::string> ParseServerOverrides(const QString& text);

signals:
    // Raised once after a successful save, CloseDelay after "Settings saved".
    void saveCompleted();

    void isLauncherTabChanged();
    void isGameTabChanged();
    void isDiagnosticsTabChanged();
    void isGameInstalledChanged();
    void startOnBootChanged();
    void alwaysOnTopChanged();
    void showLauncherDiscordPresenceChanged();
    void discordInvitationUrlChanged();
    void installPathChanged();
    void gameClientArchitectureChanged();
    void gameGpuPreferenceChanged();
    void isGpuDefaultChanged();
    void isGpuPowerSavingChanged();
    void isGpuHighPerformanceChanged();
    void sendErrorReportsChanged();
    void selectedLanguageChanged();
    void prefetchNextReleaseChanged();
    void diagnosticsEnabledChanged();
    void diagnosticsSendDataChanged();
    void diagnosticsGfxSyncChanged();
    void isDevTabVisibleChanged();
    void enableDebugLoggingChanged();
    void gameUpdateServerOverrideTextChanged();
    void isLauncherDevChanged();
    void isLauncherStableChanged();
    void isGameDevChanged();
    void isGameStableChanged();
    void isSavingChanged();
    void saveSucceededChanged();
    void statusMessageChanged();
    void windowTitleChanged();
    void saveButtonTextChanged();

private:
    void SetIsSaving(bool value);
    void SetSaveSucceeded(bool value);
    void ApplyStartOnBoot(bool enable);
    // The code the game client takes for a stored language choice: "auto" and blank the
    // player's interface language, a code the launcher does not know "en".
    std::string ResolveLanguage(const std::string& code) const;
    static void SyncGameLanguageOf(IGameInstallationStateService* states, const std::string& previousLanguage,
                                   const std::string& newLanguage);

    SettingsViewModelServices services_;
    std::vector<LanguageOption> languageOptions_;
    GameSettingsViewModel* gameSettings_ = nullptr;
    AsyncCommand* save_ = nullptr;
    Command* uninstall_ = nullptr;

    bool isLauncherTab_ = true;
    bool isGameTab_ = false;
    bool isDiagnosticsTab_ = false;
    bool isGameInstalled_ = false;
    bool startOnBoot_ = false;
    bool alwaysOnTop_ = false;
    bool showPresence_ = false;
    QString invitationUrl_;
    QString installPath_;
    QString architecture_ = QStringLiteral("x32");
    QString gpuPreference_ = QStringLiteral("default");
    bool sendErrorReports_ = false;
    std::optional<LanguageOption> selectedLanguage_;
    bool prefetchNextRelease_ = true;
    bool diagnosticsEnabled_ = false;
    bool diagnosticsSendData_ = true;
    bool diagnosticsGfxSync_ = false;
    bool isDevTabVisible_ = false;
    bool enableDebugLogging_ = false;
    QString overrideText_;
    bool isLauncherDev_ = false;
    bool isLauncherStable_ = true;
    bool isGameDev_ = false;
    bool isGameStable_ = true;
    bool isSaving_ = false;
    bool saveSucceeded_ = false;
    QString statusMessage_;
};

}  // namespace QuendaLauncher
