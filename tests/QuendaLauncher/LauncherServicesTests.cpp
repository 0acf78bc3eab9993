/*
 * Checks the root that builds the launcher's services and ties them to its clock, configuration,
 * settings and data folder. A test makes a root over a temporary folder, mostly with the options
 * of InFolder, asks an accessor for a service and compares what it does with the files, settings
 * or active profile set up beforehand. Accessors return the same object on repeated calls, and the
 * registry hands out that object under its interface. Further tests look at the production
 * options, at the thread count and at what persists from one root to the next.
 */
#include "QuendaLauncher/LauncherServices.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Platform/LocalPipe.h"
#include "QuendaLauncher/Services/Accounts/AccountService.h"
#include "QuendaLauncher/Services/Accounts/SavedAccountVault.h"
#include "QuendaLauncher/Services/GameClient/ServerSelectionService.h"
#include "QuendaLauncher/Services/GuildIcons/GuildIconService.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/Install/GameInstallationWorkflowService.h"
#include "QuendaLauncher/Services/Install/IGameInstallationMigration.h"
#include "QuendaLauncher/Services/Install/InstallationPathRegistry.h"
#include "QuendaLauncher/Services/Launch/DeviceFingerprintService.h"
#include "QuendaLauncher/Services/Launch/GameLaunchBootstrapService.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateInstaller.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherVersionDiscovery.h"
#include "QuendaLauncher/Services/Nat/INetworkProbe.h"
#include "QuendaLauncher/Services/Servers/GameRouteService.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Services/Settings/StartupService.h"
#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"
#include "QuendaLauncher/Services/Telemetry/LauncherAnalyticsService.h"
#include "QuendaLauncher/Services/Telemetry/OncePerInterval.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"
#include "QuendaLauncher/Utils/Registry.h"
#include "fixtures/ScopedEnvironment.h"
#include "fixtures/TempDirectory.h"
#include "fixtures/ThreadCount.h"

