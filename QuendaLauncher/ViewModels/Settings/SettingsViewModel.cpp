/*
 * Backs the launcher's settings dialog: stored settings are loaded into observable properties, and
 * a save writes them back. The constructor posts the load to the UI queue. The load goes through
 * the same setters as the dialog, so those that act at once (startup registration, topmost window,
 * log level) also act while loading. The other values wait for SaveAsync, which copies them into a
 * plain struct before the write moves to a pool thread. The game client's own file belongs to a
 * child editor, which is loaded on the game tab of an installed game and saved after the
 * launcher's record.
 */
#include "QuendaLauncher/ViewModels/Settings/SettingsViewModel.h"

#include <QVariantMap>
#include <exception>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Localization/L.h"
#include "QuendaLauncher/Services/GameClient/GameGpuPreferenceService.h"
#include "QuendaLauncher/Services/GameClient/GameLanguageSync.h"
#include "QuendaLauncher/Services/Http/Client/Uri.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Services/Settings/StartupService.h"
#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"
#include "QuendaLauncher/Services/Telemetry/InvitationLink.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace {

// Language code stored when the game should follow the system's language. ResolveLanguage turns it
// into a real code before anything is passed to the game language sync.
constexpr std::string_view AutoLanguage = "auto";

// Reads the bytes as UTF-8 and passes the length, since a string_view need not end in a null
// character. S is the way back, also in UTF-8, so text survives the round trip.
QString Q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string S(const QString& text) {
    return text.toStdString();
}

// Limits exception text to a bound of 512 before it goes to the log or the status line.
std::string MessageOf(const std::exception& failure) {
    return BoundForMessage(failure.what(), 512);
}

// What the dialog writes into the settings, taken on the UI thread before the write.
struct DialogValues {
    bool AlwaysOnTop = false;
    bool ShowPresence = false;
    std::string InvitationUrl;
    std::string InstallPath;
    std::string Architecture;
    std::string GpuPreference;
    bool EnableDebugLogging = false;
    bool SendErrorReports = false;
    bool DiagnosticsEnabled = false;
    bool DiagnosticsSendData = false;
    bool DiagnosticsGfxSync = false;
    std::string LauncherChannel;
    std::string GameChannel;
    std::string Language;
    bool PrefetchNextRelease = false;
    std::vector<std::string> ServerOverrides;

    // Runs inside the UpdateSettings callback and assigns only the dialog's own fields, so others,
    // such as isDevUnlocked, keep their value. Start on boot is absent because its setter applies
    // it to the startup service directly. An empty override list is stored as present but empty,
    // which loading treats like an unset one.
    void WriteInto(SettingsModel& record) const {
        record.alwaysOnTop = AlwaysOnTop;
        record.showLauncherDiscordPresence = ShowPresence;
        record.discordInvitationUrl = InvitationUrl;
        record.installPath = InstallPath;
        record.gameClientArchitecture = Architecture;
        record.gameGpuPreference = GpuPreference;
        record.enableDebugLogging = EnableDebugLogging;
        record.sendErrorReports = SendErrorReports;
        record.diagnosticsEnabled = DiagnosticsEnabled;
        record.diagnosticsSendData = DiagnosticsSendData;
        record.diagnosticsGfxSync = DiagnosticsGfxSync;
        record.launcherUpdateChannel = LauncherChannel;
        record.gameUpdateChannel = GameChannel;
        record.language = Language;
        record.prefetchNextRelease = PrefetchNextRelease;
        record.gameUpdateServerOverride = ServerOverrides;
    }
};

}  // namespace

// Builds the child editor first, because SetInstallPath passes the folder on to it. The supported
// languages come before the "auto" entry, and that order matters: LoadSettingsAsync falls back to
// the first option when the stored code matches none.
SettingsViewModel::SettingsViewModel(ViewModelContext context, SettingsViewModelServices services,
                                     QObject* parent)
    : ViewModelBase(context, parent), services_(std::move(services)) {
    gameSettings_ = new GameSettingsViewModel(context, services_.GameSettings, this);
    for (const LanguageInfo& language : Languages) {
        languageOptions_.push_back({std::string(language.Code), std::string(language.DisplayName)});
    }
    languageOptions_.push_back({std::string(AutoLanguage), L::Translate("Windows language")});
    save_ = MakeAsyncCommand("Save", [this] { return SaveAsync(); });
    // Uses the record already in memory, so the tab can show before the posted load has run. The
    // load repeats the check on the fresh record; both places only switch the tab on.
    if (services_.Settings && services_.Settings->Settings()->isDevUnlocked) {
        SetIsDevTabVisible(true);
    }
    // Posted so that the load does not start inside the constructor. LoadSettingsAsync reports its
    // failures through the status message, which is why the completion handler is empty.
    PostToUi([this] { LoadSettingsAsync().Start([](std::exception_ptr) {}); });
}

