#pragma once
// The editor of the game client's own settings file ("tarnesk-settings.ini" in its "userdata"
// folder): video mode and resolution, interface scale, the graphics presets and the detail values
// behind them, sound, theme and the client's optimisation switches, as observable properties.
// Saving merges the values into the file, so keys and sections the editor does not know keep
// their lines. A file whose content cannot be used is set aside under a new name and the
// launcher's defaults are shown; a file that could not be reached is left as it is and the
// editor stays unloaded, so that no save writes defaults over the player's values. UI thread
// only; the file is read and written inside the calls.

#include <QString>
#include <QStringList>
#include <QVariant>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "QuendaLauncher/Models/ServerProfile.h"
#include "QuendaLauncher/Services/GameClient/GameSettingsModel.h"
#include "QuendaLauncher/Services/GameFolder/GameClientProcessCheck.h"
#include "QuendaLauncher/ViewModels/Main/DefaultClientSettings.h"
#include "QuendaLauncher/ViewModels/Runtime/ViewModelBase.h"

namespace QuendaLauncher {

// What the editor needs to find the game folder and to guard the client's interface scale.
struct GameSettingsEnvironment {
    // The active server profile: a developer profile names its own client folder. Unset: none.
    std::function<ServerProfile()> ActiveProfile;
    // The folder used when neither the settings nor the profile name one. Unset: the system's
    // default game folder.
    std::function<std::filesystem::path()> DefaultGameFolder;
    // Whether a client of the game folder runs. Unset: the system's own check.
    std::function<GameClientProcessCheck(const std::filesystem::path&)> CheckGameClients;
    // The working area of the main window's screen, for the defaults of a missing file.
    ScreenWorkingAreaSource Screen;
};

class GameSettingsViewModel final : public ViewModelBase {
    Q_OBJECT
    Q_PROPERTY(int renderWidth READ RenderWidth WRITE SetRenderWidth NOTIFY renderWidthChanged)
    Q_PROPERTY(int renderHeight READ RenderHeight WRITE SetRenderHeight NOTIFY renderHeightChanged)
    Q_PROPERTY(bool fullScreen READ FullScreen WRITE SetFullScreen NOTIFY fullScreenChanged)
    Q_PROPERTY(bool wideScreen READ WideScreen WRITE SetWideScreen NOTIFY wideScreenChanged)
    Q_PROPERTY(bool vSync READ VSync WRITE SetVSync NOTIFY vSyncChanged)
    Q_PROPERTY(bool scaleUI READ ScaleUI WRITE SetScaleUI NOTIFY scaleUIChanged)
    Q_PROPERTY(double uiScale READ UiScale WRITE SetUiScale NOTIFY uiScaleChanged)
    Q_PROPERTY(bool autoUiScale READ AutoUiScale WRITE SetAutoUiScale NOTIFY autoUiScaleChanged)
    Q_PROPERTY(int sight READ Sight WRITE SetSight NOTIFY sightChanged)
    Q_PROPERTY(int waterEffect READ WaterEffect WRITE SetWaterEffect NOTIFY waterEffectChanged)
    Q_PROPERTY(int treeDetail READ TreeDetail WRITE SetTreeDetail NOTIFY treeDetailChanged)
    Q_PROPERTY(int grassDetail READ GrassDetail WRITE SetGrassDetail NOTIFY grassDetailChanged)
    Q_PROPERTY(int cloudDetail READ CloudDetail WRITE SetCloudDetail NOTIFY cloudDetailChanged)
    Q_PROPERTY(bool shadow READ Shadow WRITE SetShadow NOTIFY shadowChanged)
    Q_PROPERTY(bool fullGlow READ FullGlow WRITE SetFullGlow NOTIFY fullGlowChanged)
    Q_PROPERTY(bool sunFlare READ SunFlare WRITE SetSunFlare NOTIFY sunFlareChanged)
    Q_PROPERTY(bool advancedWater READ AdvancedWater WRITE SetAdvancedWater NOTIFY advancedWaterChanged)
    Q_PROPERTY(bool simpleTerrain READ SimpleTerrain WRITE SetSimpleTerrain NOTIFY simpleTerrainChanged)
    Q_PROPERTY(bool mipMapBias READ MipMapBias WRITE SetMipMapBias NOTIFY mipMapBiasChanged)
    Q_PROPERTY(bool spaceWarp READ SpaceWarp WRITE SetSpaceWarp NOTIFY spaceWarpChanged)
    Q_PROPERTY(int textureDetail READ TextureDetail WRITE SetTextureDetail NOTIFY textureDetailChanged)
    Q_PROPERTY(int gamma READ Gamma WRITE SetGamma NOTIFY gammaChanged)
    Q_PROPERTY(bool renderNoFocus READ RenderNoFocus WRITE SetRenderNoFocus NOTIFY renderNoFocusChanged)
    Q_PROPERTY(int soundQuality READ SoundQuality WRITE SetSoundQuality NOTIFY soundQualityChanged)
    Q_PROPERTY(int soundVolume READ SoundVolume WRITE SetSoundVolume NOTIFY soundVolumeChanged)
    Q_PROPERTY(int musicVolume READ MusicVolume WRITE SetMusicVolume NOTIFY musicVolumeChanged)
    Q_PROPERTY(int theme READ Theme WRITE SetTheme NOTIFY themeChanged)
    Q_PROPERTY(bool excludeHost READ ExcludeHost WRITE SetExcludeHost NOTIFY excludeHostChanged)
    Q_PROPERTY(bool hidePlayerCast READ HidePlayerCast WRITE SetHidePlayerCast NOTIFY hidePlayerCastChanged)
    Q_PROPERTY(bool hideNPCCast READ HideNPCCast WRITE SetHideNPCCast NOTIFY hideNPCCastChanged)
    Q_PROPERTY(
        bool hidePlayerAttack READ HidePlayerAttack WRITE SetHidePlayerAttack NOTIFY hidePlayerAttackChanged)
    Q_PROPERTY(bool hideNPCAttack READ HideNPCAttack WRITE SetHideNPCAttack NOTIFY hideNPCAttackChanged)
    Q_PROPERTY(bool hidePlayerFly READ HidePlayerFly WRITE SetHidePlayerFly NOTIFY hidePlayerFlyChanged)
    Q_PROPERTY(bool hideNPCFly READ HideNPCFly WRITE SetHideNPCFly NOTIFY hideNPCFlyChanged)
    Q_PROPERTY(bool hidePlayerHit READ HidePlayerHit WRITE SetHidePlayerHit NOTIFY hidePlayerHitChanged)
    Q_PROPERTY(bool hideNPCHit READ HideNPCHit WRITE SetHideNPCHit NOTIFY hideNPCHitChanged)
    Q_PROPERTY(
        bool hidePlayerState READ HidePlayerState WRITE SetHidePlayerState NOTIFY hidePlayerStateChanged)
    Q_PROPERTY(bool hideNPCState READ HideNPCState WRITE SetHideNPCState NOTIFY hideNPCStateChanged)
    Q_PROPERTY(
        bool hideWeaponStone READ HideWeaponStone WRITE SetHideWeaponStone NOTIFY hideWeaponStoneChanged)
    Q_PROPERTY(bool hideArmorStone READ HideArmorStone WRITE SetHideArmorStone NOTIFY hideArmorStoneChanged)
    Q_PROPERTY(bool hideSuite READ HideSuite WRITE SetHideSuite NOTIFY hideSuiteChanged)
    Q_PROPERTY(bool hideTrees READ HideTrees WRITE SetHideTrees NOTIFY hideTreesChanged)
    Q_PROPERTY(bool hideGrass READ HideGrass WRITE SetHideGrass NOTIFY hideGrassChanged)
    Q_PROPERTY(bool hidePet READ HidePet WRITE SetHidePet NOTIFY hidePetChanged)
    Q_PROPERTY(bool hideFly READ HideFly WRITE SetHideFly NOTIFY hideFlyChanged)
    Q_PROPERTY(bool autoModelSimplify READ AutoModelSimplify WRITE SetAutoModelSimplify NOTIFY
                   autoModelSimplifyChanged)
    Q_PROPERTY(int simplifyMode READ SimplifyMode WRITE SetSimplifyMode NOTIFY simplifyModeChanged)
    Q_PROPERTY(int qualityLevel READ QualityLevel NOTIFY qualityLevelChanged)
    Q_PROPERTY(QString qualityLabel READ QualityLabel NOTIFY qualityLabelChanged)
    Q_PROPERTY(QString selectedResolution READ SelectedResolution WRITE SetSelectedResolution NOTIFY
                   selectedResolutionChanged)
    Q_PROPERTY(QStringList resolutionOptions READ ResolutionOptions NOTIFY resolutionOptionsChanged)
    Q_PROPERTY(
        int displayModeIndex READ DisplayModeIndex WRITE SetDisplayModeIndex NOTIFY displayModeIndexChanged)
    Q_PROPERTY(bool windowedMode READ WindowedMode NOTIFY windowedModeChanged)
    Q_PROPERTY(
        int uiScaleModeIndex READ UiScaleModeIndex WRITE SetUiScaleModeIndex NOTIFY uiScaleModeIndexChanged)
    Q_PROPERTY(int uiScalePercent READ UiScalePercent WRITE SetUiScalePercent NOTIFY uiScalePercentChanged)
    Q_PROPERTY(QString uiScaleLabel READ UiScaleLabel NOTIFY uiScaleLabelChanged)
    Q_PROPERTY(QString sightLabel READ SightLabel NOTIFY sightLabelChanged)
    Q_PROPERTY(QString waterLabel READ WaterLabel NOTIFY waterLabelChanged)
    Q_PROPERTY(QString textureLabel READ TextureLabel NOTIFY textureLabelChanged)
    Q_PROPERTY(QString soundQualityLabel READ SoundQualityLabel NOTIFY soundQualityLabelChanged)
    Q_PROPERTY(QString simplifyModeLabel READ SimplifyModeLabel NOTIFY simplifyModeLabelChanged)
    Q_PROPERTY(QObject* applyPresetCommand READ ApplyPresetCommand CONSTANT)

public:
    static constexpr std::string_view ScaleGuardMessage =
        "Close the game client before saving its interface scale.";
    // The resolutions every player is offered, in this order.
    static const QStringList StandardResolutions;

