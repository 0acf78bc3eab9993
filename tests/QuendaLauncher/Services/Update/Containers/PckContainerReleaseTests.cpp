// Container installs between two published releases, end to end: the verification of an
// installed release 1 names what differs from release 2, the repair plans built from it bring
// each archive to release 2 with only the changed inner files fetched, an interrupted install
// leaves a payload cache the next one uses, and mirrors that fail in every way never put a wrong
// byte into an archive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Failures/LauncherFailures.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Update/Common/HashService.h"
#include "QuendaLauncher/Services/Update/Containers/PckContainerInstall.h"
#include "QuendaLauncher/Services/Update/Containers/PckRepairPlans.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"
#include "fixtures/FakeSettingsService.h"
#include "fixtures/NginxServer.h"
#include "fixtures/PckFixtures.h"
#include "fixtures/PckServiceFixtures.h"
#include "fixtures/ReleasePublisher.h"
#include "fixtures/TempDirectory.h"
#include "tests/QuendaLauncher/Services/Http/Downloads/DownloadTestBed.h"
#include "tests/QuendaLauncher/Services/Update/RecordingDownloads.h"
#include "tests/QuendaLauncher/Services/Update/TestEngine.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
using Contents = std::map<std::string, Quenda::Data::Pck::Bytes>;

constexpr const char* Models = "data/models.pck";
constexpr const char* Sounds = "data/sounds.pck";