QVariantList SettingsViewModel::LanguageOptionList() const {
    QVariantList options;
    for (const LanguageOption& option : languageOptions_) {
        options.push_back(QVariantMap{{"code", Q(option.Code)}, {"displayName", Q(option.DisplayName)}});
    }
    return options;
}

// Selects the tab and, for an installed game, reads the client's settings the first time the game
// tab is chosen. SetIsGameInstalled must be called before this, as it does not start the read
// itself. A tab name other than these three clears all three flags, which gives the plain
// "Settings" title.
void SettingsViewModel::InitializeForInstallState(const std::string& tab) {
    SetIsLauncherTab(tab == "Launcher");
    SetIsGameTab(tab == "Game");
    SetIsDiagnosticsTab(tab == "Diagnostics");
    if (!isGameTab_ || gameSettings_->IsLoaded() || !isGameInstalled_) {
        return;
    }
    // Must come before the read: the setter hands the folder to the game settings editor. The path
    // is taken from the settings record because the posted load may not have filled installPath_
    // yet.
    SetInstallPath(Q(Json::Text(services_.Settings->Settings()->installPath)));
    try {
        gameSettings_->LoadFromClientSettings();
    } catch (const std::exception& failure) {
        // The editor stays unloaded after a failure, so the next call for the game tab tries again
        // and SaveAsync leaves the client's file out.
        Logger::Warning("Game client settings not read: " + MessageOf(failure));
        SetStatusMessage(Q("Game settings could not be read: " + MessageOf(failure)));
    }
}

// Reads the settings on a pool thread, then fills the properties from one constant record. A
// standard exception at any step ends the load with a status message, and the properties set
// before it keep their new values.
Task<> SettingsViewModel::LoadSettingsAsync() {
    try {
        const auto settings = services_.Settings;
        // Holds its own copy of the settings service, so the work on the pool does not touch the
        // view model.
        auto load = [settings] {
            settings->LoadSettings();
            return settings->Settings();
        };
        const std::shared_ptr<const SettingsModel> record = co_await OnPool(load);
        // This value comes from the startup service and not from the settings record. The setter
        // applies a change, so a state that differs from the field is also passed back to the
        // service.
        SetStartOnBoot(services_.Startup && services_.Startup->IsEnabled());
        SetAlwaysOnTop(record->alwaysOnTop);
        SetShowLauncherDiscordPresence(record->showLauncherDiscordPresence);
        SetDiscordInvitationUrl(Q(Json::Text(record->discordInvitationUrl)));
        SetInstallPath(Q(Json::Text(record->installPath)));
        SetGameClientArchitecture(Q(Json::Text(record->gameClientArchitecture)));
        SetGameGpuPreference(Q(Json::Text(record->gameGpuPreference)));
        SetEnableDebugLogging(record->enableDebugLogging);
        SetSendErrorReports(record->sendErrorReports);
        SetDiagnosticsEnabled(record->diagnosticsEnabled);
        SetDiagnosticsSendData(record->diagnosticsSendData);
        SetDiagnosticsGfxSync(record->diagnosticsGfxSync);
        const std::string language(Json::Text(record->language));
        // Default for a stored code that matches no option. The list cannot be empty, since the
        // constructor adds "auto" after the supported languages.
        std::optional<LanguageOption> selected = languageOptions_.front();
        for (const LanguageOption& option : languageOptions_) {
            if (option.Code == language) {
                selected = option;
                break;
            }
        }
        SetSelectedLanguage(selected);
        SetPrefetchNextRelease(record->prefetchNextRelease);
        QStringList overrides;
        for (const std::string& address :
             record->gameUpdateServerOverride.value_or(std::vector<std::string>{})) {
            overrides.push_back(Q(address));
        }
        // One address per line, the form that ParseServerOverrides splits again on saving.
        SetGameUpdateServerOverrideText(overrides.join('\n'));
        // Any stored channel other than "dev" counts as stable. The stable flag needs its own call
        // because switching the dev flag off does not switch stable on.
        SetIsLauncherDev(Json::Text(record->launcherUpdateChannel) == "dev");
        SetIsLauncherStable(!isLauncherDev_);
        SetIsGameDev(Json::Text(record->gameUpdateChannel) == "dev");
        SetIsGameStable(!isGameDev_);
        if (record->isDevUnlocked) {
            SetIsDevTabVisible(true);
        }
    } catch (const std::exception& failure) {
        SetStatusMessage(Q("Load error: " + MessageOf(failure)));
    }
}

