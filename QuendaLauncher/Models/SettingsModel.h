#pragma once
// The player's launcher settings, settings.json in the data folder, and the rules every copy of
// them follows: the normalised sign-in mode and the settings that the production profile forbids.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "QuendaLauncher/Models/JsonContract.h"
#include "QuendaLauncher/Models/ServerProfile.h"

namespace QuendaLauncher {

struct SettingsModel {
    bool startOnBoot = false;
    bool enableP2P = false;
    std::int64_t maxP2PDownloadSpeed = 0;
    std::int64_t maxP2PUploadSpeed = 0;
    std::int32_t chunkSize = 262144;
    std::int32_t p2pPort = 0;  // 0 or less: port 10000
    bool alwaysOnTop = false;
    bool showLauncherDiscordPresence = true;
    Json::String discordInvitationUrl = std::string();
    Json::List<std::string> gameDiscordPresenceEnabledFor = std::vector<std::string>();
    bool enableDebugLogging = false;
    Json::String installPath = std::string();
    Json::String gameClientArchitecture = std::string("x32");
    Json::String gameGpuPreference = std::string("default");
    Json::String preferredAuthMode = std::string("none");
    Json::String preferredAccountId = std::string();
    Json::List<std::string> gameUpdateServerOverride = std::vector<std::string>();
    // Legacy key: read once into gameUpdateServerOverride, always written as null.
    Json::List<std::string> cdnOverride;
    bool isDevUnlocked = false;
    bool sendErrorReports = true;
    bool diagnosticsEnabled = false;
    bool diagnosticsSendData = true;
    bool diagnosticsGfxSync = false;
    Json::String language = std::string("en");
    bool prefetchNextRelease = true;
    Json::String updateChannel = std::string("stable");
    Json::String launcherUpdateChannel = std::string("stable");
    Json::String gameUpdateChannel = std::string("stable");
    Json::String pendingOperationAfterLauncherUpdate = std::string();
    std::int64_t pendingOperationAfterLauncherUpdateAt = 0;  // Unix seconds
    Json::String pendingOperationInstallPath = std::string();

    friend bool operator==(const SettingsModel&, const SettingsModel&) = default;
};
TARNESK_JSON_RECORD(SettingsModel);

// The install path alone of a settings file, for readers that need nothing else of it: members of
// any other name and form are passed over, and a path that is no string is absent.
struct InstallPathSetting {
    Json::Lenient<std::string> installPath;

    friend bool operator==(const InstallPathSetting&, const InstallPathSetting&) = default;
};
TARNESK_JSON_RECORD(InstallPathSetting);

// The form of settings.json: every key in record order, indented by two spaces with CR LF line
// breaks, plain ASCII; read strictly (exact names, no comments, no value of the wrong type).
class SettingsContext {
public:
    static std::string Serialize(const SettingsModel& settings);
    // The file's bytes (UTF-8, or the encoding a byte-order mark names); the literal null gives a
    // new record. Raises InvalidDataError for anything else that is not a settings record.
    static SettingsModel Deserialize(std::string_view bytes);
};

namespace PreferredAuthMode {
// "none" when the text is "none" in any letter case, otherwise "account" (also for null).
std::string Normalize(const Json::String& mode);
bool IsNone(const Json::String& mode);
}  // namespace PreferredAuthMode

// The settings the production profile does not allow, for a profile that is not a developer
// profile and whose id is exactly "tarnesk": client architecture "x32", no saved-account sign-in,
// no peer delivery and no update-server override. Returns whether it changed anything.
bool ApplyProductionSettingsRule(SettingsModel& settings, const ServerProfile& profile);

}  // namespace QuendaLauncher