// Release 1 and release 2 of a client with a regular file and two archives, published into one
// tree that nginx serves; release 1 is installed by copying its content folder.
class TwoReleases {
public:
    TwoReleases() {
        PckFixtures::FixtureArchive models1;
        models1.Entries = {{"models\\hero.mdl", PckFixtures::Noise(20'000, 1)},
                           {"tex\\a.dds", PckFixtures::Noise(5'000, 2)},
                           {"tex\\b.dds", PckFixtures::Noise(6'000, 3)},
                           {"old\\gone.bin", PckFixtures::Noise(700, 4)},
                           {"readme.txt", PckFixtures::ToBytes("hello")}};
        PckFixtures::FixtureArchive models2;
        models2.Entries = {{"models\\hero.mdl", PckFixtures::Noise(20'000, 1)},
                           {"tex\\a.dds", PckFixtures::Noise(5'000, 12)},
                           {"tex\\b.dds", PckFixtures::Noise(6'000, 3)},
                           {"tex\\new.dds", PckFixtures::Noise(4'000, 13)},
                           {"tex\\new_copy.dds", PckFixtures::Noise(4'000, 13)},
                           {"tex\\b_copy.dds", PckFixtures::Noise(6'000, 3)},
                           {"readme.txt", PckFixtures::ToBytes("hello")}};
        PckFixtures::FixtureArchive sounds1;
        PckFixtures::FixtureArchive sounds2;
        for (std::uint32_t i = 0; i < 12; ++i) {
            const std::string path = "snd\\" + std::to_string(i) + ".ogg";
            sounds1.Entries.push_back({path, PckFixtures::Noise(3'000 + i, 100 + i)});
            sounds2.Entries.push_back({path, PckFixtures::Noise(3'000 + i, i < 2 ? 100 + i : 200 + i)});
        }
        const auto writeContent = [&](const fs::path& content, const PckFixtures::FixtureArchive& models,
                                      const PckFixtures::FixtureArchive& sounds) {
            fs::create_directories(content / "data");
            fs::create_directories(content / "bin");
            PckFixtures::WriteFile(content / "bin/client.dat", PckFixtures::Noise(1'000, 50));
            PckFixtures::WriteArchive(content / Models, models);
            PckFixtures::WriteArchive(content / Sounds, sounds);
        };
        writeContent(Content(1), models1, sounds1);
        writeContent(Content(2), models2, sounds2);

        ReleasePublisher publisher(folder_ / "site/_game");
        ReleaseOptions options;
        options.Version = 1;
        options.BuildId = "b1";
        release1_ = publisher.Publish(Content(1), options);
        options.Version = 2;
        options.BuildId = "b2";
        release2_ = publisher.Publish(Content(2), options);
        fs::copy(Content(1), Client(), fs::copy_options::recursive);
    }

    fs::path Content(int release) const { return folder_ / ("content" + std::to_string(release)); }
    fs::path Client() const { return folder_ / "client"; }
    fs::path Site() const { return folder_ / "site"; }
    const fs::path& Folder() const { return folder_.Path(); }
    const ChunkManifest& Manifest(int release) const {
        return release == 1 ? release1_.Manifest : release2_.Manifest;
    }
    const PublishedRelease& Release2() const { return release2_; }

    Contents Expected(int release, const char* container) const {
        return ArchiveContents(Content(release) / container);
    }
    Contents Installed(const char* container) const { return ArchiveContents(Client() / container); }

    const PckContainerEntry& Container(int release, std::string_view path) const {
        for (const PckContainerEntry& container : Json::Items(Manifest(release).pckContainers)) {
            if (container.Path() == path) {
                return container;
            }
        }
        throw std::logic_error("no such container");
    }

    // The payload objects of release 2 that release 1 does not have at the same inner path of the
    // same container, each once.
    std::multiset<std::string> ChangedPayloads() const {
        std::multiset<std::string> changed;
        for (const char* path : {Models, Sounds}) {
            std::set<std::string> old;
            for (const PckInnerFileEntry& file : Container(1, path).Files()) {
                old.insert(std::string(file.InnerPath()) + "|" + std::string(Json::Text(file.hash)));
            }
            std::set<std::string> seen;
            for (const PckInnerFileEntry& file : Container(2, path).Files()) {
                const std::string hash(Json::Text(file.hash));
                if (!old.contains(std::string(file.InnerPath()) + "|" + hash) && seen.insert(hash).second) {
                    changed.insert(CreatePckPayloadRequest(Container(2, path), file, 0).SourcePath);
                }
            }
        }
        return changed;
    }

private:
    TempDirectory folder_;
    PublishedRelease release1_;
    PublishedRelease release2_;
};

bool HasTemporaries(const fs::path& folder) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().string().ends_with(".tmp")) {
            return true;
        }
    }
    return false;
}

// The payload hashes a container's cache holds.
std::set<std::string> CachedHashes(const fs::path& cache) {
    std::set<std::string> hashes;
    if (fs::exists(cache)) {
        for (const auto& entry : fs::recursive_directory_iterator(cache)) {
            if (entry.path().extension() == ".payload") {
                hashes.insert(entry.path().stem().string());
            }
        }
    }
    return hashes;
}

// Requested payloads (source paths end with the content hash) that the cache already held.
std::vector<std::string> FetchedAgain(const std::multiset<std::string>& calls,
                                      const std::set<std::string>& cached) {
    std::vector<std::string> again;
    for (const std::string& path : calls) {
        if (cached.contains(path.substr(path.rfind('/') + 1))) {
            again.push_back(path);
        }
    }
    return again;
}

// An engine over the client folder of the two releases, whose transfers go through a recording
// download service to the given sources.
struct EngineBed {
    explicit EngineBed(const TwoReleases& releases, IClock& clock, DownloadTestBed& net,
                       std::vector<std::string> sources) {
        downloads = std::make_shared<RecordingDownloads>(std::shared_ptr(net.Service()));
        GameUpdateServiceOptions options;
        // The first source is the built-in origin, so that no other host is ever asked.
        options.PrimaryOrigin = sources.at(0).substr(0, sources.at(0).rfind("/_game"));
        options.MirrorOrigin = "https://mirror.invalid";
        options.GameDirectory = releases.Client();
        options.VerifyDirectory = releases.Folder() / "verify";
        engine = std::make_unique<GameUpdateService>(
            downloads, std::make_shared<HashService>(),
            std::make_shared<PckPatchService>(std::make_shared<Quenda::Data::Pck::PckArchiveService>(),
                                              IClock::System()),
            Quenda::Data::Pck::PckContentKeyProvider{}, std::make_shared<FakeSettingsService>(), clock,
            TestPayloadFetchPool(), std::move(options));
        engine->InitializeUpdateSources(std::move(sources));
    }

    std::vector<PckRepairPlan> Plans(const ChunkManifest& target) {
        const auto mismatches = engine->VerifyAgainstManifest(target, nullptr, {});
        return PckRepairPlans::BuildPckRepairPlans(target, mismatches,
                                                   PckRepairPlans::ContainersByKey(target));
    }

    std::shared_ptr<RecordingDownloads> downloads;
    std::unique_ptr<GameUpdateService> engine;
};

class PckContainerReleaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!NginxServer::Available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
        releases_ = std::make_unique<TwoReleases>();
        nginx_ = std::make_unique<NginxServer>(releases_->Folder() / "nginx", OriginTestBed::Shared().Pki(),
                                               std::vector<fs::path>{releases_->Site()});
    }

    std::string NginxGame() const {
        return "https://localhost:" + std::to_string(nginx_->Port(0)) + "/_game";
    }

    std::unique_ptr<TwoReleases> releases_;
    std::unique_ptr<NginxServer> nginx_;
    DownloadTestBed net_;
};

TEST_F(PckContainerReleaseTest,
       TheMismatchesOfReleaseOneBringEachContainerToReleaseTwoFetchingOnlyWhatChanged) {
    EngineBed bed(*releases_, net_.Clock, net_, {NginxGame()});
    bed.engine->SetCurrentFullArchives(
        bed.engine->Metadata().LoadFullArchiveIndex(releases_->Manifest(2), {}));
    const auto plans = bed.Plans(releases_->Manifest(2));
    ASSERT_EQ(plans.size(), 2u);
    for (const PckRepairPlan& plan : plans) {
        EXPECT_FALSE(plan.RequiresFullRebuild) << plan.Container.Path();
    }
    EXPECT_EQ(plans[0].Removals, std::vector<std::string>{"old/gone.bin"});

    for (const PckRepairPlan& plan : plans) {
        PckContainerInstall(bed.engine->ContainerInstallContext()).InstallPckContainer(plan, {}, nullptr);
    }

    EXPECT_EQ(releases_->Installed(Models), releases_->Expected(2, Models));
    EXPECT_EQ(releases_->Installed(Sounds), releases_->Expected(2, Sounds));
    // Unchanged inner files came from the installed archives (a new path with old content did not:
    // files are found by path); a payload two new files share came once.
    EXPECT_EQ(bed.downloads->GameObjects(), releases_->ChangedPayloads());
    EXPECT_FALSE(bed.downloads->Asked(".pck"));
    EXPECT_TRUE(bed.engine->VerifyAgainstManifest(releases_->Manifest(2), nullptr, {}).empty());
    EXPECT_FALSE(HasTemporaries(releases_->Client()));
    EXPECT_FALSE(fs::exists(releases_->Client() / "data/sounds.pck.cache"));
}

TEST_F(PckContainerReleaseTest, AnInterruptedInstallLeavesItsPayloadsForTheNextOne) {
    const fs::path cache = releases_->Client() / "data/sounds.pck.cache";
    {
        EngineBed bed(*releases_, net_.Clock, net_, {NginxGame()});
        const auto plans = bed.Plans(releases_->Manifest(2));
        ASSERT_EQ(plans.size(), 2u);
        std::stop_source stop;
        std::atomic<int> ready = 0;
        ProgressCallback<PckContainerProgress> sink([&](const PckContainerProgress& report) {
            if (report.Phase == PckPhase::PayloadReady && ++ready == 3) {
                stop.request_stop();
            }
        });
        EXPECT_THROW(PckContainerInstall(bed.engine->ContainerInstallContext())
                         .InstallPckContainer(plans[1], stop.get_token(), &sink),
                     CancelledError);
    }
    EXPECT_EQ(releases_->Installed(Sounds), releases_->Expected(1, Sounds));
    const std::set<std::string> cached = CachedHashes(cache);
    EXPECT_GE(cached.size(), 3u);
    EXPECT_FALSE(HasTemporaries(releases_->Client()));

    EngineBed bed(*releases_, net_.Clock, net_, {NginxGame()});
    const auto plans = bed.Plans(releases_->Manifest(2));
    ASSERT_EQ(plans.size(), 2u);
    PckContainerInstall(bed.engine->ContainerInstallContext()).InstallPckContainer(plans[1], {}, nullptr);
    EXPECT_EQ(releases_->Installed(Sounds), releases_->Expected(2, Sounds));
    const std::multiset<std::string> second = bed.downloads->GameObjects();
    EXPECT_EQ(second.size(), 10u - cached.size());
    EXPECT_TRUE(FetchedAgain(second, cached).empty());
    EXPECT_FALSE(fs::exists(cache));
}

TEST_F(PckContainerReleaseTest, AFailedPartialInstallIsFollowedByAFullRebuildThatEndsExact) {
    EngineBed bed(*releases_, net_.Clock, net_, {NginxGame()});
    const auto partial = bed.Plans(releases_->Manifest(2));
    ASSERT_EQ(partial.size(), 2u);
    ASSERT_FALSE(partial[1].RequiresFullRebuild);

    // The archive loses its index after the check: the partial install cannot read it.
    const fs::path live = releases_->Client() / Sounds;
    fs::resize_file(live, fs::file_size(live) / 2);
    EXPECT_ANY_THROW(PckContainerInstall(bed.engine->ContainerInstallContext())
                         .InstallPckContainer(partial[1], {}, nullptr));
    EXPECT_EQ(fs::file_size(live), fs::file_size(releases_->Content(1) / Sounds) / 2);
    EXPECT_FALSE(HasTemporaries(releases_->Client()));
    // Payloads that arrived before the read failed stay in the cache for the next install.
    const std::set<std::string> cached = CachedHashes(releases_->Client() / "data/sounds.pck.cache");
    const std::size_t fetchedBefore = bed.downloads->Calls().size();

    // Checked again, the archive itself is wrong: the plan rebuilds it from its inner files.
    const auto rebuild = bed.Plans(releases_->Manifest(2));
    ASSERT_EQ(rebuild.size(), 2u);
    ASSERT_TRUE(rebuild[1].RequiresFullRebuild);
    PckContainerInstall(bed.engine->ContainerInstallContext()).InstallPckContainer(rebuild[1], {}, nullptr);
    EXPECT_EQ(releases_->Installed(Sounds), releases_->Expected(2, Sounds));
    // Nothing of a damaged archive is trusted: every inner file came from the sources, once, in
    // this install or in the failed one.
    const auto all = bed.downloads->Calls();
    std::multiset<std::string> calls;
    for (auto call = all.begin() + static_cast<std::ptrdiff_t>(fetchedBefore); call != all.end(); ++call) {
        calls.insert(call->substr(call->rfind("/ridazar/") + 1));
    }
    EXPECT_EQ(std::set<std::string>(calls.begin(), calls.end()).size(), calls.size());
    EXPECT_EQ(calls.size(), 12u - cached.size());
    EXPECT_TRUE(FetchedAgain(calls, cached).empty());
    EXPECT_FALSE(HasTemporaries(releases_->Client()));
    EXPECT_FALSE(fs::exists(releases_->Client() / "data/sounds.pck.cache"));
}

enum class Fault { NotFound, Unavailable, Silent, Garbage };

// A mirror of the published tree whose n-th answer for each payload is the n-th fault of its
// cycle, and the object once the cycle is through: 404, 503, a body that stops halfway and goes
// silent (a time-out), or garbage of the object's length.
class FaultyMirror {
public:
    FaultyMirror(DownloadTestBed& net, fs::path site, std::vector<Fault> cycle)
        : net_(net), site_(std::move(site)), cycle_(std::move(cycle)) {
        net.Server().SetHandler([this](const FaultRequest& request) { return Answer(request); });
    }
    // A transfer the engine dropped may still reach the server: no answer may outlive the mirror.
    ~FaultyMirror() { net_.Server().Stop(); }
    FaultyMirror(const FaultyMirror&) = delete;
    FaultyMirror& operator=(const FaultyMirror&) = delete;

    // Requests seen, so that a driver sees whether the install still moves.
    int Requests() const { return requests_; }
    int Faults() const { return faults_; }

private:
    FaultResponse Answer(const FaultRequest& request) {
        ++requests_;
        const auto bytes = PckFixtures::ReadFile(site_ / request.Target.substr(1));
        const std::string content(bytes.begin(), bytes.end());
        std::size_t n = 0;
        {
            std::lock_guard lock(mutex_);
            n = seen_[request.Target]++;
        }
        if (request.Target.find("/ridazar/") == std::string::npos || n >= cycle_.size()) {
            return Reply(200, content);
        }
        ++faults_;
        switch (cycle_[n]) {
            case Fault::NotFound:
                return Reply(404);
            case Fault::Unavailable:
                return Reply(503, "busy");
            case Fault::Silent: {
                FaultResponse silent = Reply(200, content);
                silent.Behaviour = FaultResponse::Fault::StallAfterBytes;
                silent.FaultBytes = content.size() / 2;
                return silent;
            }
            case Fault::Garbage:
                break;
        }
        return Reply(200, PatternContent(content.size(), static_cast<unsigned>(n + 1)));
    }

    DownloadTestBed& net_;
    fs::path site_;
    std::vector<Fault> cycle_;
    std::mutex mutex_;
    std::map<std::string, std::size_t> seen_;
    std::atomic<int> requests_ = 0;
    std::atomic<int> faults_ = 0;
};

TEST_F(PckContainerReleaseTest, AMirrorOfMixedFaultsPausesOrFailsTheInstallAndNeverWritesAWrongByte) {
    struct Case {
        const char* Name;
        std::vector<Fault> Cycle;
        bool GoodSource;  // a second source serves the tree
        bool Pauses;
        std::string_view FailureKind;  // empty: the install completes
    };
    const std::vector<Case> cases{
        {"every fault beside a good source",
         {Fault::NotFound, Fault::Unavailable, Fault::Silent, Fault::Garbage},
         true,
         false,
         {}},
        {"network faults alone", {Fault::Unavailable, Fault::Silent, Fault::Unavailable}, false, true, {}},
        // Not on any mirror: the root cause, an HTTP failure, classifies it.
        {"404 alone",
         {Fault::Unavailable, Fault::Silent, Fault::Unavailable, Fault::NotFound},
         false,
         true,
         FailureKind::Network},
        {"garbage alone",
         {Fault::Unavailable, Fault::Silent, Fault::Unavailable, Fault::Garbage},
         false,
         true,
         FailureKind::Damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(releases_->Client());
        fs::copy(releases_->Content(1), releases_->Client(), fs::copy_options::recursive);
        DownloadTestBed net;
        FaultyMirror mirror(net, releases_->Site(), c.Cycle);
        std::vector<std::string> sources{net.Url("/_game")};
        if (c.GoodSource) {
            sources.push_back(NginxGame());
        }
        ManualClock pauses;
        EngineBed bed(*releases_, pauses, net, sources);
        const auto plans = bed.Plans(releases_->Manifest(2));
        ASSERT_EQ(plans.size(), 2u);

        std::atomic<bool> waited = false;
        ProgressCallback<PckContainerProgress> sink([&](const PckContainerProgress& report) {
            if (report.Phase == PckPhase::WaitingForConnection) {
                waited = true;
            }
        });
        auto install = std::async(std::launch::async, [&] {
            for (const PckRepairPlan& plan : plans) {
                PckContainerInstall(bed.engine->ContainerInstallContext())
                    .InstallPckContainer(plan, {}, &sink);
            }
        });
        // Pauses end when the engine's clock moves on; a silent body times out when the transfer
        // clock does, which it does only once no request has come for a while.
        int quiet = 0;
        int lastRequests = mirror.Requests();
        while (install.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            for (const char* container : {Models, Sounds}) {
                const Contents now = releases_->Installed(container);
                EXPECT_TRUE(now == releases_->Expected(1, container) ||
                            now == releases_->Expected(2, container))
                    << container;
            }
            if (pauses.Waiters() > 0) {
                pauses.Advance(std::chrono::seconds(30));
            }
            quiet = mirror.Requests() == lastRequests ? quiet + 1 : 0;
            lastRequests = mirror.Requests();
            if (quiet >= 20) {
                net.Clock.Advance(std::chrono::minutes(2));
                quiet = 0;
            }
        }
        EXPECT_GT(mirror.Faults(), 0);
        EXPECT_EQ(waited.load(), c.Pauses);
        if (c.FailureKind.empty()) {
            EXPECT_NO_THROW(install.get());
            EXPECT_EQ(releases_->Installed(Models), releases_->Expected(2, Models));
            EXPECT_EQ(releases_->Installed(Sounds), releases_->Expected(2, Sounds));
            EXPECT_FALSE(fs::exists(releases_->Client() / "data/sounds.pck.cache"));
        } else {
            try {
                install.get();
                ADD_FAILURE() << "the install did not fail";
            } catch (const std::exception& error) {
                EXPECT_EQ(LauncherFailure::From(std::current_exception()).Kind, c.FailureKind)
                    << error.what();
            }
            // The first container failed whole: nothing of it, nor of the second, was written.
            EXPECT_EQ(releases_->Installed(Models), releases_->Expected(1, Models));
            EXPECT_EQ(releases_->Installed(Sounds), releases_->Expected(1, Sounds));
        }
        EXPECT_FALSE(HasTemporaries(releases_->Client()));
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