// Turns the text box into a list, one trimmed address per line, in the order typed and with
// duplicates kept. Blank lines and lines that do not parse as http or https are dropped without a
// message: a box with one https line, one empty line and one ftp line gives a single entry.
std::vector<std::string> SettingsViewModel::ParseServerOverrides(const QString& text) {
    std::vector<std::string> addresses;
    for (const QString& line : text.split('\n')) {
        const std::string address(Trim(S(line)));
        if (address.empty()) {
            continue;
        }
        // Only web addresses: anything else would reach the update engine as a server.
        if (const auto uri = Uri::Parse(address); uri && (uri->Scheme == "http" || uri->Scheme == "https")) {
            addresses.push_back(address);
        }
    }
    return addresses;
}

// Checks the invitation, stores the launcher's record, saves the client's settings, then syncs the
// game's language and announces completion. The guard at the top matters because the coroutine
// gives up the thread while it waits for the pool, so the command could be started again in
// between.
Task<> SettingsViewModel::SaveAsync() {
    if (isSaving_) {
        co_return;
    }
    const std::string website = services_.WebsiteUrl ? services_.WebsiteUrl() : std::string();
    const std::string invitation = S(invitationUrl_);
    const std::optional<std::string> code = InvitationLink::ReferralCode(invitation, website);
    // Text without a referral code is refused before anything is written. Blank text passes and is
    // stored as an empty link.
    if (!code && !IsBlank(invitation)) {
        SetSaveSucceeded(false);
        SetStatusMessage(
            Q("Paste your personal invitation link from " + InvitationLink::WebsiteHost(website) + "."));
        co_return;
    }
    SetIsSaving(true);
    SetSaveSucceeded(false);
    SetStatusMessage("Saving...");

    bool languageChanged = false;
    std::string previousLanguage;
    std::string newLanguage;
    try {
        DialogValues values;
        values.AlwaysOnTop = alwaysOnTop_;
        values.ShowPresence = showPresence_;
        // Stores a link rebuilt from the code, not the text as it was pasted.
        values.InvitationUrl = code ? InvitationLink::ForCode(website, *code) : std::string();
        values.InstallPath = S(installPath_);
        values.Architecture = S(architecture_);
        values.GpuPreference = S(gpuPreference_);
        values.EnableDebugLogging = enableDebugLogging_;
        values.SendErrorReports = sendErrorReports_;
        values.DiagnosticsEnabled = diagnosticsEnabled_;
        values.DiagnosticsSendData = diagnosticsSendData_;
        values.DiagnosticsGfxSync = diagnosticsGfxSync_;
        values.LauncherChannel = isLauncherDev_ ? "dev" : "stable";
        values.GameChannel = isGameDev_ ? "dev" : "stable";
        values.Language = selectedLanguage_ ? selectedLanguage_->Code : std::string(AutoLanguage);
        values.PrefetchNextRelease = prefetchNextRelease_;
        values.ServerOverrides = ParseServerOverrides(overrideText_);
        // Takes effect before the record is written, so the choice already applies if a later step
        // fails.
        if (services_.ErrorReporting) {
            services_.ErrorReporting->SetEnabled(sendErrorReports_);
        }
        // The dialog's fields go onto the settings as they are now, so that what others changed
        // while the dialog was open (a pending operation, the chosen account) is kept.
        const auto settings = services_.Settings;
        // Runs on the pool with copies of the service and the values. The old language must be
        // read before WriteInto overwrites it, otherwise the comparison below would find no
        // change. Because stored is a local captured by reference, the callback has to run before
        // UpdateSettings returns.
        auto write = [settings, values] {
            std::string stored;
            settings->UpdateSettings([&](SettingsModel& record) {
                stored = std::string(Json::Text(record.language));
                values.WriteInto(record);
            });
            return stored;
        };
        previousLanguage = co_await OnPool(write);
        newLanguage = values.Language;
        languageChanged = previousLanguage != newLanguage;
        // Comes after the launcher's record has been stored. An exception here, for example the
        // one with ScaleGuardMessage while a client may be running, goes to the handler below, and
        // the save counts as failed.
        if (gameSettings_->IsLoaded() && isGameInstalled_) {
            gameSettings_->Save();
        }
        SetStatusMessage("Settings saved");
        SetSaveSucceeded(true);
    } catch (const std::exception& failure) {
        SetSaveSucceeded(false);
        Logger::Warning("Settings not saved: " + MessageOf(failure));
        SetStatusMessage(Q("Save error: " + MessageOf(failure)));
    }
    // Reached after success and after a handled failure. On success saveSucceeded_ is already true
    // here, so the button goes from "Saving..." straight to "Saved" without showing "Apply" in
    // between.
    SetIsSaving(false);

    if (saveSucceeded_ && languageChanged) {
        // The launcher's own texts stay English; the choice is the game client's.
        L::Initialize(std::string("en"));
        // Both codes are resolved before the switch to the pool, so the sync gets real languages
        // and not "auto". With a system language of "de", a change from "auto" to "en" is passed
        // on as "de" to "en".
        const std::string previous = ResolveLanguage(previousLanguage);
        const std::string next = ResolveLanguage(newLanguage);
        // Copies the service pointer, which keeps the service alive for the pool run, and calls
        // the static helper so that the view model is not used there.
        auto sync = [states = services_.InstallationStates, previous, next] {
            SyncGameLanguageOf(states.get(), previous, next);
        };
        co_await OnPool(sync);
    }
    if (!saveSucceeded_) {
        co_return;
    }
    // Leaves the "Saved" state visible for CloseDelay before listeners learn that the save is
    // complete. The main window's reload is posted after that signal, and only for a changed
    // language.
    co_await After(CloseDelay);
    emit saveCompleted();
    if (languageChanged && services_.ReloadMainWindow) {
        PostToUi(services_.ReloadMainWindow);
    }
}

