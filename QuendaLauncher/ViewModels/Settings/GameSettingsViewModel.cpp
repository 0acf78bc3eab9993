/*
 * Holds one GameSettingsModel as the editor's state and moves it between the client's settings
 * file and the properties a view binds to. Loading finds the game folder, reads the file and
 * passes the values through the setters, which notify on a real change. Setters of several detail
 * values also work out the matching quality preset again, and a flag holds that back while a whole
 * set is applied. Saving merges the model into the file, but writes the interface-scale values
 * only when they differ from the baseline of the last load or save, or when there is no file yet.
 */
#include "QuendaLauncher/ViewModels/Settings/GameSettingsViewModel.h"

#include <algorithm>
#include <cmath>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/GameClient/IniFileService.h"
#include "QuendaLauncher/Services/GameClient/TarneskClientSettings.h"
#include "QuendaLauncher/Services/GameFolder/GameClientProcessGuard.h"
#include "QuendaLauncher/Services/GameFolder/InstallationFolder.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

// Kept in ascending order of width, because ResolutionOptions inserts a custom size before the
// first wider entry.
const QStringList GameSettingsViewModel::StandardResolutions = {
    "800x600",  "1024x768",  "1280x720",  "1280x1024", "1366x768",
    "1600x900", "1920x1080", "2560x1440", "3840x2160",
};

namespace {

// The editor's values before anything was read: a full-screen 800 x 600 client at the lowest preset.
GameSettingsModel InitialValues() {
    GameSettingsModel values;
    values.RenderWid = 800;
    values.RenderHei = 600;
    values.FullScreen = true;
    values.WideScreen = false;
    return values;
}

// The width of an entry "<width>x<height>", when it has that form.
std::optional<int> EntryWidth(const QString& entry) {
    // Only the width half is parsed, which is enough for the fixed list this is used on.
    const QStringList parts = entry.split('x');
    if (parts.size() != 2) {
        return std::nullopt;
    }
    bool ok = false;
    const int width = parts[0].toInt(&ok);
    return ok ? std::optional<int>(width) : std::nullopt;
}

}  // namespace

// Nothing is read from disk here: the editor holds InitialValues until LoadFromClientSettings is
// called. The base is built first, so its failure handler is in place when the command is made.
GameSettingsViewModel::GameSettingsViewModel(ViewModelContext context, GameSettingsEnvironment environment,
                                             QObject* parent)
    : ViewModelBase(std::move(context), parent),
      environment_(std::move(environment)),
      values_(InitialValues()) {
    applyPreset_ = MakeParameterCommand("ApplyPreset", [this](const QVariant& level) { ApplyPreset(level); });
}

// A level outside the presets, such as the negative result for no match, reads as Custom. The
// check uses PresetCount and not the length of the array, so raising that count needs a label
// added here, or the index would run past the end.
QString GameSettingsViewModel::PresetLabel(int level) {
    static const char* const labels[] = {"Low", "Medium", "High", "Ultra", "Max"};
    return level >= 0 && level < GameSettingsModel::PresetCount ? QString(labels[level])
                                                                : QStringLiteral("Custom");
}

// The first source that applies wins: the folder set in the editor if it normalizes to something,
// then the root of the active profile if that is a dev profile, then the environment's default,
// then the general one. Load and Save both resolve the folder anew, so a change of profile between
// them changes the file that is used.
fs::path GameSettingsViewModel::ResolveGameFolder() const {
    if (const std::string normalized = InstallationFolder::NormalizePath(gameFolder_); !normalized.empty()) {
        return normalized;
    }
    // The environment's callbacks are optional, and calling an empty std::function would throw.
    if (environment_.ActiveProfile) {
        if (const ServerProfile profile = environment_.ActiveProfile(); profile.IsDev) {
            return profile.GetProfileRoot();
        }
    }
    return environment_.DefaultGameFolder ? environment_.DefaultGameFolder()
                                          : InstallationFolder::GetDefaultGamePath();
}