namespace QuendaLauncher {
namespace {

// Puts the data root in the given folder and accepts servers by scheme alone, whatever the
// profile: an https address passes, an ftp one does not. InstallLocation stays unset, so a test
// that needs it sets it itself.
LauncherServices::Options InFolder(const std::filesystem::path& folder) {
    LauncherServices::Options options;
    options.DataRoot = folder;
    options.IsAllowedServer = [](const ServerProfile&, const std::string& address) {
        return address.starts_with("https://");
    };
    return options;
}

TEST(LauncherServices, BuildsEachServiceOnceOverItsOwnState) {
    Testing::TempDirectory folder;
    LauncherServices services(IClock::System(), InFolder(folder.Path()));
    // Each such line calls its accessor twice and compares the pointers, so a service built anew
    // on the second call fails it.
    EXPECT_EQ(services.Settings(), services.Settings());
    EXPECT_EQ(services.Downloads(), services.Downloads());
    EXPECT_EQ(services.ServerDiscovery(), services.ServerDiscovery());
    EXPECT_EQ(services.ServerStatus(), services.ServerStatus());
    EXPECT_EQ(services.ErrorReporting(), services.ErrorReporting());
    EXPECT_EQ(services.PckArchives(), services.PckArchives());
    EXPECT_EQ(services.PckPatches(), services.PckPatches());
    EXPECT_EQ(services.OncePerIntervalMarks(), services.OncePerIntervalMarks());
    EXPECT_EQ(services.GameUpdates(), services.GameUpdates());
    // The engine is reached here through an interface, and a base part may lie at another address
    // than the whole object, so the cast comes before the comparison.
    EXPECT_EQ(services.GameIntegrity().get(),
              static_cast<IGameIntegrityService*>(services.GameUpdates().get()));
    EXPECT_EQ(services.GameInstallationWorkflow(), services.GameInstallationWorkflow());
    EXPECT_EQ(services.Accounts(), services.Accounts());
    EXPECT_EQ(services.SavedAccounts(), services.SavedAccounts());
    EXPECT_EQ(services.SavedAccounts()->FilePath(), folder / "saved-accounts.json");
    EXPECT_EQ(services.Analytics(), services.Analytics());

    // Two roots share nothing: no state of one reaches the other.
    LauncherServices other(IClock::System(), InFolder(folder.Path()));
    // Both roots use the same data folder, so what keeps them apart is the objects themselves and
    // not different paths on disk.
    EXPECT_NE(&other.Origin(), &services.Origin());
    other.Stats().AddCdnBytes(7);
    EXPECT_EQ(services.Stats().TotalDownloadedBytes, 0);
    other.Configuration().SetGameUpdateServers({"https://a.example/_game"});
    EXPECT_TRUE(services.Configuration().GameUpdateServers().empty());
}

// Building is not starting: the services run on the root's pools, timer queue and HTTP event
// loops, made with the root, so no service asked for brings a thread of its own, and the pools
// start their workers only with their first work.
TEST(LauncherServices, BuildingEveryServiceStartsNoThread) {
    Testing::TempDirectory folder;
    LauncherServices services(IClock::System(), InFolder(folder.Path()));
    // Taken after the root is made, so that threads it starts itself are part of the base count.
    const std::size_t afterFirst = Testing::ThreadCount();

    // The results are dropped, as only the building matters; a service missing from this list
    // could start a thread unnoticed.
    services.GameUpdates();
    services.Settings();
    services.Downloads();
    services.ServerDiscovery();
    services.ServerStatus();
    services.ErrorReportTransport();
    services.ErrorReporting();
    services.PckArchives();
    services.PckPatches();
    services.OncePerIntervalMarks();
    services.GameInstallationStates();
    services.Hashes();
    services.GameIntegrity();
    services.GameInstallationWorkflow();
    services.Accounts();
    services.SavedAccounts();
    services.DeviceFingerprint();
    services.GameRoutes();
    services.ServerSelection();
    services.GameLaunchBootstrap();
    services.LauncherVersions();
    services.LauncherUpdates();
    services.Analytics();
    services.GuildIcons();
    // At most and not equal, since a thread that ends in the meantime is no failure.
    EXPECT_LE(Testing::ThreadCount(), afterFirst);
}

TEST(LauncherServices, ServicesReadTheActiveProfileOfTheRootsConfiguration) {
    Testing::TempDirectory folder;
    LauncherServices services(IClock::System(), InFolder(folder.Path()));
    ServerProfile profile = ServerProfile::BuiltIn().front();
    profile.Id = "second";
    // The ftp entry is there to be refused by InFolder's rule, so discovery returns one server of
    // two.
    profile.PatchServers = {"https://patch.example/_game", "ftp://refused.example"};
    services.Configuration().SetActiveProfile(profile);

    // The profile's own servers, filtered by the allow-list, need no network.
    EXPECT_EQ(services.ServerDiscovery()->DiscoverServers({}),
              std::vector<std::string>{"https://patch.example/_game"});

    // Plain HTTP update sources away from loopback only while a developer profile is active.
    const std::vector<std::string> sources = {"http://patch.example/_game", "https://patch.example/_game"};
    // Both sources go in and the plain HTTP one is dropped, leaving one; after IsDev is set, the
    // same call on the same engine keeps both in their order. The engine thus goes by the profile
    // active at the call and not by the one it was built under.
    services.GameUpdates()->InitializeUpdateSources(sources);
    EXPECT_EQ(*services.GameUpdates()->Sources().Configured(),
              std::vector<std::string>{"https://patch.example/_game"});
    profile.IsDev = true;
    services.Configuration().SetActiveProfile(profile);
    services.GameUpdates()->InitializeUpdateSources(sources);
    EXPECT_EQ(*services.GameUpdates()->Sources().Configured(), sources);

    // The engine reads the game update channel of the current settings at each use.
    const std::string builtIn = std::string(ServiceSiteBaseUrl) + "/_game";
    // On the default channel the built-in site comes ahead of the configured sources although it
    // was not among them.
    EXPECT_EQ(services.GameUpdates()->Sources().GetCandidates("releases/v7-b1.json", true).front(), builtIn);
    // Beta leaves just the two configured sources, without setting them again or building a new
    // engine.
    services.Settings()->UpdateSettings([](SettingsModel& settings) { settings.gameUpdateChannel = "beta"; });
    EXPECT_EQ(services.GameUpdates()->Sources().GetCandidates("releases/v7-b1.json", true), sources);
}

TEST(LauncherServices, SettingsRecordTheGameFolderInTheRegistryValues) {
    Testing::TempDirectory folder;
    Platform::ScopedKnownFolderRoot user(folder / "user");
    const std::filesystem::path old = folder.Path() / "OldLauncher";
    Testing::WriteText(old / "tarnesk" / "ZorazedIviduz.exe", "client");
    Testing::WriteText(folder / "Client" / "ZorazedIviduz.exe", "client");
    // The value names the launcher's folder and not the client's: OldLauncher is recorded while
    // the client lies in OldLauncher/tarnesk.
    RegistryStore(RegistryHive::CurrentUser)
        .Write(InstallationPathRegistry::UninstallKeyPath, "InstallLocation", old.string());

    auto options = InFolder(folder / "data");
    options.InstallLocation = LauncherServices::ProductionOptions().InstallLocation;
    {
        // A first start of a launcher that is not installed finds the older installation's client.
        LauncherServices services(IClock::System(), options);
        // No settings were saved in the data folder yet, so the path comes from the recorded
        // OldLauncher, completed by the subfolder that holds the executable.
        services.Settings()->LoadSettings();
        EXPECT_EQ(Json::Text(services.Settings()->Settings()->installPath), (old / "tarnesk").string());

        // A chosen folder is kept and remembered as the client folder it stands for.
        services.Settings()->UpdateSettings([&](SettingsModel& settings) {
            // The folder ridazar is never created here; the client lies one level up, so
            // Client/ridazar is kept as Client.
            settings.installPath = (folder / "Client" / "ridazar").string();
        });
        EXPECT_EQ(
            InstallationPathRegistry::ReadValue(InstallationPathRegistry::KeyPath, "GameInstallLocation"),
            (folder / "Client").string());
    }
    // The first root is gone with its block, so the value must come from storage, and the older
    // installation's folder does not win again.
    LauncherServices restarted(IClock::System(), options);
    restarted.Settings()->LoadSettings();
    EXPECT_EQ(Json::Text(restarted.Settings()->Settings()->installPath), (folder / "Client").string());
}

TEST(LauncherServices, OncePerIntervalMarksLiveInTheDataFolderOnTheRootsClock) {
    Testing::TempDirectory folder;
    ManualClock clock;
    LauncherServices services(clock, InFolder(folder.Path()));
    const auto marks = services.OncePerIntervalMarks();
    EXPECT_EQ(marks->FilePath(), folder.Path() / ".cache" / OncePerInterval::FileName);
    EXPECT_TRUE(marks->TryClaim("notice", std::chrono::hours(1)));
    clock.Advance(std::chrono::minutes(59));
    EXPECT_FALSE(marks->TryClaim("notice", std::chrono::hours(1)));
    // The refusal at 59 minutes must not restart the interval: 59 + 1 gives the full hour since
    // the first claim, and the new claim succeeds at exactly the hour, not just after it.
    clock.Advance(std::chrono::minutes(1));
    EXPECT_TRUE(marks->TryClaim("notice", std::chrono::hours(1)));
}

TEST(LauncherServices, DiscoveryWithoutAnAllowListIsRefused) {
    Testing::TempDirectory folder;
    LauncherServices::Options options;
    options.DataRoot = folder.Path();
    // IsAllowedServer is left empty. The root can still be built; the error comes when discovery
    // is asked for, so a forgotten rule is not taken as permission for any server.
    LauncherServices services(IClock::System(), std::move(options));
    EXPECT_THROW(services.ServerDiscovery(), InvalidOperationError);
}

TEST(LauncherServices, TheGameInstallationStateReadsTheRootsSettingsAndProfileAndMigrates) {
    Testing::TempDirectory folder;
    LauncherServices services(IClock::System(), InFolder(folder.Path() / "data"));
    EXPECT_EQ(services.GameInstallationStates(), services.GameInstallationStates());
    const std::filesystem::path game = folder.Path() / "game";
    services.Settings()->LoadSettings();
    // The state service must find this folder through the settings, as LoadState below is given no
    // path.
    services.Settings()->UpdateSettings([&](SettingsModel& model) { model.installPath = game.string(); });
    ServerProfile profile = ServerProfile::BuiltIn().front();
    profile.Id = "second";
    services.Configuration().SetActiveProfile(profile);
    // A bare version file stands for a client still to be migrated: there is no game.manifest yet,
    // and loading the state must write one.
    Testing::WriteText(game / "version", "42");

    const GameInstallationState state = services.GameInstallationStates()->LoadState(std::nullopt);
    EXPECT_TRUE(state.IsInstalled);
    EXPECT_EQ(state.Version, 42);
    // Read from disk, so the migration must have written the file and not merely reported it; its
    // server id is that of the active profile, second.
    const auto manifest = P2PJsonContext::Deserialize<GameManifest>(Testing::ReadText(state.ManifestPath));
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(state.ManifestPath, game / "game.manifest");
    EXPECT_EQ(Json::Text(manifest->serverId), "second");
}

TEST(LauncherServices, LaunchBootstrapTellsTheClientTheDataFolderIdentity) {
    Testing::TempDirectory folder;
    LauncherServices services(IClock::System(), InFolder(folder.Path()));
    EXPECT_EQ(services.GameLaunchBootstrap(), services.GameLaunchBootstrap());
    Testing::WriteText(folder / ".cache" / "device.json", R"({"deviceId":"dev-7"})");
    GameProcessStartInfo start;
    const auto context = services.GameLaunchBootstrap()->ApplyAsync(start, {});
    // The test plays the client's part: its own process id is admitted before it connects to the
    // pipe.
    context->AdmitProcess(::getpid());
    // The pipe's name reaches the client through the environment of the start info that ApplyAsync
    // filled in.
    auto connection = Platform::ConnectToLocalPipe(*start.FindEnvironmentVariable("TARNESK_BOOTSTRAP"),
                                                   std::chrono::seconds(10));
    std::string text;
    char buffer[1024];
    // One deadline covers the whole exchange, not each read. A read of 0 bytes ends the loop, and
    // text split over several reads is joined before the checks.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (const std::size_t got = connection.Read(buffer, sizeof buffer, deadline, {})) {
        text.append(buffer, got);
    }
    EXPECT_TRUE(text.starts_with("launcher_device_id=dev-7\n")) << text;
    EXPECT_EQ(context->InstallationId(), Testing::ReadText(folder / "analytics" / "installation-id"));
    // The line breaks on both sides make sure that the whole line matches and not a part of a
    // longer one.
    EXPECT_NE(text.find("\ninstallation_id=" + context->InstallationId() + "\n"), std::string::npos) << text;
    context->Dispose();
}

TEST(LauncherServices, LaunchServicesReadTheDataFolderAndProductionAllowsOnlyItsServers) {
    Testing::TempDirectory folder;
    LauncherServices services(IClock::System(), InFolder(folder.Path()));
    EXPECT_EQ(services.GameRoutes(), services.GameRoutes());
    EXPECT_EQ(services.ServerSelection(), services.ServerSelection());
    Testing::WriteText(folder / ".cache" / "device.json", R"({"deviceId":"dev-7"})");
    EXPECT_EQ(services.DeviceFingerprint()->GetDeviceIdForLaunch(), "dev-7");
    const std::string stamp = DateTime::FromUtc(services.Clock().UtcNow()).ToIso8601();
    const std::string route = R"({"address":"29030:route.example.net","receivedAt":")" + stamp + "\"}";
    // Builds UTF-16 little-endian text: the byte order mark FF FE, then each character followed by
    // a zero byte, so the digit 2 becomes 32 00. This works because the route is plain ASCII.
    std::string bytes("\xFF\xFE");
    for (char c : route) {
        bytes += c;
        bytes += '\0';
    }
    Testing::WriteText(folder / ".cache" / "game-route.json", bytes);
    EXPECT_EQ(services.GameRoutes()->ResolveAddress("29030:default.example.net"), "29030:route.example.net");