// Blank and "auto" give the system's language as reported, without a check against the supported
// list. Any other code is returned if it is supported, and becomes "en" if not.
std::string SettingsViewModel::ResolveLanguage(const std::string& code) const {
    if (IsBlank(code) || code == AutoLanguage) {
        return services_.SystemLanguage ? services_.SystemLanguage() : L::DetectSystemLanguage();
    }
    for (const LanguageInfo& language : Languages) {
        if (language.Code == code) {
            return code;
        }
    }
    return "en";
}

void SettingsViewModel::SyncGameLanguage(const std::string& previousLanguage,
                                         const std::string& newLanguage) {
    SyncGameLanguageOf(services_.InstallationStates.get(), previousLanguage, newLanguage);
}

// Static and given everything as arguments, so it can run on a pool thread. Without a service it
// does nothing. Failures are only logged, since the language choice has already been stored when
// SaveAsync calls it.
void SettingsViewModel::SyncGameLanguageOf(IGameInstallationStateService* states,
                                           const std::string& previousLanguage,
                                           const std::string& newLanguage) {
    try {
        if (states == nullptr) {
            return;
        }
        const std::filesystem::path folder = states->ResolveGamePath(std::nullopt);
        GameLanguageSync::SyncAfterLauncherChange(folder, previousLanguage, newLanguage);
    } catch (const std::exception& failure) {
        Logger::Warning("Game language not updated: " + MessageOf(failure));
    }
}

void SettingsViewModel::ApplyStartOnBoot(bool enable) {
    try {
        if (services_.Startup) {
            enable ? services_.Startup->Enable() : services_.Startup->Disable();
        }
    } catch (const std::exception& failure) {
        SetStatusMessage(Q("Startup error: " + MessageOf(failure)));
        // After a failed Enable the field is still true, so this call changes it and runs Disable
        // through ApplyStartOnBoot. Should that fail too, the field is already false, SetProperty
        // reports no change and the recursion ends.
        SetStartOnBoot(false);
    }
}