// No value means that no settings file can be located; loading and saving then both return without
// doing anything.
std::optional<fs::path> GameSettingsViewModel::SettingsPath() const {
    fs::path path = TarneskClientSettings::GetSystemSettingsPath(ResolveGameFolder());
    if (path.empty()) {
        return std::nullopt;
    }
    return path;
}

// Ends in one of four ways: no path leaves the editor as it is, a missing file shows the defaults,
// a usable file shows its values, and a damaged one is set aside and replaced by the defaults on
// screen. None of them writes a new settings file; that is left to Save.
void GameSettingsViewModel::LoadFromClientSettings() {
    const auto path = SettingsPath();
    if (!path) {
        return;
    }
    if (!fs::exists(*path)) {
        ApplyDefaults();
        return;
    }
    std::string damage;
    try {
        // I/O and access failures pass on: the file may be fine, and setting it aside would
        // cost the player the client's other settings at the next save.
        const IniSections sections = IniFileService().ReadOrRaise(*path);
        // A file that parses but has no Video section counts as damaged too, since the display
        // values would have nothing to come from.
        if (sections.Empty() || !sections.Contains("Video")) {
            damage = "Missing [Video] section";
        } else {
            ApplyModel(GameSettingsModel::FromIniSections(sections));
            return;
        }
    } catch (const InvalidDataError& failure) {
        damage = BoundForMessage(failure.what());
    }
    // Reached only with a damage text. With the old file out of the way, the next Save finds none
    // and writes the full Video section, scale values included.
    const fs::path aside = SetAside(*path, "corrupt");
    Logger::Warning("Game client settings could not be used (" + damage + "); kept as " +
                    aside.filename().string() + " and the defaults are shown");
    ApplyDefaults();
}

// Goes through ApplyModel like a loaded file, so the baseline becomes the default scale, and
// saving without touching the scale does not need the check for running clients.
void GameSettingsViewModel::ApplyDefaults() {
    const ScreenSize screen = GetDefaultScreenSize(environment_.Screen);
    GameSettingsModel model;
    model.ApplyFirstRunDefaults(screen.Width, screen.Height);
    ApplyModel(model);
}

// Passes every value through its setter so that bound views hear of each change. The model's Level
// is not taken over: the quality is worked out from the detail values instead.
void GameSettingsViewModel::ApplyModel(const GameSettingsModel& model) {
    // Without the flag each detail setter would compare a mix of old and new values with the
    // presets, and the label could jump to Custom and back during one load.
    suppressQuality_ = true;
    SetRenderWidth(model.RenderWid);
    SetRenderHeight(model.RenderHei);
    SetFullScreen(model.FullScreen);
    SetWideScreen(model.WideScreen);
    SetVSync(model.VerticalSync);
    SetScaleUI(model.ScaleUI);
    SetUiScale(model.UIScale);
    SetAutoUiScale(model.UIScaleAuto);
    SetSight(model.Sight);
    SetWaterEffect(model.WaterEffect);
    SetTreeDetail(model.TreeDetail);
    SetGrassDetail(model.GrassDetail);
    SetCloudDetail(model.CloudDetail);
    SetShadow(model.Shadow);
    SetFullGlow(model.FullGlow);
    SetSunFlare(model.SunFlare);
    SetAdvancedWater(model.AdvancedWaterUD);
    SetSimpleTerrain(model.SimpleTerrain);
    SetMipMapBias(model.MipMapBias);
    SetSpaceWarp(model.SpaceWarp);
    SetTextureDetail(model.TexDetail);
    SetGamma(model.Gamma);
    SetRenderNoFocus(model.RNF);
    SetSoundQuality(model.SoundQuality);
    SetSoundVolume(model.SoundVol);
    SetMusicVolume(model.MusicVol);
    SetTheme(model.Theme);
    SetExcludeHost(model.ExcludeHost);
    SetHidePlayerCast(model.HidePlayerCast);
    SetHideNPCCast(model.HideNPCCast);
    SetHidePlayerAttack(model.HidePlayerAttack);
    SetHideNPCAttack(model.HideNPCAttack);
    SetHidePlayerFly(model.HidePlayerFly);
    SetHideNPCFly(model.HideNPCFly);
    SetHidePlayerHit(model.HidePlayerHit);
    SetHideNPCHit(model.HideNPCHit);
    SetHidePlayerState(model.HidePlayerState);
    SetHideNPCState(model.HideNPCState);
    SetHideWeaponStone(model.HideWeaponStone);
    SetHideArmorStone(model.HideArmorStone);
    SetHideSuite(model.HideSuite);
    SetHideTrees(model.HideTrees);
    SetHideGrass(model.HideGrass);
    SetHidePet(model.HidePet);
    SetHideFly(model.HideFly);
    SetAutoModelSimplify(model.AutoModelSimplify);
    SetSimplifyMode(model.SimplifyMode);
    // Has to be cleared first, because UpdateQuality returns at once while it is set.
    suppressQuality_ = false;
    UpdateQuality();
    // Raised even if the size stayed the same, when the setters are silent, so that a view reads
    // the selection again.
    emit selectedResolutionChanged();
    // Taken after the setters have run, so that it holds the scale just loaded; Save compares
    // against it to see whether the user changed the scale.
    baseline_ = CurrentScale();
    loaded_ = true;
}

