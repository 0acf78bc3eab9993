/*
 * Checks two version lists, one keyed by integers for the game and one keyed by text for the
 * launcher. JSON enters through ReadRecord or ReadServed, and FindBuildId then searches the
 * entries, giving no value when none matches. Other cases hold the defaults, the exact output and
 * the errors that name the offending member.
 */
#include "QuendaLauncher/Models/VersionsInfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/QuendaLauncher/Models/RecordTesting.h"

namespace QuendaLauncher {
namespace {

using testing::HasSubstr;
using Testing::ReadError;
using Testing::ReadRecord;

TEST(VersionsInfo, GameLookupTakesTheFirstListedEntry) {
    // Version 7 is listed twice with different build ids, and 9 is named as the latest without
    // being listed.
    const auto info = ReadRecord<VersionsInfo>(
        R"({"latest":9,"minimum":1,"versions":[{"version":7,"buildId":"b7a","released":"x"},)"
        R"({"version":8,"buildId":null},{"version":7,"buildId":"b7b"}]})");
    EXPECT_EQ(info.FindBuildId(7), "b7a");
    // A listed entry with a null build id still counts as found, so the result has a value; for 9
    // it has none.
    EXPECT_EQ(info.FindBuildId(8), "");
    EXPECT_EQ(info.FindBuildId(9), std::nullopt);

    for (const char* empty : {R"({"versions":null})", "{}"}) {
        EXPECT_EQ(ReadRecord<VersionsInfo>(empty).FindBuildId(0), std::nullopt) << empty;
    }
}

TEST(VersionsInfo, MissingMembersKeepTheirDefaults) {
    const auto info = ReadRecord<VersionsInfo>(R"({"versions":[{"version":7}]})");
    EXPECT_EQ(info.latest, 0);
    EXPECT_EQ(info.minimum, 0);
    // Asserted first, because front() on an empty vector is undefined.
    ASSERT_EQ(Json::Items(info.versions).size(), 1u);
    EXPECT_EQ(info.versions->front(), (VersionEntry{7, "", ""}));

    EXPECT_EQ(P2PJsonContext::Serialize(VersionsInfo{}), R"({"latest":0,"minimum":0,"versions":[]})");
    EXPECT_EQ(P2PJsonContext::Serialize(LauncherVersionsInfo{}),
              R"({"latest":"","minimum":"","versions":[]})");
    const std::string full =
        R"({"latest":"2.1.0","minimum":"1.0","versions":[{"version":"2.1.0","buildId":"abc","released":"2026-03-01"}]})";
    EXPECT_EQ(P2PJsonContext::Serialize(ReadRecord<LauncherVersionsInfo>(full)), full);
}

TEST(VersionsInfo, LauncherLookupComparesVersionTextsExactly) {
    // The near misses stand before the exact entry, so a lookup that trimmed blanks, dropped the
    // "v" or ignored case would return one of their ids instead.
    const auto info = ReadRecord<LauncherVersionsInfo>(
        R"({"versions":[{"version":"2.1.0 ","buildId":"blank"},{"version":"v2.1.0","buildId":"letter"},)"
        R"({"version":"2.1.0-RC","buildId":"upper"},{"version":null,"buildId":"null"},)"
        R"({"version":"2.1.0","buildId":"exact"},{"version":"2.1.0","buildId":"later"}]})");
    EXPECT_EQ(info.FindBuildId("2.1.0"), "exact");
    EXPECT_EQ(info.FindBuildId("2.1.0-rc"), std::nullopt);
    EXPECT_EQ(info.FindBuildId("2.1.0-RC"), "upper");
    EXPECT_EQ(info.FindBuildId(""), std::nullopt);
}

TEST(VersionsInfo, HtmlPageInsteadOfTheLauncherListIsNoListAndNoError) {
    // Leading white space is skipped before the text is judged to be a page.
    EXPECT_EQ(LauncherVersionsInfo::ReadServed("\r\n  <!DOCTYPE html><html>404</html>"), std::nullopt);
    EXPECT_TRUE(LauncherVersionsInfo::IsHtmlPage(" \t<html>"));
    // A "<" inside a JSON string does not make the text a page.
    EXPECT_FALSE(LauncherVersionsInfo::IsHtmlPage(R"({"latest":"<"})"));
    const auto served =
        LauncherVersionsInfo::ReadServed(R"( {"versions":[{"version":"1.2","buildId":"b"}]})");
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->FindBuildId("1.2"), "b");
    // Text that is neither a page nor JSON throws, so a broken list is not taken for an absent
    // one.
    EXPECT_THROW(LauncherVersionsInfo::ReadServed("not json"), InvalidDataError);
}

TEST(VersionsInfo, WrongTypesFailTheWholeDocument) {
    EXPECT_THAT(ReadError<VersionsInfo>(R"({"versions":[{"version":"7"}]})"),
                HasSubstr("versions[0].version"));
    // 2147483648 is one more than the largest 32-bit signed integer.
    EXPECT_THAT(ReadError<VersionsInfo>(R"({"versions":[{"version":2147483648}]})"),
                HasSubstr("expects a 32-bit integer"));
    // The launcher's versions are texts, so here the number is the wrong type.
    EXPECT_THAT(ReadError<LauncherVersionsInfo>(R"({"versions":[{"version":2}]})"), HasSubstr("expects"));
    // A build id names files on the origin and in the cache.
    EXPECT_THAT(ReadError<VersionsInfo>(R"({"versions":[{"version":1,"buildId":"../x"}]})"),
                HasSubstr("versions[0].buildId"));
}

}  // namespace
}  // namespace QuendaLauncher
