/*
 * Moves the game's settings between typed members and INI text through one table, kKeys, which
 * ties each section and key name to a member pointer. FromIniSections and ToIniSections both walk
 * that table and choose the conversion by the member's type, with a few keys handled by name. The
 * graphics presets are a second table, which ApplyPreset copies into the model and
 * FindMatchingPreset compares with it. A new setting therefore needs a member and a row in kKeys,
 * and a new preset needs a row in kPresets and a higher PresetCount.
 */
#include "QuendaLauncher/Services/GameClient/GameSettingsModel.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <variant>

#include "QuendaLauncher/Base/Text.h"

namespace QuendaLauncher {

namespace {

using IntMember = std::int32_t GameSettingsModel::*;
using BoolMember = bool GameSettingsModel::*;
using DoubleMember = double GameSettingsModel::*;

// The alternative held by the variant doubles as the key's type: it tells both directions whether
// the text is a whole number, a flag or a decimal number.
struct KeyOf {
    std::string_view Section;
    std::string_view Key;
    std::variant<IntMember, BoolMember, DoubleMember> Member;
};

using M = GameSettingsModel;

// Every key of the client file, in the order in which it is written.
const std::array<KeyOf, 48> kKeys{{
    {"Video", "RenderWid", &M::RenderWid},
    {"Video", "RenderHei", &M::RenderHei},
    {"Video", "FullScreen", &M::FullScreen},
    {"Video", "WideScreen", &M::WideScreen},
    {"Video", "ScaleUI", &M::ScaleUI},
    {"Video", "UIScale", &M::UIScale},
    {"Video", "UIScaleAuto", &M::UIScaleAuto},
    {"Video", "VerticalSync", &M::VerticalSync},
    {"Video", "Level", &M::Level},
    {"Video", "Sight", &M::Sight},
    {"Video", "WaterEffect", &M::WaterEffect},
    {"Video", "TreeDetail", &M::TreeDetail},
    {"Video", "GrassDetail", &M::GrassDetail},
    {"Video", "CloudDetail", &M::CloudDetail},
    {"Video", "SimpleTerrain", &M::SimpleTerrain},
    {"Video", "Shadow", &M::Shadow},
    {"Video", "MipMapBias", &M::MipMapBias},
    {"Video", "FullGlow", &M::FullGlow},
    {"Video", "SpaceWarp", &M::SpaceWarp},
    {"Video", "SunFlare", &M::SunFlare},
    {"Video", "AdvancedWaterUD", &M::AdvancedWaterUD},
    {"Video", "TexDetail", &M::TexDetail},
    {"Video", "Gamma", &M::Gamma},
    {"Video", "RNF", &M::RNF},
    {"Video", "SoundQuality", &M::SoundQuality},
    {"Audio", "SoundVol", &M::SoundVol},
    {"Audio", "MusicVol", &M::MusicVol},
    {"UI", "Theme", &M::Theme},
    {"Optimize", "ExcludeHost", &M::ExcludeHost},
    {"Optimize", "HidePlayerCast", &M::HidePlayerCast},
    {"Optimize", "HideNPCCast", &M::HideNPCCast},
    {"Optimize", "HidePlayerAttack", &M::HidePlayerAttack},
    {"Optimize", "HideNPCAttack", &M::HideNPCAttack},
    {"Optimize", "HidePlayerFly", &M::HidePlayerFly},
    {"Optimize", "HideNPCFly", &M::HideNPCFly},
    {"Optimize", "HidePlayerHit", &M::HidePlayerHit},
    {"Optimize", "HideNPCHit", &M::HideNPCHit},
    {"Optimize", "HidePlayerState", &M::HidePlayerState},
    {"Optimize", "HideNPCState", &M::HideNPCState},
    {"Optimize", "HideWeaponStone", &M::HideWeaponStone},
    {"Optimize", "HideArmorStone", &M::HideArmorStone},
    {"Optimize", "HideSuite", &M::HideSuite},
    {"Optimize", "HideTrees", &M::HideTrees},
    {"Optimize", "HideGrass", &M::HideGrass},
    {"Optimize", "HidePet", &M::HidePet},
    {"Optimize", "HideFly", &M::HideFly},
    {"Optimize", "AutoModelSimplify", &M::AutoModelSimplify},
    {"Optimize", "SimplifyMode", &M::SimplifyMode},
}};

// The rows of kPresets are filled by position, so the order of these members must match the
// columns there. Swapping two members of the same type would still compile but give the presets
// other values.
struct Preset {
    std::int32_t Sight, WaterEffect, TreeDetail, GrassDetail, CloudDetail;
    bool Shadow, FullGlow, MipMapBias, SpaceWarp, SunFlare, AdvancedWaterUD, SimpleTerrain;
};

constexpr std::array<Preset, GameSettingsModel::PresetCount> kPresets{{
    {0, 0, 0, 0, 0, false, false, false, false, false, false, true},
    {1, 1, 1, 1, 1, true, false, true, false, false, false, false},
    {2, 1, 2, 2, 2, true, true, true, true, true, true, false},
    {3, 1, 3, 3, 3, true, true, true, true, true, true, false},
    {4, 2, 4, 4, 4, true, true, true, true, true, true, false},
}};

// A finite floating-point number with a decimal point and an optional exponent.
std::optional<double> ParseDouble(std::string_view text) {
    text = Trim(text);
    // std::from_chars does not accept a leading plus sign, so "+1.5" can be read only after the
    // sign is removed.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text.back())) || text.back() == '.')) {
        return std::nullopt;  // refuses "inf", "nan" and other words from_chars would take
    }
    double value = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // The number has to use up the whole text. For "1,5" the parse stops at the comma and the
    // value is refused rather than read as 1, and "1e999" is refused as out of range.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// Starts from the member defaults and looks up only the keys in kKeys, so other sections and keys
// in the file are ignored here.
GameSettingsModel GameSettingsModel::FromIniSections(const IniSections& sections) {
    GameSettingsModel model;
    std::optional<std::int32_t> scaleAuto;
    for (const KeyOf& key : kKeys) {
        const IniKeys* section = sections.Find(key.Section);
        const std::string* value = section ? section->Find(key.Key) : nullptr;
        if (value == nullptr) {
            continue;
        }
        // Held back until after the loop, because a missing or unreadable value is worked out from
        // ScaleUI and UIScale and does not simply keep its default.
        if (key.Key == "UIScaleAuto") {
            scaleAuto = ParseInt32(*value);
        } else if (const auto* member = std::get_if<IntMember>(&key.Member)) {
            if (const auto parsed = ParseInt32(*value)) {
                model.*(*member) = *parsed;
            }
        } else if (const auto* flag = std::get_if<BoolMember>(&key.Member)) {
            // A flag that is present is decided by its text: "1" and "true" in any letter case are
            // true, everything else is false. So "0" turns off VerticalSync, whose default is
            // true.
            model.*(*flag) = *value == "1" || EqualsIgnoringAsciiCase(*value, "true");
        } else if (const auto parsed = ParseDouble(*value)) {
            model.*std::get<DoubleMember>(key.Member) = *parsed;
        }
    }
    // An empty optional equals neither number, so a missing key and values such as 2 take the
    // other branch. There a file with UIScale 1.25 gives false, while one with neither scale key
    // gives true. The exact comparison works because "1.000000" parses to exactly 1.0.
    if (scaleAuto == 1 || scaleAuto == 0) {
        model.UIScaleAuto = *scaleAuto == 1;
    } else {
        model.UIScaleAuto = !model.ScaleUI && model.UIScale == 1.0;
    }
    return model;
}

IniSections GameSettingsModel::ToIniSections() const {
    IniSections sections;
    for (const KeyOf& key : kKeys) {
        std::string text;
        // A negative Theme is left out of the result, so a merge leaves the file's own Theme line
        // alone.
        if (key.Key == "Theme" && Theme < 0) {
            continue;
        }
        // Written within the range of the presets: 7 becomes 4 and -1 becomes 0. Reading does not
        // clamp, so the model itself may hold a Level outside that range.
        if (key.Key == "Level") {
            text = std::to_string(std::clamp(Level, 0, PresetCount - 1));
        } else if (const auto* member = std::get_if<IntMember>(&key.Member)) {
            text = std::to_string(this->*(*member));
        } else if (const auto* flag = std::get_if<BoolMember>(&key.Member)) {
            text = std::string(1, this->*(*flag) ? '1' : '0');
        } else {
            // Six decimals with a point whatever the locale, so 1.25 is written as "1.250000" and
            // ParseDouble can read it back. Digits beyond the sixth decimal are lost.
            text = fmt::format("{:.6f}", this->*std::get<DoubleMember>(key.Member));
        }
        sections[key.Section].Set(key.Key, std::move(text));
    }
    return sections;
}

void GameSettingsModel::ApplyPreset(int index) {
    if (index < 0 || index >= PresetCount) {
        return;
    }
    // The range check above is what makes this cast and the unchecked index valid.
    const Preset& preset = kPresets[static_cast<std::size_t>(index)];
    Level = index;
    Sight = preset.Sight;
    WaterEffect = preset.WaterEffect;
    TreeDetail = preset.TreeDetail;
    GrassDetail = preset.GrassDetail;
    CloudDetail = preset.CloudDetail;
    Shadow = preset.Shadow;
    FullGlow = preset.FullGlow;
    MipMapBias = preset.MipMapBias;
    SpaceWarp = preset.SpaceWarp;
    SunFlare = preset.SunFlare;
    AdvancedWaterUD = preset.AdvancedWaterUD;
    SimpleTerrain = preset.SimpleTerrain;
}

// Compares eight of the twelve columns. MipMapBias, SpaceWarp, SunFlare and AdvancedWaterUD are
// not looked at, nor is Level, so changing one of those still finds the preset. The rows already
// differ in Sight, 0 to 4, so at most one can match.
int GameSettingsModel::FindMatchingPreset() const {
    for (int index = 0; index < PresetCount; ++index) {
        const Preset& preset = kPresets[static_cast<std::size_t>(index)];
        if (Sight == preset.Sight && WaterEffect == preset.WaterEffect && TreeDetail == preset.TreeDetail &&
            GrassDetail == preset.GrassDetail && CloudDetail == preset.CloudDetail &&
            Shadow == preset.Shadow && FullGlow == preset.FullGlow && SimpleTerrain == preset.SimpleTerrain) {
            return index;
        }
    }
    return -1;
}

// The size is fixed at 800 by 600 whatever the screen. These values are not the member defaults,
// which stand in for keys missing from a file: Gamma is 50 here and 41 there. Members not named
// here or in the preset, such as RNF and the [Optimize] ones, keep what they hold.
void GameSettingsModel::ApplyFirstRunDefaults(int /*screenWidth*/, int /*screenHeight*/) {
    RenderWid = 800;
    RenderHei = 600;
    FullScreen = false;
    WideScreen = false;
    ScaleUI = false;
    UIScale = 1.0;
    UIScaleAuto = true;
    VerticalSync = true;
    // Sets Level to 4 along with the twelve columns. TexDetail is not a preset column, so it needs
    // its own line below.
    ApplyPreset(4);
    TexDetail = 2;
    Gamma = 50;
    SoundQuality = 2;
    SoundVol = 80;
    MusicVol = 60;
    Theme = 0;
}

}  // namespace QuendaLauncher