// Writes the editor's values to the client's file. A changed interface scale is refused with
// InvalidOperationError unless the client is found not to be running; this happens before the
// merge, so none of the other changes are saved in that case either.
void GameSettingsViewModel::Save() {
    const auto path = SettingsPath();
    if (!path) {
        return;
    }
    GameSettingsModel model = values_;
    // The setters do not maintain Level in values_, so it comes from the quality state. A custom
    // mix is saved with the level that UpdateQuality kept for it.
    model.Level = qualityLevel_;
    IniSections updates = model.ToIniSections();

    const ScaleTriple current = CurrentScale();
    const bool scaleChanged = !(current == baseline_);
    if (scaleChanged) {
        const fs::path folder = ResolveGameFolder();
        const GameClientProcessCheck check = environment_.CheckGameClients
                                                 ? environment_.CheckGameClients(folder)
                                                 : GameClientProcessGuard::Check(folder);
        // Tests for the one state that permits the write, so any other result of the check blocks
        // it.
        if (check.State != GameClientProcessState::NotRunning) {
            throw InvalidOperationError(std::string(ScaleGuardMessage));
        }
    }
    // Example: the scale was 1.25 at loading and is untouched here, while the client has since
    // stored 1.5. Leaving the three keys out of the update keeps the 1.5. A file that does not
    // exist yet gets them, so that it starts complete.
    if (!scaleChanged && fs::exists(*path)) {
        // The client's own interface-scale values stay as they are.
        if (const IniKeys* video = updates.Find("Video")) {
            // The entries are copied out in full before Set replaces the section that video points
            // to.
            IniKeys kept;
            for (const auto& [key, value] : video->Entries()) {
                if (key != "ScaleUI" && key != "UIScale" && key != "UIScaleAuto") {
                    kept.Set(key, value);
                }
            }
            updates.Set("Video", std::move(kept));
        }
    }
    IniFileService().Merge(*path, updates);
    // Moved only once the merge has returned: if it throws, the scale still counts as changed at
    // the next attempt.
    baseline_ = current;
}

// Derives the quality from the current detail values, so setting them by hand to exactly a
// preset's values shows that preset's name again.
void GameSettingsViewModel::UpdateQuality() {
    if (suppressQuality_) {
        return;
    }
    const int match = values_.FindMatchingPreset();
    if (match >= 0) {
        SetQuality(match, PresetLabel(match));
    } else {
        // A mix without a match keeps the last level, clamped to a valid one, and only the label
        // says Custom. From High, level 2, a change that fits no preset gives level 2 with the
        // label Custom.
        SetQuality(std::clamp(qualityLevel_, 0, GameSettingsModel::PresetCount - 1),
                   QStringLiteral("Custom"));
    }
}

