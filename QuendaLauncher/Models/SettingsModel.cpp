/*
 * Reads and writes the settings file and applies the rules that go with it. Loading moves the
 * legacy server list into its successor, and saving clears the legacy key in a copy, so it carries
 * no value in either direction. The production rule works on a loaded record in place and reports
 * whether something changed; it relies on the same sign-in test that normalising uses.
 */
#include "QuendaLauncher/Models/SettingsModel.h"

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Utils/TextEncoding.h"

namespace QuendaLauncher {

TARNESK_JSON_CONTRACT(
    SettingsModel, JsonField(SettingsModel, startOnBoot), JsonField(SettingsModel, enableP2P),
    JsonField(SettingsModel, maxP2PDownloadSpeed), JsonField(SettingsModel, maxP2PUploadSpeed),
    JsonField(SettingsModel, chunkSize), JsonField(SettingsModel, p2pPort),
    JsonField(SettingsModel, alwaysOnTop), JsonField(SettingsModel, showLauncherDiscordPresence),
    JsonField(SettingsModel, discordInvitationUrl), JsonField(SettingsModel, gameDiscordPresenceEnabledFor),
    JsonField(SettingsModel, enableDebugLogging), JsonField(SettingsModel, installPath),
    JsonField(SettingsModel, gameClientArchitecture), JsonField(SettingsModel, gameGpuPreference),
    JsonField(SettingsModel, preferredAuthMode), JsonField(SettingsModel, preferredAccountId),
    JsonField(SettingsModel, gameUpdateServerOverride), JsonField(SettingsModel, cdnOverride),
    JsonField(SettingsModel, isDevUnlocked), JsonField(SettingsModel, sendErrorReports),
    JsonField(SettingsModel, diagnosticsEnabled), JsonField(SettingsModel, diagnosticsSendData),
    JsonField(SettingsModel, diagnosticsGfxSync), JsonField(SettingsModel, language),
    JsonField(SettingsModel, prefetchNextRelease), JsonField(SettingsModel, updateChannel),
    JsonField(SettingsModel, launcherUpdateChannel), JsonField(SettingsModel, gameUpdateChannel),
    JsonField(SettingsModel, pendingOperationAfterLauncherUpdate),
    JsonField(SettingsModel, pendingOperationAfterLauncherUpdateAt),
    JsonField(SettingsModel, pendingOperationInstallPath))

TARNESK_JSON_CONTRACT(InstallPathSetting, JsonField(InstallPathSetting, installPath))

namespace {

// Null and a list without items count alike as "no override".
bool IsEmpty(const Json::List<std::string>& list) {
    return !list || list->empty();
}

}  // namespace

std::string SettingsContext::Serialize(const SettingsModel& settings) {
    // Works on a copy because the legacy key is cleared before writing and the caller's record
    // must stay as it is.
    SettingsModel written = settings;
    written.cdnOverride.reset();
    return Json::Indented(P2PJsonContext::Serialize(written), "\r\n");
}

SettingsModel SettingsContext::Deserialize(std::string_view bytes) {
    auto settings =
        P2PJsonContext::Deserialize<SettingsModel>(JsonDocumentText(bytes)).value_or(SettingsModel{});
    // The current key wins. A legacy ["a"] beside an empty gameUpdateServerOverride gives ["a"];
    // beside ["b"] it is dropped and ["b"] stays.
    if (!IsEmpty(settings.cdnOverride) && IsEmpty(settings.gameUpdateServerOverride)) {
        settings.gameUpdateServerOverride = settings.cdnOverride;
    }
    // Cleared whether or not it was taken over, so later code has one list to look at.
    settings.cdnOverride.reset();
    return settings;
}

namespace PreferredAuthMode {

std::string Normalize(const Json::String& mode) {
    return IsNone(mode) ? "none" : "account";
}

bool IsNone(const Json::String& mode) {
    return mode && EqualsIgnoringAsciiCase(*mode, "none");
}

}  // namespace PreferredAuthMode

// Each setting is compared before it is written, so a second call on the same record returns
// false.
bool ApplyProductionSettingsRule(SettingsModel& settings, const ServerProfile& profile) {
    if (!profile.IsProduction()) {
        return false;
    }
    bool changed = false;
    // The comparison is exact: "X32" is rewritten to "x32" and counts as a change.
    if (Json::Text(settings.gameClientArchitecture) != "x32") {
        settings.gameClientArchitecture = "x32";
        changed = true;
    }
    // This test ignores letter case, so a stored "NONE" stays as written and is no change.
    if (!PreferredAuthMode::IsNone(settings.preferredAuthMode)) {
        settings.preferredAuthMode = "none";
        changed = true;
    }
    if (!Json::Text(settings.preferredAccountId).empty()) {
        settings.preferredAccountId = std::string();
        changed = true;
    }
    if (settings.enableP2P) {
        settings.enableP2P = false;
        changed = true;
    }
    // A null list is left null, since it already means no override.
    if (!IsEmpty(settings.gameUpdateServerOverride)) {
        settings.gameUpdateServerOverride = std::vector<std::string>();
        changed = true;
    }
    return changed;
}

}  // namespace QuendaLauncher
