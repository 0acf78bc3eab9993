/*
 * Pins how a launcher registry settles on the profile in use, and how the configuration keeps
 * update servers and discovered endpoints. The registry tests build a registry, mostly from JSON
 * text, and pass it to ResolveActiveProfile, which may also rewrite the registry's selection, so
 * checks of the selection follow that call. The configuration test drives one object through
 * several setter calls, and later checks build on what earlier calls left.
 */
#include "QuendaLauncher/Models/LauncherRegistry.h"

#include <gtest/gtest.h>

#include "QuendaLauncher/AppConfiguration.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "tests/QuendaLauncher/Models/RecordTesting.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;

TEST(LauncherRegistry, ANewRegistrySelectsTheProductionProfile) {
    LauncherRegistry registry;
    EXPECT_EQ(Json::Text(registry.selected), "tarnesk");
    EXPECT_TRUE(Json::Items(registry.devProfiles).empty());
    const ServerProfile active = LauncherRegistry::ResolveActiveProfile(registry);
    EXPECT_EQ(active.Id, "tarnesk");
    EXPECT_TRUE(active.IsProduction());
    EXPECT_EQ(active.PatchServers.size(), 2u);
    EXPECT_TRUE(active.PatchServers[0].ends_with("/_game"));
    EXPECT_TRUE(active.GameServerAddress.starts_with("29030:"));
    EXPECT_TRUE(ServerProfile::IsBuiltInGameServer(ServerProfile::BuiltInGameServers()[1]));
}

TEST(LauncherRegistry, OnlyBuiltInProfilesAreActivatedAndDeveloperEntriesAreListed) {
    LauncherRegistry registry = Testing::ReadRecord<LauncherRegistry>(
        "{\"selected\":\"dev1\",\"extra\":[1,{}],\"devProfiles\":[{\"id\":\"dev1\",\"name\":\"Dev\","
        "\"profilePath\":\"/srv/dev\",\"patchServers\":[\"https://dev.example/_game\"]}]}");
    // The entry dev1 exists, but it is a developer entry and not a built-in one, so resolving
    // falls back to tarnesk and replaces the selection.
    EXPECT_EQ(LauncherRegistry::ResolveActiveProfile(registry).Id, "tarnesk");
    EXPECT_EQ(Json::Text(registry.selected), "tarnesk");  // in memory only
    const auto profiles = registry.SelectableProfiles();
    // Built-in tarnesk comes first and dev1 second. The assertion stops the test before an index
    // could run past the list.
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_TRUE(profiles[1].IsDev);
    EXPECT_EQ(profiles[1].GameExecutable, "ZorazedIviduz.exe");
    // A developer profile's own path overrides the launcher root passed in; the built-in profile
    // becomes a subfolder named by its id.
    EXPECT_EQ(profiles[1].GetProfileRoot("/opt/launcher"), fs::path("/srv/dev"));
    EXPECT_EQ(profiles[0].GetProfileRoot("/opt/launcher"), fs::path("/opt/launcher/tarnesk"));
    EXPECT_NE(profiles[0].GetCacheDirectory("/opt/a"), profiles[1].GetCacheDirectory("/opt/a"));
    // The cache stays under the launcher's user data root, keyed by the profile path, and not
    // inside /srv/dev.
    EXPECT_EQ(profiles[1].GetCacheDirectory("/opt/a"),
              LauncherUserDataPaths::GetRoot("/opt/a") / ".cache" / "profiles" /
                  LauncherUserDataPaths::GetDirectoryKey("/srv/dev"));

    // Selected exactly (letter case counts).
    registry = Testing::ReadRecord<LauncherRegistry>("{\"selected\":\"Tarnesk\"}");
    // Called for its effect on the selection; the returned profile is not needed.
    LauncherRegistry::ResolveActiveProfile(registry);
    EXPECT_EQ(Json::Text(registry.selected), "tarnesk");
}

TEST(AppConfiguration, GameUpdateServersAndEndpoints) {
    AppConfiguration configuration;
    configuration.SetGameUpdateServers(
        {"https://a.example/_game//", "https://b.example/_game", "https://b.example/_game"});
    // The first server is the primary one, and both of its trailing slashes are trimmed.
    EXPECT_EQ(configuration.GameUpdateServer(), "https://a.example/_game");
    // Repeated servers are kept: three in, three out.
    EXPECT_EQ(configuration.GameUpdateServers().size(), 3u);
    EXPECT_FALSE(configuration.GameUpdateServersStatus());

    configuration.SetGameUpdateServers({});
    EXPECT_EQ(configuration.GameUpdateServer(), "");
    // An empty list without a reason gets the standard text; a given reason replaces it below.
    EXPECT_EQ(configuration.GameUpdateServersStatus(),
              std::string(AppConfiguration::UpdateServersUnavailable));
    configuration.SetGameUpdateServers({}, "Discovery failed.");
    EXPECT_EQ(configuration.GameUpdateServersStatus(), "Discovery failed.");

    const std::string news = configuration.NewsUrl();
    EXPECT_TRUE(news.ends_with("/api/news.json"));
    configuration.ApplyDiscoveredEndpoints("1.2.0", std::nullopt, std::nullopt,
                                           std::vector<std::string>{"dht.example:6881"}, "https://r.example");
    EXPECT_EQ(configuration.MinimumLauncherVersion(), "1.2.0");
    // A nullopt argument leaves the endpoint as it was, hence the copy taken before the call.
    EXPECT_EQ(configuration.NewsUrl(), news);
    EXPECT_EQ(configuration.DhtBootstrapNodes(), std::vector<std::string>{"dht.example:6881"});
    EXPECT_EQ(configuration.RegisterUrl(), "https://r.example");
    EXPECT_TRUE(AppConfiguration::ErrorReportUrl().ends_with("/api/error-report.php"));
    EXPECT_EQ(configuration.ActiveProfileId(), "tarnesk");
    EXPECT_EQ(configuration.GetServerListCachePath().filename(), "servers-tarnesk.json");
    EXPECT_EQ(AppConfiguration::LauncherVersion().find('+'), std::string::npos);
    EXPECT_FALSE(AppConfiguration::LauncherVersion().empty());
}

}  // namespace
}  // namespace QuendaLauncher