// Level and label notify separately: going from High to a custom mix raises only the label's
// signal.
void GameSettingsViewModel::SetQuality(int level, QString label) {
    SetProperty(qualityLevel_, level, &GameSettingsViewModel::qualityLevelChanged);
    SetProperty(qualityLabel_, std::move(label), &GameSettingsViewModel::qualityLabelChanged);
}

// The level comes from the view as a number or as text, so 2 and " 2 " both select High. Null,
// other text and levels out of range are ignored without a signal.
void GameSettingsViewModel::ApplyPreset(const QVariant& level) {
    bool ok = false;
    const int index = level.isNull() ? -1 : level.toString().trimmed().toInt(&ok);
    if (!ok || index < 0 || index >= GameSettingsModel::PresetCount) {
        return;
    }
    // A scratch model receives the preset, and only the values copied below reach the editor;
    // resolution, sound and the hide switches keep what the user chose.
    GameSettingsModel preset;
    preset.ApplyPreset(index);
    suppressQuality_ = true;
    SetSight(preset.Sight);
    SetWaterEffect(preset.WaterEffect);
    SetTreeDetail(preset.TreeDetail);
    SetGrassDetail(preset.GrassDetail);
    SetCloudDetail(preset.CloudDetail);
    SetShadow(preset.Shadow);
    SetFullGlow(preset.FullGlow);
    SetMipMapBias(preset.MipMapBias);
    SetSpaceWarp(preset.SpaceWarp);
    SetSunFlare(preset.SunFlare);
    SetAdvancedWater(preset.AdvancedWaterUD);
    SetSimpleTerrain(preset.SimpleTerrain);
    suppressQuality_ = false;
    // Set directly, since the level is known and the flag has held back the setters' own updates.
    SetQuality(index, PresetLabel(index));
}

// Has the same form as the entries of StandardResolutions, which lets ResolutionOptions look it up
// there by text.
QString GameSettingsViewModel::SelectedResolution() const {
    return QString::number(values_.RenderWid) + "x" + QString::number(values_.RenderHei);
}

// Takes the text up to the first space, so an entry such as "1920x1080 (16:9)" works. Text that is
// not two whole numbers around a lowercase x leaves the resolution alone.
void GameSettingsViewModel::SetSelectedResolution(const QString& value) {
    if (value.trimmed().isEmpty()) {
        return;
    }
    const QString first = value.trimmed().section(' ', 0, 0);
    const QStringList parts = first.split('x');
    if (parts.size() != 2) {
        return;
    }
    bool widthOk = false;
    bool heightOk = false;
    const int width = parts[0].trimmed().toInt(&widthOk);
    const int height = parts[1].trimmed().toInt(&heightOk);
    if (!widthOk || !heightOk) {
        return;
    }
    // Each side is limited by itself: "100x9000" becomes 640x4320.
    SetRenderWidth(std::clamp(width, 640, 7680));
    SetRenderHeight(std::clamp(height, 480, 4320));
    // Also raised when clamping ends at the size already set, so that a view showing the typed
    // text can return to the real value.
    emit selectedResolutionChanged();
}

// Returns the standard sizes plus the current one if it is missing, so that the selection is
// always in the list. 1440x900 goes in before 1600x900, 1920x1200 comes after 1920x1080 because
// only a greater width stops the search, and 5120x1440 is appended at the end.
QStringList GameSettingsViewModel::ResolutionOptions() const {
    const QString selected = SelectedResolution();
    if (StandardResolutions.contains(selected)) {
        return StandardResolutions;
    }
    QStringList options = StandardResolutions;
    for (qsizetype at = 0; at < options.size(); ++at) {
        if (const auto width = EntryWidth(options[at]); width && *width > values_.RenderWid) {
            options.insert(at, selected);
            return options;
        }
    }
    options.append(selected);
    return options;
}

