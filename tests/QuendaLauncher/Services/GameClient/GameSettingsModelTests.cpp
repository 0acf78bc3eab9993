/*
 * Checks how client settings move between INI sections and the typed model, and how quality
 * presets are applied and recognised. Reading goes through FromIniSections, which falls back to
 * defaults for text it cannot use; writing goes through ToIniSections, which fixes the key order
 * and limits what is stored. The round trip ties the two together, so a key added on one side has
 * to be added on the other.
 */
#include "QuendaLauncher/Services/GameClient/GameSettingsModel.h"

#include <gtest/gtest.h>

namespace QuendaLauncher {
namespace {

IniSections Video(std::initializer_list<std::pair<const char*, const char*>> values) {
    IniSections sections;
    for (const auto& [key, value] : values) {
        sections["video"].Set(key, value);
    }
    return sections;
}

TEST(GameSettingsModel, ReadsTypedValuesAndKeepsDefaultsForWhatItCannotRead) {
    // Blanks around a number and a leading plus sign are accepted, but "4x" is rejected as a whole
    // instead of being read as 4, so Gamma stays at its default of 41.
    const auto model = GameSettingsModel::FromIniSections(Video({{"RenderWid", " -1024 "},
                                                                 {"RenderHei", "99999999999"},
                                                                 {"Gamma", "4x"},
                                                                 {"FullScreen", "TRUE"},
                                                                 {"WideScreen", "yes"},
                                                                 {"Level", "9"},
                                                                 {"TexDetail", "+3"}}));
    EXPECT_EQ(model.RenderWid, -1024);
    EXPECT_EQ(model.RenderHei, 720);  // out of range keeps the default
    EXPECT_EQ(model.Gamma, 41);
    EXPECT_TRUE(model.FullScreen);
    EXPECT_FALSE(model.WideScreen);  // present but not "1" or true
    EXPECT_EQ(model.Level, 9);       // taken as read, clamped only when written
    EXPECT_EQ(model.TexDetail, 3);
    EXPECT_EQ(model.ToIniSections().Find("Video")->Find("Level")->c_str(), std::string("4"));
}

TEST(GameSettingsModel, AutomaticScalingFollowsTheManualScaleWhenNotSaid) {
    struct Case {
        IniSections sections;
        bool automatic;
        double scale;
    };
    // UIScaleAuto decides when it is readable, and ScaleUI is its inverse: "0" means automatic,
    // "1" means manual. With neither key, a scale other than 1.0 means manual. "1e400" does not
    // fit a double, so the scale stays 1.0 and scaling is automatic.
    const Case cases[] = {
        {Video({{"UIScale", "1.5"}}), false, 1.5},
        {Video({{"UIScale", "1.0"}, {"ScaleUI", "0"}}), true, 1.0},
        {Video({{"UIScale", "1.0"}, {"ScaleUI", "1"}}), false, 1.0},
        {Video({{"UIScale", "1.5"}, {"UIScaleAuto", "1"}}), true, 1.5},
        {Video({{"UIScaleAuto", "0"}}), false, 1.0},
        {Video({{"UIScale", "nan"}, {"UIScaleAuto", "2"}}), true, 1.0},
        {Video({{"UIScale", "1e400"}}), true, 1.0},
        {Video({{"UIScale", "125E-2"}}), false, 1.25},
    };
    for (const Case& c : cases) {
        const auto model = GameSettingsModel::FromIniSections(c.sections);
        EXPECT_EQ(model.UIScaleAuto, c.automatic);
        EXPECT_EQ(model.UIScale, c.scale);
    }
}

TEST(GameSettingsModel, WritesEveryKeyInTheClientsOrderAndReadsItBack) {
    GameSettingsModel model;
    model.ApplyFirstRunDefaults(1920, 1080);
    // 1.25 has an exact binary form and survives the six-decimal text "1.250000", which the
    // equality check after the round trip depends on.
    model.UIScale = 1.25;
    const IniSections sections = model.ToIniSections();
    ASSERT_EQ(sections.Size(), 4u);
    EXPECT_EQ(sections.Entries()[0].first, "Video");
    EXPECT_EQ(sections.Entries()[0].second.Size(), 25u);
    EXPECT_EQ(sections.Entries()[0].second.Entries()[5], (IniKeys::Entry{"UIScale", "1.250000"}));
    EXPECT_EQ(sections.Entries()[1].second.Size(), 2u);
    EXPECT_EQ(sections.Entries()[2].first, "UI");
    EXPECT_EQ(sections.Entries()[3].second.Size(), 20u);
    EXPECT_EQ(*sections.Find("Video")->Find("Shadow"), "1");
    EXPECT_EQ(GameSettingsModel::FromIniSections(sections), model);

    // A negative theme is left out when writing, and its section goes with it.
    model.Theme = -1;
    EXPECT_EQ(model.ToIniSections().Find("UI"), nullptr);
}

TEST(GameSettingsModel, PresetsApplyAndAreRecognised) {
    GameSettingsModel model;
    EXPECT_EQ(model.FindMatchingPreset(), 0);
    for (int index = 0; index < GameSettingsModel::PresetCount; ++index) {
        model.ApplyPreset(index);
        EXPECT_EQ(model.Level, index);
        EXPECT_EQ(model.FindMatchingPreset(), index);
    }
    // An index past the last preset is held to the last one, so 7 gives Level 4.
    model.ApplyPreset(7);
    EXPECT_EQ(model.Level, 4);
    model.Sight = 1;
    EXPECT_EQ(model.FindMatchingPreset(), -1);
    model.ApplyPreset(2);
    model.SunFlare = false;  // not one of the compared columns
    EXPECT_EQ(model.FindMatchingPreset(), 2);

    GameSettingsModel first;
    first.ApplyFirstRunDefaults(800, 600);
    EXPECT_EQ(first.Level, 4);
    EXPECT_EQ(first.WaterEffect, 2);
    EXPECT_EQ(first.RenderWid, 800);
    EXPECT_FALSE(first.WideScreen);
    EXPECT_EQ(first.Gamma, 50);
    EXPECT_EQ(first.SoundVol, 80);
    EXPECT_EQ(first.MusicVol, 60);
}

}  // namespace
}  // namespace QuendaLauncher
