#pragma once
// The game client's own settings (video, audio, interface, optimisation) as typed values, read
// from and written to its settings INI file, with the five graphics presets of the settings editor.

#include <cstdint>

#include "QuendaLauncher/Services/GameClient/IniSections.h"

namespace QuendaLauncher {

struct GameSettingsModel {
    static constexpr int PresetCount = 5;

    // [Video]
    std::int32_t RenderWid = 1280;
    std::int32_t RenderHei = 720;
    bool FullScreen = false;
    bool WideScreen = true;
    bool ScaleUI = false;
    double UIScale = 1.0;
    bool UIScaleAuto = true;
    bool VerticalSync = true;
    std::int32_t Level = 0;  // preset index
    std::int32_t Sight = 0;
    std::int32_t WaterEffect = 0;
    std::int32_t TreeDetail = 0;
    std::int32_t GrassDetail = 0;
    std::int32_t CloudDetail = 0;
    bool SimpleTerrain = true;
    bool Shadow = false;
    bool MipMapBias = false;
    bool FullGlow = false;
    bool SpaceWarp = false;
    bool SunFlare = false;
    bool AdvancedWaterUD = false;
    std::int32_t TexDetail = 2;
    std::int32_t Gamma = 41;
    bool RNF = false;
    std::int32_t SoundQuality = 2;
    // [Audio]
    std::int32_t SoundVol = 100;
    std::int32_t MusicVol = 100;
    // [UI]
    std::int32_t Theme = 0;
    // [Optimize]
    bool ExcludeHost = false;
    bool HidePlayerCast = false;
    bool HideNPCCast = false;
    bool HidePlayerAttack = false;
    bool HideNPCAttack = false;
    bool HidePlayerFly = false;
    bool HideNPCFly = false;
    bool HidePlayerHit = false;
    bool HideNPCHit = false;
    bool HidePlayerState = false;
    bool HideNPCState = false;
    bool HideWeaponStone = false;
    bool HideArmorStone = false;
    bool HideSuite = false;
    bool HideTrees = false;
    bool HideGrass = false;
    bool HidePet = false;
    bool HideFly = false;
    bool AutoModelSimplify = false;
    std::int32_t SimplifyMode = 0;

    // A model from a parsed file: keys that are missing or cannot be read keep the defaults.
    static GameSettingsModel FromIniSections(const IniSections& sections);
    // The values to merge into the file.
    IniSections ToIniSections() const;

    // Level and the twelve preset columns from preset 0 to 4; other indexes do nothing.
    void ApplyPreset(int index);
    // The first preset whose main columns all match, or -1 (the editor's "Custom").
    int FindMatchingPreset() const;
    // The values of a first start of the client. The screen size is taken for the caller's log.
    void ApplyFirstRunDefaults(int screenWidth, int screenHeight);

    friend bool operator==(const GameSettingsModel&, const GameSettingsModel&) = default;
};

}  // namespace QuendaLauncher