// Index 0 is automatic and 1 is manual. Others are ignored, since Qt's combo boxes report -1 for
// no selection, which would otherwise switch to manual.
void GameSettingsViewModel::SetUiScaleModeIndex(int index) {
    if (index == 0 || index == 1) {
        SetAutoUiScale(index == 0);
    }
}

// Reads as 100 while scaling is off, whatever factor is stored. A NaN has to be caught first,
// because it would pass through clamp and its conversion to int is undefined.
int GameSettingsViewModel::UiScalePercent() const {
    if (!values_.ScaleUI || !std::isfinite(values_.UIScale)) {
        return 100;
    }
    // Halves go to the even neighbour, as the client rounds.
    return static_cast<int>(std::nearbyint(std::clamp(values_.UIScale, 0.5, 2.0) * 100.0));
}

// Has no effect in automatic mode. A percentage equal to the one shown is ignored as well, so a
// view echoing its value neither switches scaling on nor rounds a stored factor: 1.126 shows as
// 113 and stays 1.126.
void GameSettingsViewModel::SetUiScalePercent(int percent) {
    if (values_.UIScaleAuto || percent == UiScalePercent()) {
        return;
    }
    // The factor is stored before scaling is switched on, so that the percentage goes straight
    // from 100 to the new value without showing the old factor in between. An input of 250 is
    // stored as 2.0.
    SetUiScale(std::clamp(percent, 50, 200) / 100.0);
    SetScaleUI(true);
}

// Imposes no range: the limits are in SetSelectedResolution, so a size from the file is shown as
// it was read. The options are announced too, because a size outside the standard list is inserted
// into them.
void GameSettingsViewModel::SetRenderWidth(int value) {
    if (SetProperty(values_.RenderWid, value, &GameSettingsViewModel::renderWidthChanged)) {
        emit selectedResolutionChanged();
        emit resolutionOptionsChanged();
    }
}

void GameSettingsViewModel::SetRenderHeight(int value) {
    if (SetProperty(values_.RenderHei, value, &GameSettingsViewModel::renderHeightChanged)) {
        emit selectedResolutionChanged();
        emit resolutionOptionsChanged();
    }
}

// The windowed mode and the display mode index are further views of this one field and have no
// change of their own to report.
void GameSettingsViewModel::SetFullScreen(bool value) {
    if (SetProperty(values_.FullScreen, value, &GameSettingsViewModel::fullScreenChanged)) {
        emit windowedModeChanged();
        emit displayModeIndexChanged();
    }
}

void GameSettingsViewModel::SetWideScreen(bool value) {
    SetProperty(values_.WideScreen, value, &GameSettingsViewModel::wideScreenChanged);
}

void GameSettingsViewModel::SetVSync(bool value) {
    SetProperty(values_.VerticalSync, value, &GameSettingsViewModel::vSyncChanged);
}

// The percentage depends on this switch as well as on the factor, so both setters announce it.
void GameSettingsViewModel::SetScaleUI(bool value) {
    if (SetProperty(values_.ScaleUI, value, &GameSettingsViewModel::scaleUIChanged)) {
        emit uiScalePercentChanged();
        emit uiScaleLabelChanged();
    }
}

void GameSettingsViewModel::SetUiScale(double value) {
    if (SetProperty(values_.UIScale, value, &GameSettingsViewModel::uiScaleChanged)) {
        emit uiScalePercentChanged();
        emit uiScaleLabelChanged();
    }
}

// The percentage is not announced, because it does not depend on the automatic mode.
void GameSettingsViewModel::SetAutoUiScale(bool value) {
    if (SetProperty(values_.UIScaleAuto, value, &GameSettingsViewModel::autoUiScaleChanged)) {
        emit uiScaleModeIndexChanged();
    }
}