    GameSettingsViewModel(ViewModelContext context, GameSettingsEnvironment environment,
                          QObject* parent = nullptr);

    // The game folder text the settings hold (normalised when the file is found).
    void SetGameFolder(std::string folder) { gameFolder_ = std::move(folder); }
    const std::string& GameFolder() const { return gameFolder_; }
    // The folder whose settings the editor reads and writes.
    std::filesystem::path ResolveGameFolder() const;

    // Reads the client's settings file into the properties: its values, or the launcher's
    // defaults when the file is missing or its content cannot be used (that file is set aside
    // first). Raises, and leaves file and editor as they were, when the file could not be read
    // or set aside.
    void LoadFromClientSettings();
    // Merges the properties into the client's settings file. Raises InvalidOperationError with
    // ScaleGuardMessage when the interface scale changed while a client of the folder may run,
    // and the file's own failures; nothing is written then.
    void Save();
    bool IsLoaded() const { return loaded_; }

    // Takes the preset "0" to "4"; any other value changes nothing.
    void ApplyPreset(const QVariant& level);

    // The working area of the main window's screen, or 1920 x 1040 without one.
    static ScreenSize GetDefaultScreenSize(const ScreenWorkingAreaSource& screen) {
        return DefaultClientSettings::GetDefaultScreenSize(screen);
    }

