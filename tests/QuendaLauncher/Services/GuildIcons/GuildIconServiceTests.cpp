// The guild-icon atlas sync against a scripted site and a real surfaces.pck written by the patch
// service: when it writes, when it leaves the archive alone, and how each site failure ends.
#include "QuendaLauncher/Services/GuildIcons/GuildIconService.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/PckFixtures.h"
#include "fixtures/PckServiceFixtures.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
using Result = GuildIconSyncResult;
using namespace std::chrono_literals;

constexpr const char* Site = "https://site.test";
const std::string ManifestUrl = std::string(Site) + "/api/guild_icons.php?action=manifest";
// The manifest gives these two addresses relative to the site, while the scripted table is keyed
// by full addresses. A download is answered only if the service has put the site in front.
constexpr const char* ImageUrl = "/icons/guild.dds";
constexpr const char* IndexUrl = "/icons/guild.txt";
// Paths inside the archive use backslashes, and these exact texts serve as keys when the contents
// are read back.
constexpr const char* ArchiveImagePath = "surfaces\\iconset\\iconlist_guild.dds";
constexpr const char* ArchiveIndexPath = "surfaces\\iconset\\iconlist_guild.txt";

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// Answers the site's addresses from a table; a hook runs before each answer and may fail it.
class ScriptedSite final : public IDownloadService {
public:
    // Keyed by full address. Erasing an entry makes that address fail with a 404, and a test may
    // change the table between syncs.
    std::map<std::string, std::string> Files;
    // Runs on the thread that made the request and receives its token, so it can move the clock,
    // block until a stop or throw in place of an answer.
    std::function<void(const std::string& url, std::stop_token token)> BeforeAnswer;
    // Holds addresses in the order asked, including requests that then failed.
    std::vector<std::string> Requests;

    std::string DownloadText(const std::string& url, std::stop_token token) override {
        return Answer(url, token);
    }
    // Shares Answer with DownloadText, so both kinds of request are recorded and can fail alike;
    // progress is not reported.
    std::vector<std::uint8_t> DownloadBytes(const std::string& url, IProgress<DownloadProgress>*,
                                            std::stop_token token) override {
        return Bytes(Answer(url, token));
    }
    // This and the two methods below throw, so a sync that took another download route would meet
    // an error instead of an unscripted success.
    void DownloadFile(const std::string&, const fs::path&, IProgress<DownloadProgress>*, std::stop_token,
                      bool) override {
        throw InvalidOperationError("not used by the sync");
    }
    bool TryDownloadFileInParallel(const std::string&, const fs::path&, std::int64_t, int,
                                   IProgress<DownloadProgress>*, std::stop_token) override {
        throw InvalidOperationError("not used by the sync");
    }
    std::string DownloadStringCached(const std::string&, const fs::path&, std::stop_token) override {
        throw InvalidOperationError("not used by the sync");
    }

private:
    // The order matters: the request is recorded before anything can fail, and the token is
    // checked after the hook, so a stop raised inside the hook wins over an answer that is in the
    // table.
    std::string Answer(const std::string& url, std::stop_token token) {
        Requests.push_back(url);
        if (BeforeAnswer) {
            BeforeAnswer(url, token);
        }
        if (token.stop_requested()) {
            throw CancelledError();
        }
        const auto file = Files.find(url);
        if (file == Files.end()) {
            throw NetworkError("404 Not Found");
        }
        return file->second;
    }
};

// The hashes are computed from the contents passed in, so a manifest agrees with files published
// alongside it. A test gets a mismatch by changing a file afterwards.
std::string Manifest(int version, const std::string& image, const std::string& index) {
    return R"({"version":)" + std::to_string(version) + R"(,"dds":{"hash":")" + Sha256Hex(image) +
           R"(","url":")" + ImageUrl + R"("},"txt":{"hash":")" + Sha256Hex(index) + R"(","url":")" +
           IndexUrl + R"("}})";
}