    const LauncherServices::Options production = LauncherServices::ProductionOptions();
    ASSERT_TRUE(production.IsAllowedServer);
    const ServerProfile& builtIn = ServerProfile::BuiltIn().front();
    EXPECT_TRUE(production.IsAllowedServer(builtIn, builtIn.PatchServers.front() + "/"));
    // InFolder's rule would accept this address for its scheme; the production rule refuses it
    // because it is not one of the profile's servers.
    EXPECT_FALSE(production.IsAllowedServer(builtIn, "https://elsewhere.example/_game"));
}

TEST(LauncherServices, TheProcessHttpOptionsTrustTheCaBundleTheEnvironmentNames) {
    {
        // Cleared in both halves, so a value set on the machine that runs the tests cannot decide
        // the outcome.
        Testing::ScopedEnvironment curlBundle("CURL_CA_BUNDLE", nullptr);
        Testing::ScopedEnvironment sslFile("SSL_CERT_FILE", "/run/demo/ca.pem");
        EXPECT_EQ(LauncherServices::ProductionOptions().Http.CaBundle,
                  std::filesystem::path("/run/demo/ca.pem"));
    }
    // The variables of the block above are out of scope; now neither names a bundle, and the
    // option stays an empty path.
    Testing::ScopedEnvironment curlBundle("CURL_CA_BUNDLE", nullptr);
    Testing::ScopedEnvironment sslFile("SSL_CERT_FILE", nullptr);
    EXPECT_TRUE(LauncherServices::ProductionOptions().Http.CaBundle.empty());
}