    int RenderWidth() const { return values_.RenderWid; }
    int RenderHeight() const { return values_.RenderHei; }
    bool FullScreen() const { return values_.FullScreen; }
    bool WideScreen() const { return values_.WideScreen; }
    bool VSync() const { return values_.VerticalSync; }
    bool ScaleUI() const { return values_.ScaleUI; }
    double UiScale() const { return values_.UIScale; }
    bool AutoUiScale() const { return values_.UIScaleAuto; }
    int Sight() const { return values_.Sight; }
    int WaterEffect() const { return values_.WaterEffect; }
    int TreeDetail() const { return values_.TreeDetail; }
    int GrassDetail() const { return values_.GrassDetail; }
    int CloudDetail() const { return values_.CloudDetail; }
    bool Shadow() const { return values_.Shadow; }
    bool FullGlow() const { return values_.FullGlow; }
    bool SunFlare() const { return values_.SunFlare; }
    bool AdvancedWater() const { return values_.AdvancedWaterUD; }
    bool SimpleTerrain() const { return values_.SimpleTerrain; }
    bool MipMapBias() const { return values_.MipMapBias; }
    bool SpaceWarp() const { return values_.SpaceWarp; }
    int TextureDetail() const { return values_.TexDetail; }
    int Gamma() const { return values_.Gamma; }
    bool RenderNoFocus() const { return values_.RNF; }
    int SoundQuality() const { return values_.SoundQuality; }
    int SoundVolume() const { return values_.SoundVol; }
    int MusicVolume() const { return values_.MusicVol; }
    int Theme() const { return values_.Theme; }
    bool ExcludeHost() const { return values_.ExcludeHost; }
    bool HidePlayerCast() const { return values_.HidePlayerCast; }
    bool HideNPCCast() const { return values_.HideNPCCast; }
    bool HidePlayerAttack() const { return values_.HidePlayerAttack; }
    bool HideNPCAttack() const { return values_.HideNPCAttack; }
    bool HidePlayerFly() const { return values_.HidePlayerFly; }
    bool HideNPCFly() const { return values_.HideNPCFly; }
    bool HidePlayerHit() const { return values_.HidePlayerHit; }
    bool HideNPCHit() const { return values_.HideNPCHit; }
    bool HidePlayerState() const { return values_.HidePlayerState; }
    bool HideNPCState() const { return values_.HideNPCState; }
    bool HideWeaponStone() const { return values_.HideWeaponStone; }
    bool HideArmorStone() const { return values_.HideArmorStone; }
    bool HideSuite() const { return values_.HideSuite; }
    bool HideTrees() const { return values_.HideTrees; }
    bool HideGrass() const { return values_.HideGrass; }
    bool HidePet() const { return values_.HidePet; }
    bool HideFly() const { return values_.HideFly; }
    bool AutoModelSimplify() const { return values_.AutoModelSimplify; }
    int SimplifyMode() const { return values_.SimplifyMode; }