void SettingsViewModel::SetSelectedLanguage(std::optional<LanguageOption> option) {
    SetProperty(selectedLanguage_, std::move(option), &SettingsViewModel::selectedLanguageChanged);
}

QString SettingsViewModel::SelectedLanguageCode() const {
    return selectedLanguage_ ? Q(selectedLanguage_->Code) : QString();
}

// A code that matches no option clears the selection, and SaveAsync then stores "auto". This
// differs from loading, where an unmatched code selects the first option.
void SettingsViewModel::SetSelectedLanguageCode(const QString& code) {
    for (const LanguageOption& option : languageOptions_) {
        if (Q(option.Code) == code) {
            SetSelectedLanguage(option);
            return;
        }
    }
    SetSelectedLanguage(std::nullopt);
}

void SettingsViewModel::SetIsLauncherTab(bool value) {
    if (SetProperty(isLauncherTab_, value, &SettingsViewModel::isLauncherTabChanged)) {
        emit windowTitleChanged();
    }
}

void SettingsViewModel::SetIsGameTab(bool value) {
    if (SetProperty(isGameTab_, value, &SettingsViewModel::isGameTabChanged)) {
        emit windowTitleChanged();
        emit saveButtonTextChanged();
    }
}

void SettingsViewModel::SetIsDiagnosticsTab(bool value) {
    if (SetProperty(isDiagnosticsTab_, value, &SettingsViewModel::isDiagnosticsTabChanged)) {
        emit windowTitleChanged();
    }
}

void SettingsViewModel::SetIsGameInstalled(bool value) {
    SetProperty(isGameInstalled_, value, &SettingsViewModel::isGameInstalledChanged);
}

void SettingsViewModel::SetStartOnBoot(bool value) {
    if (SetProperty(startOnBoot_, value, &SettingsViewModel::startOnBootChanged)) {
        ApplyStartOnBoot(value);
    }
}

void SettingsViewModel::SetAlwaysOnTop(bool value) {
    if (SetProperty(alwaysOnTop_, value, &SettingsViewModel::alwaysOnTopChanged) &&
        services_.SetMainWindowTopmost) {
        services_.SetMainWindowTopmost(value);
    }
}

void SettingsViewModel::SetShowLauncherDiscordPresence(bool value) {
    SetProperty(showPresence_, value, &SettingsViewModel::showLauncherDiscordPresenceChanged);
}

void SettingsViewModel::SetDiscordInvitationUrl(const QString& value) {
    SetProperty(invitationUrl_, value, &SettingsViewModel::discordInvitationUrlChanged);
}

void SettingsViewModel::SetInstallPath(const QString& value) {
    if (SetProperty(installPath_, value, &SettingsViewModel::installPathChanged)) {
        gameSettings_->SetGameFolder(S(value));
    }
}

// Ignores its argument: a stored "x64" is loaded as "x32", and the next save writes "x32" back.
void SettingsViewModel::SetGameClientArchitecture(const QString&) {
    // The client runs only in its 32-bit form.
    SetProperty(architecture_, QStringLiteral("x32"), &SettingsViewModel::gameClientArchitectureChanged);
}

// The value is normalised before it is compared, so two spellings of the same preference cause no
// signal. The three flags signalled below depend on this one field and must be announced with it.
void SettingsViewModel::SetGameGpuPreference(const QString& value) {
    if (SetProperty(gpuPreference_, Q(GameGpuPreferenceService::Normalize(S(value))),
                    &SettingsViewModel::gameGpuPreferenceChanged)) {
        emit isGpuDefaultChanged();
        emit isGpuPowerSavingChanged();
        emit isGpuHighPerformanceChanged();
    }
}

void SettingsViewModel::SetSendErrorReports(bool value) {
    SetProperty(sendErrorReports_, value, &SettingsViewModel::sendErrorReportsChanged);
}

void SettingsViewModel::SetPrefetchNextRelease(bool value) {
    SetProperty(prefetchNextRelease_, value, &SettingsViewModel::prefetchNextReleaseChanged);
}