// The new value is already in values_ when UpdateQuality compares it with the presets; an
// unchanged value skips the comparison.
void GameSettingsViewModel::SetSight(int value) {
    if (SetProperty(values_.Sight, value, &GameSettingsViewModel::sightChanged)) {
        emit sightLabelChanged();
        UpdateQuality();
    }
}

void GameSettingsViewModel::SetWaterEffect(int value) {
    if (SetProperty(values_.WaterEffect, value, &GameSettingsViewModel::waterEffectChanged)) {
        emit waterLabelChanged();
        UpdateQuality();
    }
}

void GameSettingsViewModel::SetTreeDetail(int value) {
    if (SetProperty(values_.TreeDetail, value, &GameSettingsViewModel::treeDetailChanged)) {
        UpdateQuality();
    }
}

void GameSettingsViewModel::SetGrassDetail(int value) {
    if (SetProperty(values_.GrassDetail, value, &GameSettingsViewModel::grassDetailChanged)) {
        UpdateQuality();
    }
}

void GameSettingsViewModel::SetCloudDetail(int value) {
    if (SetProperty(values_.CloudDetail, value, &GameSettingsViewModel::cloudDetailChanged)) {
        UpdateQuality();
    }
}

void GameSettingsViewModel::SetShadow(bool value) {
    if (SetProperty(values_.Shadow, value, &GameSettingsViewModel::shadowChanged)) {
        UpdateQuality();
    }
}

void GameSettingsViewModel::SetFullGlow(bool value) {
    if (SetProperty(values_.FullGlow, value, &GameSettingsViewModel::fullGlowChanged)) {
        UpdateQuality();
    }
}

// Set by a preset, but a change here does not work out the quality again. The same goes for the
// setters that follow, up to SetSpaceWarp.
void GameSettingsViewModel::SetSunFlare(bool value) {
    SetProperty(values_.SunFlare, value, &GameSettingsViewModel::sunFlareChanged);
}

void GameSettingsViewModel::SetAdvancedWater(bool value) {
    SetProperty(values_.AdvancedWaterUD, value, &GameSettingsViewModel::advancedWaterChanged);
}

void GameSettingsViewModel::SetSimpleTerrain(bool value) {
    SetProperty(values_.SimpleTerrain, value, &GameSettingsViewModel::simpleTerrainChanged);
}

void GameSettingsViewModel::SetMipMapBias(bool value) {
    SetProperty(values_.MipMapBias, value, &GameSettingsViewModel::mipMapBiasChanged);
}

void GameSettingsViewModel::SetSpaceWarp(bool value) {
    SetProperty(values_.SpaceWarp, value, &GameSettingsViewModel::spaceWarpChanged);
}

// No preset sets the texture detail, so the quality is left alone and only the label follows.
void GameSettingsViewModel::SetTextureDetail(int value) {
    if (SetProperty(values_.TexDetail, value, &GameSettingsViewModel::textureDetailChanged)) {
        emit textureLabelChanged();
    }
}

void GameSettingsViewModel::SetGamma(int value) {
    SetProperty(values_.Gamma, value, &GameSettingsViewModel::gammaChanged);
}

void GameSettingsViewModel::SetRenderNoFocus(bool value) {
    SetProperty(values_.RNF, value, &GameSettingsViewModel::renderNoFocusChanged);
}

void GameSettingsViewModel::SetSoundQuality(int value) {
    if (SetProperty(values_.SoundQuality, value, &GameSettingsViewModel::soundQualityChanged)) {
        emit soundQualityLabelChanged();
    }
}

void GameSettingsViewModel::SetSoundVolume(int value) {
    SetProperty(values_.SoundVol, value, &GameSettingsViewModel::soundVolumeChanged);
}

void GameSettingsViewModel::SetMusicVolume(int value) {
    SetProperty(values_.MusicVol, value, &GameSettingsViewModel::musicVolumeChanged);
}

void GameSettingsViewModel::SetTheme(int value) {
    SetProperty(values_.Theme, value, &GameSettingsViewModel::themeChanged);
}