    void SetRenderWidth(int value);
    void SetRenderHeight(int value);
    void SetFullScreen(bool value);
    void SetWideScreen(bool value);
    void SetVSync(bool value);
    void SetScaleUI(bool value);
    void SetUiScale(double value);
    void SetAutoUiScale(bool value);
    void SetSight(int value);
    void SetWaterEffect(int value);
    void SetTreeDetail(int value);
    void SetGrassDetail(int value);
    void SetCloudDetail(int value);
    void SetShadow(bool value);
    void SetFullGlow(bool value);
    void SetSunFlare(bool value);
    void SetAdvancedWater(bool value);
    void SetSimpleTerrain(bool value);
    void SetMipMapBias(bool value);
    void SetSpaceWarp(bool value);
    void SetTextureDetail(int value);
    void SetGamma(int value);
    void SetRenderNoFocus(bool value);
    void SetSoundQuality(int value);
    void SetSoundVolume(int value);
    void SetMusicVolume(int value);
    void SetTheme(int value);
    void SetExcludeHost(bool value);
    void SetHidePlayerCast(bool value);
    void SetHideNPCCast(bool value);
    void SetHidePlayerAttack(bool value);
    void SetHideNPCAttack(bool value);
    void SetHidePlayerFly(bool value);
    void SetHideNPCFly(bool value);
    void SetHidePlayerHit(bool value);
    void SetHideNPCHit(bool value);
    void SetHidePlayerState(bool value);
    void SetHideNPCState(bool value);
    void SetHideWeaponStone(bool value);
    void SetHideArmorStone(bool value);
    void SetHideSuite(bool value);
    void SetHideTrees(bool value);
    void SetHideGrass(bool value);
    void SetHidePet(bool value);
    void SetHideFly(bool value);
    void SetAutoModelSimplify(bool value);
    void SetSimplifyMode(int value);

