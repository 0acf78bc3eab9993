/*
 * Keeps the current settings as a shared immutable record and in step with their file. Loading
 * migrates, reads and corrects the settings, publishes them, and writes back only when something
 * was changed. Saves and updates share one path: normalise, publish, record the game folder,
 * write. The writing methods hold changeMutex_ from start to end, while currentMutex_ covers only
 * the reading or swapping of the pointer, so readers do not wait for file work. When both are
 * needed, changeMutex_ is taken first.
 */
#include "QuendaLauncher/Services/Settings/SettingsService.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

// Settings are a few kilobytes; a larger file is not a settings file.
constexpr std::uintmax_t kMaxSettingsBytes = 16u << 20;

constexpr std::string_view kLoadFailed =
    "The launcher could not read or update saved settings. Check the file and folder access; the existing "
    "settings have been preserved.";

}  // namespace

// The clock is held by reference and must outlive the service. A default-built record is current
// from the start, so Settings() gives a usable pointer even before LoadSettings; it lacks the
// recorded game folder and the profile's rule until then.
SettingsService::SettingsService(fs::path dataRoot, std::shared_ptr<ISettingsMigrationService> migrations,
                                 GameInstallLocation installLocation,
                                 std::function<ServerProfile()> activeProfile, const IClock& clock)
    : settingsPath_(dataRoot / FileName),
      migrations_(std::move(migrations)),
      installLocation_(std::move(installLocation)),
      activeProfile_(std::move(activeProfile)),
      clock_(clock),
      current_(std::make_shared<const SettingsModel>()) {
    // Checked here because loading, saving and building defaults call the function without testing
    // it.
    if (!activeProfile_) {
        throw ArgumentError("The settings need the active profile.", "activeProfile");
    }
    Platform::CreateDirectories(dataRoot, Platform::FileAccess::Private);
}

// The returned pointer keeps its record alive after a later publish, so a caller that wants newer
// settings must ask again.
std::shared_ptr<const SettingsModel> SettingsService::Settings() const {
    std::lock_guard lock(currentMutex_);
    return current_;
}

void SettingsService::Publish(SettingsModel settings) {
    // The record is built before the lock is taken, which leaves just the pointer assignment under
    // it.
    auto published = std::make_shared<const SettingsModel>(std::move(settings));
    std::lock_guard lock(currentMutex_);
    current_ = std::move(published);
}

// Asks for the profile at the time of the call, so the old file is looked for in the root folder
// of the profile active then.
SettingsFileMigrationContext SettingsService::CreateMigrationContext() const {
    return {settingsPath_, activeProfile_().GetProfileRoot() / FileName};
}

SettingsModel SettingsService::NewDefaults() const {
    SettingsModel settings;
    if (installLocation_.Get) {
        settings.installPath = installLocation_.Get().value_or(std::string());
    }
    // Applied last, so that the defaults obey the active profile's rule as loaded settings do.
    ApplyProductionSettingsRule(settings, activeProfile_());
    return settings;
}

void SettingsService::RecordInstallPath(const SettingsModel& settings) const {
    // A blank path is skipped, which leaves an already recorded folder in place.
    if (installLocation_.Set && !IsBlank(Json::Text(settings.installPath))) {
        installLocation_.Set(*settings.installPath);
    }
}

void SettingsService::LoadSettings() {
    std::lock_guard change(changeMutex_);
    SettingsModel settings;
    bool changed = false;
    try {
        migrations_->ApplyFileMigrations(CreateMigrationContext());
        // Must follow the file migrations, which may just have created this file. Without one, the
        // defaults become current but are not written; the file first appears with a later save.
        if (!fs::exists(settingsPath_)) {
            Logger::Info("Settings file not found, using defaults");
            Publish(NewDefaults());
            return;
        }
        settings = SettingsContext::Deserialize(Platform::ReadFile(settingsPath_, kMaxSettingsBytes));
        changed = migrations_->ApplyModelMigrations(settings);

        const std::string installPath(Json::Text(settings.installPath));
        // A path that the normaliser turns into an empty string is cleared in the settings and
        // counts as a change; RecordInstallPath then passes over it.
        const std::string normalized =
            installLocation_.NormalizePath ? installLocation_.NormalizePath(installPath) : installPath;
        if (normalized != installPath) {
            settings.installPath = normalized;
            changed = true;
        }
        if (Json::Text(settings.gameClientArchitecture) != "x32") {
            settings.gameClientArchitecture = "x32";
            changed = true;
        }
        const std::string mode = PreferredAuthMode::Normalize(settings.preferredAuthMode);
        if (settings.preferredAuthMode != mode) {
            settings.preferredAuthMode = mode;
            changed = true;
        }
        // Tests the normalised mode, not the stored one, so an account is also cleared when
        // normalising has just produced "none".
        if (mode == "none" && !Json::Text(settings.preferredAccountId).empty()) {
            settings.preferredAccountId = std::string();
            changed = true;
        }
        if (ApplyProductionSettingsRule(settings, activeProfile_())) {
            Logger::Warning("Removed settings that are incompatible with the Tarnesk production profile");
            changed = true;
        }
        // Still inside the try: if the folder cannot be recorded, the load fails before anything
        // is published and the previous record stays current.
        RecordInstallPath(settings);
    } catch (const std::exception& failure) {
        Logger::Error("Failed to load saved settings; preserving the original file", &failure);
        // Carries the original exception inside, so the cause is not lost behind the general
        // message.
        throw IoError(std::string(kLoadFailed), std::current_exception());
    }
    Publish(settings);
    if (changed) {
        // The file was read: a failed write-back keeps it as it is and the loaded settings in use;
        // the next save writes them.
        try {
            Persist(settings);
        } catch (const std::exception& failure) {
            Logger::Warning(
                "Normalised settings could not be written back; the file is kept until the next save (" +
                MessageOrPlaceholder(failure) + ")");
        }
    }
    Logger::Info("Settings loaded successfully");
}