void SettingsViewModel::SetDiagnosticsEnabled(bool value) {
    SetProperty(diagnosticsEnabled_, value, &SettingsViewModel::diagnosticsEnabledChanged);
}

void SettingsViewModel::SetDiagnosticsSendData(bool value) {
    // The graphics sync diagnostics are sent data: without sending there is none.
    if (SetProperty(diagnosticsSendData_, value, &SettingsViewModel::diagnosticsSendDataChanged) && !value &&
        diagnosticsGfxSync_) {
        SetDiagnosticsGfxSync(false);
    }
}

// Counterpart of SetDiagnosticsSendData; together they keep graphics sync from being on while
// sending is off. Switching this on switches sending on, and switching sending off clears this.
// The nested call carries the value the other setter does not react to, so the two do not call
// each other endlessly.
void SettingsViewModel::SetDiagnosticsGfxSync(bool value) {
    if (SetProperty(diagnosticsGfxSync_, value, &SettingsViewModel::diagnosticsGfxSyncChanged) && value &&
        !diagnosticsSendData_) {
        SetDiagnosticsSendData(true);
    }
}

void SettingsViewModel::SetIsDevTabVisible(bool value) {
    SetProperty(isDevTabVisible_, value, &SettingsViewModel::isDevTabVisibleChanged);
}

// Changes the logger's level at once, without waiting for a save.
void SettingsViewModel::SetEnableDebugLogging(bool value) {
    if (SetProperty(enableDebugLogging_, value, &SettingsViewModel::enableDebugLoggingChanged)) {
        Logger::SetMinimumLevel(value ? LogLevel::Debug : LogLevel::Info);
    }
}

void SettingsViewModel::SetGameUpdateServerOverrideText(const QString& value) {
    SetProperty(overrideText_, value, &SettingsViewModel::gameUpdateServerOverrideTextChanged);
}

// The dev and stable setters clear each other only when switched on. Setting dev to true calls
// SetIsLauncherStable(false), which stops there because its value is false. Setting one to false
// leaves the other as it is, so a caller that switches one off must set the other itself. The game
// channel pair below works the same way.
void SettingsViewModel::SetIsLauncherDev(bool value) {
    if (SetProperty(isLauncherDev_, value, &SettingsViewModel::isLauncherDevChanged) && value) {
        SetIsLauncherStable(false);
    }
}

void SettingsViewModel::SetIsLauncherStable(bool value) {
    if (SetProperty(isLauncherStable_, value, &SettingsViewModel::isLauncherStableChanged) && value) {
        SetIsLauncherDev(false);
    }
}

void SettingsViewModel::SetIsGameDev(bool value) {
    if (SetProperty(isGameDev_, value, &SettingsViewModel::isGameDevChanged) && value) {
        SetIsGameStable(false);
    }
}

void SettingsViewModel::SetIsGameStable(bool value) {
    if (SetProperty(isGameStable_, value, &SettingsViewModel::isGameStableChanged) && value) {
        SetIsGameDev(false);
    }
}

void SettingsViewModel::SetIsSaving(bool value) {
    if (SetProperty(isSaving_, value, &SettingsViewModel::isSavingChanged)) {
        emit saveButtonTextChanged();
    }
}

void SettingsViewModel::SetSaveSucceeded(bool value) {
    if (SetProperty(saveSucceeded_, value, &SettingsViewModel::saveSucceededChanged)) {
        emit saveButtonTextChanged();
    }
}

void SettingsViewModel::SetStatusMessage(const QString& value) {
    SetProperty(statusMessage_, value, &SettingsViewModel::statusMessageChanged);
}

QString SettingsViewModel::WindowTitle() const {
    if (isGameTab_) {
        return QStringLiteral("Game Settings");
    }
    if (isDiagnosticsTab_) {
        return QStringLiteral("Diagnostics");
    }
    return QStringLiteral("Settings");
}

// Saving takes precedence over the result of a save. "Saved" stays until the next attempt clears
// saveSucceeded_, so both setters announce this text.
QString SettingsViewModel::SaveButtonText() const {
    if (isSaving_) {
        return QStringLiteral("Saving...");
    }
    return saveSucceeded_ ? QStringLiteral("Saved") : QStringLiteral("Apply");
}

}  // namespace QuendaLauncher