// A game folder with a surfaces.pck that holds an old atlas and one unrelated file, a site that
// publishes a new atlas, and the service between them with site features forced on.
class AtlasMachine {
public:
    explicit AtlasMachine(bool siteFeatures = true) {
        PckFixtures::FixtureArchive archive;
        archive.Entries.push_back({ArchiveImagePath, PckFixtures::ToBytes("old image")});
        archive.Entries.push_back({ArchiveIndexPath, PckFixtures::ToBytes("old index")});
        // This entry has no part in the atlas. Atlas compares it on each call, which shows whether
        // a rewrite damaged the rest of the archive.
        archive.Entries.push_back({"surfaces\\other.dds", PckFixtures::Noise(2000, 3)});
        fs::create_directories(Game());
        PckFixtures::WriteArchive(Archive(), archive);
        // The published contents differ from those in the archive, so a first sync has something
        // to write.
        Publish(1, "new image", "new index");

        GuildIconServiceOptions options;
        options.SiteUrl = Site;
        options.SiteFeaturesEnabled = siteFeatures;
        // The lambda captures this machine, so the machine has to stay at the address where it was
        // built.
        options.StateFolder = [this] { return folder_ / "verify"; };
        // The patch service runs on the system clock, but the sync's time limit goes through
        // Timers and so through the manual clock. Time for the limit passes only when a test
        // advances it.
        service_ = std::make_unique<GuildIconService>(
            site_,
            std::make_shared<PckPatchService>(std::make_shared<Quenda::Data::Pck::PckArchiveService>(),
                                              IClock::System()),
            Timers, options);
    }

    // Replaces the manifest and both files together, which keeps the hashes in step with the
    // contents.
    void Publish(int version, const std::string& image, const std::string& index) {
        site_->Files[ManifestUrl] = Manifest(version, image, index);
        site_->Files[std::string(Site) + ImageUrl] = image;
        site_->Files[std::string(Site) + IndexUrl] = index;
    }

    // Requests are cleared first, so afterwards the list describes this sync alone. The default
    // token can never ask for a stop.
    Result Sync(std::stop_token token = {}) {
        site_->Requests.clear();
        return service_->Sync(Game(), token);
    }

    // Reads the archive from disk again and joins the two entries as "image|index". A missing
    // entry makes at() throw, which fails the test.
    std::string Atlas() {
        const auto contents = ArchiveContents(Archive());
        const auto image = contents.at(ArchiveImagePath);
        const auto index = contents.at(ArchiveIndexPath);
        EXPECT_EQ(contents.at("surfaces\\other.dds"), PckFixtures::Noise(2000, 3));
        return std::string(image.begin(), image.end()) + "|" + std::string(index.begin(), index.end());
    }

    fs::path Game() const { return folder_ / "game"; }
    fs::path Archive() const { return Game() / "surfaces.pck"; }
    fs::path StateFile() const { return folder_ / "verify" / "guild-icons-state.json"; }
    ScriptedSite& SiteScript() { return *site_; }

    // Declared before Timers, which is built on a reference to it and must be destroyed first.
    ManualClock Clock;
    TimerQueue Timers{Clock};

private:
    // The folder and the site are declared before the service, so the service is destroyed while
    // both still exist.
    TempDirectory folder_;
    std::shared_ptr<ScriptedSite> site_ = std::make_shared<ScriptedSite>();
    std::unique_ptr<GuildIconService> service_;
};

TEST(GuildIconService, WritesANewAtlasOnceAndAgainAfterTheArchiveIsRewritten) {
    AtlasMachine machine;
    EXPECT_EQ(machine.Sync(), Result::Updated);
    EXPECT_EQ(machine.Atlas(), "new image|new index");
    const auto state = GuildIconService::LoadState(machine.StateFile());
    EXPECT_EQ(state.Version, 1);
    EXPECT_EQ(state.ImageHash, Sha256Hex("new image"));
    // The stamp is that of the archive after the write. One taken earlier would make the next sync
    // believe that something else had changed the file.
    EXPECT_EQ(state.ArchiveStamp, GuildIconService::StampOf(machine.Archive()));

    // Hashes given in upper case match the state's.
    std::string upper = Manifest(1, "new image", "new index");
    // Only the two digests are replaced; keys and addresses keep their case. A digest not found in
    // the manifest would make replace throw.
    for (const auto& hash : {Sha256Hex("new image"), Sha256Hex("new index")}) {
        upper.replace(upper.find(hash), hash.size(), ToUpperInvariant(hash));
    }
    machine.SiteScript().Files[ManifestUrl] = upper;
    EXPECT_EQ(machine.Sync(), Result::UpToDate);
    // The manifest alone settles that nothing is new, so neither file is downloaded.
    EXPECT_EQ(machine.SiteScript().Requests, std::vector<std::string>{ManifestUrl});

    // An update rewrote the archive (same atlas, new stamp): the atlas is written again.
    fs::last_write_time(machine.Archive(), fs::last_write_time(machine.Archive()) - 1h);
    // The time was moved by a full hour so that the stamp differs however coarse the file system's
    // times are.
    EXPECT_EQ(machine.Sync(), Result::Updated);
    // Manifest, image and index: both files are fetched again although their hashes are the ones
    // already saved.
    EXPECT_EQ(machine.SiteScript().Requests.size(), 3u);

    machine.Publish(2, "newer image", "newer index");
    EXPECT_EQ(machine.Sync(), Result::Updated);
    EXPECT_EQ(machine.Atlas(), "newer image|newer index");
}