    int QualityLevel() const { return qualityLevel_; }
    const QString& QualityLabel() const { return qualityLabel_; }
    QString SelectedResolution() const;
    void SetSelectedResolution(const QString& value);
    QStringList ResolutionOptions() const;
    int DisplayModeIndex() const { return values_.FullScreen ? 1 : 0; }
    void SetDisplayModeIndex(int index) { SetFullScreen(index == 1); }
    bool WindowedMode() const { return !values_.FullScreen; }
    int UiScaleModeIndex() const { return values_.UIScaleAuto ? 0 : 1; }
    void SetUiScaleModeIndex(int index);
    int UiScalePercent() const;
    void SetUiScalePercent(int percent);
    QString UiScaleLabel() const { return QString::number(UiScalePercent()) + "%"; }
    QString SightLabel() const { return QString::number(values_.Sight); }
    QString WaterLabel() const { return QString::number(values_.WaterEffect); }
    QString TextureLabel() const { return QString::number(values_.TexDetail); }
    QString SoundQualityLabel() const { return QString::number(values_.SoundQuality); }
    QString SimplifyModeLabel() const { return QString::number(values_.SimplifyMode); }
    Command* ApplyPresetCommand() const { return applyPreset_; }

    // "Low", "Medium", "High", "Ultra", "Max" for 0 to 4, "Custom" otherwise.
    static QString PresetLabel(int level);

signals:
    void renderWidthChanged();
    void renderHeightChanged();
    void fullScreenChanged();
    void wideScreenChanged();
    void vSyncChanged();
    void scaleUIChanged();
    void uiScaleChanged();
    void autoUiScaleChanged();
    void sightChanged();
    void waterEffectChanged();
    void treeDetailChanged();
    void grassDetailChanged();
    void cloudDetailChanged();
    void shadowChanged();
    void fullGlowChanged();
    void sunFlareChanged();
    void advancedWaterChanged();
    void simpleTerrainChanged();
    void mipMapBiasChanged();
    void spaceWarpChanged();
    void textureDetailChanged();
    void gammaChanged();
    void renderNoFocusChanged();
    void soundQualityChanged();
    void soundVolumeChanged();
    void musicVolumeChanged();
    void themeChanged();
    void excludeHostChanged();
    void hidePlayerCastChanged();
    void hideNPCCastChanged();
    void hidePlayerAttackChanged();
    void hideNPCAttackChanged();
    void hidePlayerFlyChanged();
    void hideNPCFlyChanged();
    void hidePlayerHitChanged();
    void hideNPCHitChanged();
    void hidePlayerStateChanged();
    void hideNPCStateChanged();
    void hideWeaponStoneChanged();
    void hideArmorStoneChanged();
    void hideSuiteChanged();
    void hideTreesChanged();
    void hideGrassChanged();
    void hidePetChanged();
    void hideFlyChanged();
    void autoModelSimplifyChanged();
    void simplifyModeChanged();
    void qualityLevelChanged();
    void qualityLabelChanged();
    void selectedResolutionChanged();
    void resolutionOptionsChanged();
    void displayModeIndexChanged();
    void windowedModeChanged();
    void uiScaleModeIndexChanged();
    void uiScalePercentChanged();
    void uiScaleLabelChanged();
    void sightLabelChanged();
    void waterLabelChanged();
    void textureLabelChanged();
    void soundQualityLabelChanged();
    void simplifyModeLabelChanged();

private:
    struct ScaleTriple {
        bool ScaleUI = false;
        bool AutoUiScale = true;
        double UiScale = 1.0;
        // A scale that is not a number never equals anything.
        bool operator==(const ScaleTriple&) const = default;
    };

    // The settings file of the game folder, or none when the folder gives none.
    std::optional<std::filesystem::path> SettingsPath() const;
    void ApplyModel(const GameSettingsModel& model);
    void ApplyDefaults();
    void UpdateQuality();
    void SetQuality(int level, QString label);
    ScaleTriple CurrentScale() const { return {values_.ScaleUI, values_.UIScaleAuto, values_.UIScale}; }

    GameSettingsEnvironment environment_;
    std::string gameFolder_;
    GameSettingsModel values_;
    int qualityLevel_ = 0;
    QString qualityLabel_ = QStringLiteral("Low");
    bool suppressQuality_ = false;
    bool loaded_ = false;
    ScaleTriple baseline_;
    Command* applyPreset_ = nullptr;
};

}  // namespace QuendaLauncher