TEST(LauncherServices, TheUpdateEngineIsOneObjectUnderEachOfItsInterfaces) {
    Testing::TempDirectory folder;
    LauncherServices services(IClock::System(), InFolder(folder.Path()));
    ServiceRegistry& registry = services.Registry();
    // Lookups under three interfaces must lead to one engine: a second one would hold update
    // sources of its own, and a check could then go by other sources than the update.
    const auto engine = services.GameUpdates();
    EXPECT_EQ(registry.Get<IGameUpdateService>().get(), static_cast<IGameUpdateService*>(engine.get()));
    EXPECT_EQ(registry.Get<IGameVersionService>().get(), static_cast<IGameVersionService*>(engine.get()));
    EXPECT_EQ(registry.Get<IGameIntegrityService>().get(), static_cast<IGameIntegrityService*>(engine.get()));
}

TEST(LauncherServices, EveryServiceAViewModelCallsIsRegisteredUnderItsInterface) {
    Testing::TempDirectory folder;
    LauncherServices services(IClock::System(), InFolder(folder.Path()));
    ServiceRegistry& registry = services.Registry();
    // Each pair compares what the registry gives for an interface with what the accessor returns.
    // A view model that got another object than the rest of the launcher would work on separate
    // state.
    EXPECT_EQ(registry.Get<IGameLaunchBootstrapService>().get(),
              static_cast<IGameLaunchBootstrapService*>(services.GameLaunchBootstrap().get()));
    EXPECT_EQ(registry.Get<ISavedAccountVault>().get(),
              static_cast<ISavedAccountVault*>(services.SavedAccounts().get()));
    EXPECT_EQ(registry.Get<ILauncherUpdateService>().get(),
              static_cast<ILauncherUpdateService*>(services.LauncherUpdates().get()));
    EXPECT_EQ(registry.Get<IServerSelectionService>().get(),
              static_cast<IServerSelectionService*>(services.ServerSelection().get()));
    EXPECT_EQ(registry.Get<IGameRouteService>().get(),
              static_cast<IGameRouteService*>(services.GameRoutes().get()));
    EXPECT_EQ(registry.Get<IDeviceFingerprintService>().get(),
              static_cast<IDeviceFingerprintService*>(services.DeviceFingerprint().get()));
    EXPECT_EQ(registry.Get<IErrorReportingService>().get(),
              static_cast<IErrorReportingService*>(services.ErrorReporting().get()));
    EXPECT_EQ(registry.Get<IDownloadService>().get(),
              static_cast<IDownloadService*>(services.Downloads().get()));
    EXPECT_FALSE(services.Startup()->IsEnabled());
    // The network probe has no implementation yet: an optional lookup finds none.
    EXPECT_EQ(registry.Find<INetworkProbe>(), nullptr);

    // The two installation migrations, archive journal names first.
    const auto migrations = registry.GetAll<IGameInstallationMigration>();
    ASSERT_EQ(migrations.size(), 2u);
    // GetAll must already return them in rising Order; nothing sorts them here.
    EXPECT_LT(migrations[0]->Order(), migrations[1]->Order());
}