TEST(GuildIconService, EndsEverySkippedSyncWithoutTouchingTheArchive) {
    struct Case {
        std::string Name;
        bool SiteFeatures;
        // Runs on a complete machine just before the sync, so each case states only what differs
        // from a sync that would succeed.
        std::function<void(AtlasMachine&)> Arrange;
        Result Expected;
        // Part of a log line that must appear; empty means that the log is not checked.
        std::string LogLine;
    };
    // The cases end in two ways. A missing archive, a failed request or a wrong hash gives
    // Unavailable, while a manifest that was received but offers no usable hashes gives UpToDate,
    // as there is nothing to install.
    const std::vector<Case> cases = {
        {"feature off", false, [](AtlasMachine&) {}, Result::Unavailable, ""},
        {"no archive", true, [](AtlasMachine& m) { fs::remove(m.Archive()); }, Result::Unavailable,
         "Guild icons: surfaces.pck not found at "},
        {"site down", true, [](AtlasMachine& m) { m.SiteScript().Files.clear(); }, Result::Unavailable,
         "Guild icons: site unavailable, skipping (404 Not Found)"},
        {"index missing", true,
         [](AtlasMachine& m) { m.SiteScript().Files.erase(std::string(Site) + IndexUrl); },
         Result::Unavailable, "Guild icons: site unavailable, skipping"},
        {"malformed manifest", true, [](AtlasMachine& m) { m.SiteScript().Files[ManifestUrl] = "{not json"; },
         Result::UpToDate, "Guild icons: manifest parse failed ("},
        {"manifest without hashes", true,
         [](AtlasMachine& m) {
             m.SiteScript().Files[ManifestUrl] =
                 R"({"version":3,"dds":{"url":"/icons/guild.dds"},"txt":{"url":"/icons/guild.txt"}})";
         },
         Result::UpToDate, ""},
        {"manifest not an object", true, [](AtlasMachine& m) { m.SiteScript().Files[ManifestUrl] = "[1]"; },
         Result::UpToDate, ""},
        {"image with another hash", true,
         [](AtlasMachine& m) { m.SiteScript().Files[std::string(Site) + ImageUrl] = "tampered"; },
         Result::Unavailable, "Guild icons: downloaded atlas hash mismatch, skipping"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.Name);
        AtlasMachine machine(test.SiteFeatures);
        test.Arrange(machine);
        // Taken after Arrange, because one case removes the archive and Atlas could not read it
        // then.
        const bool hadArchive = fs::exists(machine.Archive());
        LogRecorder log;
        EXPECT_EQ(machine.Sync(), test.Expected);
        if (!test.LogLine.empty()) {
            EXPECT_FALSE(log.Containing(test.LogLine).empty()) << testing::PrintToString(log.Lines());
        }
        if (hadArchive) {
            EXPECT_EQ(machine.Atlas(), "old image|old index");
        }
        // A skipped sync must leave no state behind, or a later one could take the atlas for
        // installed.
        EXPECT_FALSE(fs::exists(machine.StateFile()));
        // With the feature off even the manifest is not asked for.
        if (!test.SiteFeatures) {
            EXPECT_TRUE(machine.SiteScript().Requests.empty());
        }
    }
}