void SettingsService::SetAsideUnreadableSettings() {
    std::lock_guard change(changeMutex_);
    if (fs::exists(settingsPath_)) {
        const std::tm now = fmt::gmtime(std::chrono::system_clock::to_time_t(clock_.UtcNow()));
        fs::path aside = settingsPath_;
        // += extends the file name itself, where / would start a new path component. The suffix is
        // the UTC time as 14 digits, year to second, so the file stays in the same folder as
        // settings.json.
        aside += fmt::format(".unreadable-{:%Y%m%d%H%M%S}", now);
        try {
            Platform::ReplaceFile(settingsPath_, aside);
            Logger::Warning("Unreadable settings kept as " + aside.filename().string());
        } catch (const IoError& failure) {
            Logger::Warning("Unreadable settings could not be moved aside: " + MessageOrPlaceholder(failure));
        } catch (const AccessDeniedError& failure) {
            Logger::Warning("Unreadable settings could not be moved aside: " + MessageOrPlaceholder(failure));
        }
    }
    // Reached after a failed move too: the launcher can go on with defaults either way.
    Publish(NewDefaults());
}

void SettingsService::SaveSettings(SettingsModel settings) {
    std::lock_guard change(changeMutex_);
    PublishAndPersist(std::move(settings));
    Logger::Info("Settings saved successfully");
}

void SettingsService::UpdateSettings(const std::function<void(SettingsModel&)>& change) {
    std::lock_guard lock(changeMutex_);
    // The copy is taken under changeMutex_, so no other save can come between reading and
    // publishing. If change throws, the copy is dropped and the current settings and the file stay
    // as they were.
    SettingsModel settings = *Settings();
    change(settings);
    PublishAndPersist(std::move(settings));
    Logger::Info("Settings saved successfully");
}

// Makes the same corrections as loading, except that the game folder is taken as given:
// NormalizePath is not called here.
void SettingsService::Normalize(SettingsModel& settings) const {
    settings.gameClientArchitecture = "x32";
    settings.preferredAuthMode = PreferredAuthMode::Normalize(settings.preferredAuthMode);
    // Can be dereferenced without a test because the line above has just set it.
    if (*settings.preferredAuthMode == "none") {
        settings.preferredAccountId = std::string();
    }
    ApplyProductionSettingsRule(settings, activeProfile_());
}

void SettingsService::PublishAndPersist(SettingsModel settings) {
    Normalize(settings);
    // Current before the write: a failed write leaves the settings in use as the caller set them.
    Publish(settings);
    try {
        // Comes before the write, so a failure to record the folder also keeps the file from being
        // written.
        RecordInstallPath(settings);
        Persist(settings);
    } catch (const AccessDeniedError& failure) {
        Logger::Error("Cannot save settings: insufficient permissions to write to launcher folder (" +
                          settingsPath_.parent_path().string() + ")",
                      &failure);
        // A bare throw passes on the same exception, so the caller can still tell denied access
        // from other failures.
        throw;
    } catch (const std::exception& failure) {
        Logger::Error("Failed to save settings", &failure);
        throw;
    }
}

// Takes no lock itself: LoadSettings, SaveSettings and UpdateSettings already hold changeMutex_,
// which keeps file writes in the order of publishing.
void SettingsService::Persist(const SettingsModel& settings) const {
    WriteFileAtomically(settingsPath_, SettingsContext::Serialize(settings), Platform::FileAccess::Private);
}

}  // namespace QuendaLauncher