// The main view's guild-icon sync has one service, built over the root's downloads and archive
// patches; this build's site features are off, so it leaves a client's archive alone.
TEST(LauncherServices, TheGuildIconSyncIsOneServiceThatTheBuildsSiteFeaturesKeepOff) {
    Testing::TempDirectory folder;
    LauncherServices services(IClock::System(), InFolder(folder.Path()));
    const auto icons = services.GuildIcons();
    ASSERT_NE(icons, nullptr);
    EXPECT_EQ(services.GuildIcons(), icons);
    EXPECT_EQ(services.Registry().Get<IGuildIconService>(), icons);

    const std::filesystem::path game = folder / "game";
    // Plain text in place of a real archive is enough, since the sync must give up before changing
    // it; the read below expects the same bytes.
    Testing::WriteText(game / "surfaces.pck", "archive");
    EXPECT_EQ(icons->Sync(game, {}), GuildIconSyncResult::Unavailable);
    EXPECT_EQ(Testing::ReadText(game / "surfaces.pck"), "archive");
}

TEST(LauncherServices, TheLauncherVersionTextFollowsTheUpdateChannelOnItsNextUse) {
    Testing::TempDirectory folder;
    LauncherServices services(IClock::System(), InFolder(folder.Path()));
    // Yields a function and not a string: the address is put together at each call, so a channel
    // change shows without asking for a new function.
    const auto url =
        LauncherServices::LauncherVersionFileUrl("https://site.example", *services.LauncherVersions());
    EXPECT_EQ(url(), "https://site.example/launcher/version.txt");
    // The channel name goes between the stem and the extension, as in version-dev.txt; for stable,
    // as for the default, it is left out.
    services.Settings()->UpdateSettings(
        [](SettingsModel& settings) { settings.launcherUpdateChannel = "dev"; });
    EXPECT_EQ(url(), "https://site.example/launcher/version-dev.txt");
    services.Settings()->UpdateSettings(
        [](SettingsModel& settings) { settings.launcherUpdateChannel = "stable"; });
    EXPECT_EQ(url(), "https://site.example/launcher/version.txt");
}

}  // namespace
}  // namespace QuendaLauncher