TEST(GuildIconService, AStateFolderThatCannotBeMadeOnlyCostsTheStateNotTheAtlas) {
    AtlasMachine machine;
    const fs::path stateFolder = machine.StateFile().parent_path();
    // The fault hits the creation of this one folder; 0 lets other operations through, so the
    // archive can still be written. It stays in force until the test ends.
    const Platform::ScopedFileFault denied([&](Platform::FileOperation operation, const fs::path& path) {
        return operation == Platform::FileOperation::CreateDirectory && path == stateFolder ? EACCES : 0;
    });
    LogRecorder log;
    // The result reports the atlas, which did reach the archive, and not the state that could not
    // be saved.
    EXPECT_EQ(machine.Sync(), Result::Updated);
    EXPECT_EQ(machine.Atlas(), "new image|new index");
    EXPECT_FALSE(fs::exists(machine.StateFile()));
    EXPECT_FALSE(log.Containing("Guild icons: state write failed (").empty())
        << testing::PrintToString(log.Lines());
    // A local write error must not be logged as a failure of the site.
    EXPECT_TRUE(log.Containing("Guild icons: site unavailable").empty());
}

// Waits, without a time-out of its own, until the token asks to stop.
void WaitForStop(std::stop_token token) {
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    // The predicate is always false, so only the stop ends the wait. Passing the token to wait
    // also covers a stop requested before the wait begins.
    stopped.wait(lock, token, [] { return false; });
}

TEST(GuildIconService, TheSiteHasTenSecondsForAllThreeRequests) {
    AtlasMachine machine;
    machine.SiteScript().BeforeAnswer = [&machine](const std::string& url, std::stop_token token) {
        if (url == ManifestUrl) {
            // The time limit has to be waiting on the manual clock before time moves. Advancing
            // earlier would set the limit from the later time, and the nine seconds would not
            // count.
            while (machine.Clock.Waiters() == 0) {
                std::this_thread::yield();
            }
            machine.Clock.Advance(9s);
        } else {
            // Nine seconds went to the manifest, so this one brings the total to ten and the token
            // is stopped. If each request had ten seconds of its own, the wait below would not
            // end.
            machine.Clock.Advance(1s);
            WaitForStop(token);
            throw CancelledError();
        }
    };
    LogRecorder log;
    // Running out of time is an ordinary skipped sync, although the download itself ended with
    // CancelledError.
    EXPECT_EQ(machine.Sync(), Result::Unavailable);
    EXPECT_FALSE(log.Containing("Guild icons: site did not respond in time, skipping").empty());
    EXPECT_EQ(machine.Atlas(), "old image|old index");
}

TEST(GuildIconService, TheCallersCancellationIsRaised) {
    AtlasMachine machine;
    std::stop_source caller;
    // The stop is requested before the sync starts. Unlike the service's own time limit, it must
    // reach the caller as an exception and not as a result.
    caller.request_stop();
    EXPECT_THROW(machine.Sync(caller.get_token()), CancelledError);
    EXPECT_EQ(machine.Atlas(), "old image|old index");
}

TEST(GuildIconService, ReadsManifestsAndStatesLeniently) {
    // A value of the wrong type falls back to its default: the text "7" gives version 0 and the
    // number 5 an empty hash. One usable hash is enough for a manifest to be returned; with none
    // there is no value.
    const auto manifest = GuildIconService::ParseManifest(
        R"({"version":"7","dds":{"hash":5,"url":"/a.dds"},"txt":{"hash":"ab","url":"/a.txt"}})");
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(manifest->Version, 0);
    EXPECT_EQ(manifest->ImageHash, "");
    EXPECT_EQ(manifest->IndexHash, "ab");
    EXPECT_FALSE(GuildIconService::ParseManifest(R"({"version":1,"dds":{"url":"/a.dds"}})").has_value());

    TempDirectory folder;
    // Another JSON type, broken JSON and fields of the wrong type all load as the default state
    // instead of throwing.
    for (const std::string text : {"[1,2]", "{broken", R"({"version":"x","ddsHash":1})"}) {
        WriteText(folder / "state.json", text);
        EXPECT_EQ(GuildIconService::LoadState(folder / "state.json"), GuildIconService::GuildAtlasState{})
            << text;
    }
    // The empty hash is written as null and must read back as empty, so that the loaded state
    // equals the saved one.
    const GuildIconService::GuildAtlasState state{4, "aa", "", "12:34"};
    GuildIconService::SaveState(folder / "state.json", state);
    EXPECT_EQ(GuildIconService::LoadState(folder / "state.json"), state);
    // The search text includes the space after the colon, so it also depends on how the JSON is
    // laid out.
    EXPECT_NE(ReadText(folder / "state.json").find(R"("txtHash": null)"), std::string::npos);
}

}  // namespace
}  // namespace QuendaLauncher::Testing