void GameSettingsViewModel::SetExcludeHost(bool value) {
    SetProperty(values_.ExcludeHost, value, &GameSettingsViewModel::excludeHostChanged);
}

// This and the other hide switches only store and notify; the client's file is not changed until
// Save.
void GameSettingsViewModel::SetHidePlayerCast(bool value) {
    SetProperty(values_.HidePlayerCast, value, &GameSettingsViewModel::hidePlayerCastChanged);
}

void GameSettingsViewModel::SetHideNPCCast(bool value) {
    SetProperty(values_.HideNPCCast, value, &GameSettingsViewModel::hideNPCCastChanged);
}

void GameSettingsViewModel::SetHidePlayerAttack(bool value) {
    SetProperty(values_.HidePlayerAttack, value, &GameSettingsViewModel::hidePlayerAttackChanged);
}

void GameSettingsViewModel::SetHideNPCAttack(bool value) {
    SetProperty(values_.HideNPCAttack, value, &GameSettingsViewModel::hideNPCAttackChanged);
}

void GameSettingsViewModel::SetHidePlayerFly(bool value) {
    SetProperty(values_.HidePlayerFly, value, &GameSettingsViewModel::hidePlayerFlyChanged);
}

void GameSettingsViewModel::SetHideNPCFly(bool value) {
    SetProperty(values_.HideNPCFly, value, &GameSettingsViewModel::hideNPCFlyChanged);
}

void GameSettingsViewModel::SetHidePlayerHit(bool value) {
    SetProperty(values_.HidePlayerHit, value, &GameSettingsViewModel::hidePlayerHitChanged);
}

void GameSettingsViewModel::SetHideNPCHit(bool value) {
    SetProperty(values_.HideNPCHit, value, &GameSettingsViewModel::hideNPCHitChanged);
}

void GameSettingsViewModel::SetHidePlayerState(bool value) {
    SetProperty(values_.HidePlayerState, value, &GameSettingsViewModel::hidePlayerStateChanged);
}

void GameSettingsViewModel::SetHideNPCState(bool value) {
    SetProperty(values_.HideNPCState, value, &GameSettingsViewModel::hideNPCStateChanged);
}

void GameSettingsViewModel::SetHideWeaponStone(bool value) {
    SetProperty(values_.HideWeaponStone, value, &GameSettingsViewModel::hideWeaponStoneChanged);
}

void GameSettingsViewModel::SetHideArmorStone(bool value) {
    SetProperty(values_.HideArmorStone, value, &GameSettingsViewModel::hideArmorStoneChanged);
}

void GameSettingsViewModel::SetHideSuite(bool value) {
    SetProperty(values_.HideSuite, value, &GameSettingsViewModel::hideSuiteChanged);
}

void GameSettingsViewModel::SetHideTrees(bool value) {
    SetProperty(values_.HideTrees, value, &GameSettingsViewModel::hideTreesChanged);
}

void GameSettingsViewModel::SetHideGrass(bool value) {
    SetProperty(values_.HideGrass, value, &GameSettingsViewModel::hideGrassChanged);
}

void GameSettingsViewModel::SetHidePet(bool value) {
    SetProperty(values_.HidePet, value, &GameSettingsViewModel::hidePetChanged);
}

void GameSettingsViewModel::SetHideFly(bool value) {
    SetProperty(values_.HideFly, value, &GameSettingsViewModel::hideFlyChanged);
}

// Independent of the simplify mode: switching this off keeps the chosen mode for the next time it
// is switched on.
void GameSettingsViewModel::SetAutoModelSimplify(bool value) {
    SetProperty(values_.AutoModelSimplify, value, &GameSettingsViewModel::autoModelSimplifyChanged);
}

void GameSettingsViewModel::SetSimplifyMode(int value) {
    if (SetProperty(values_.SimplifyMode, value, &GameSettingsViewModel::simplifyModeChanged)) {
        emit simplifyModeLabelChanged();
    }
}

}  // namespace QuendaLauncher
