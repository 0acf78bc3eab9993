// A real child process synchronises a client folder to a release that nginx serves and is killed
// at points spread over the whole run (inside regular files, the install snapshot's archive
// downloads, container installs with their payload caches, the removal of obsolete entries and
// the hash cache): the next synchronisation, in a new engine, succeeds and leaves the folder
// holding exactly the release's files.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "QuendaLauncher/Services/Failures/LauncherFailures.h"
#include "fixtures/NginxServer.h"
#include "fixtures/PckFixtures.h"
#include "fixtures/PckServiceFixtures.h"
#include "fixtures/ReleasePublisher.h"
#include "fixtures/TempDirectory.h"
#include "tests/QuendaLauncher/Services/Http/Downloads/DownloadTestBed.h"
#include "tests/QuendaLauncher/Services/Update/ServedEngine.h"
#include "tests/fixtures/StepKills.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

constexpr std::int32_t Target = 2;

// What an archive holds, as text: an installed archive is rewritten in place, so its bytes need not
// be the published ones, only its entries.
std::string ArchiveText(const fs::path& pck) {
    try {
        std::string text = "archive";
        for (const auto& [path, content] : ArchiveContents(pck)) {
            text += "\n" + path + " " + std::to_string(content.size()) + " ";
            text.append(content.begin(), content.end());
        }
        return text;
    } catch (const std::exception& failure) {
        return std::string("unreadable archive: ") + failure.what();
    }
}

// Every file under the folder by its "/" path, with its bytes (an archive with its entries).
Tree FilesOf(const fs::path& folder) {
    Tree tree;
    if (!fs::exists(folder)) {
        return tree;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() == ".pck") {
            tree[entry.path().lexically_relative(folder).generic_string()] = ArchiveText(entry.path());
        } else if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            tree[entry.path().lexically_relative(folder).generic_string()] = bytes.str();
        }
    }
    return tree;
}

// The files that differ between two trees, for a readable failure.
std::vector<std::string> Differences(const Tree& actual, const Tree& expected) {
    std::vector<std::string> different;
    for (const auto& [path, bytes] : actual) {
        const auto found = expected.find(path);
        if (found == expected.end()) {
            different.push_back("extra " + path);
        } else if (found->second != bytes) {
            different.push_back("wrong " + path);
        }
    }
    for (const auto& [path, bytes] : expected) {
        if (!actual.contains(path)) {
            different.push_back("missing " + path);
        }
    }
    return different;
}

std::string Described(const std::optional<LauncherFailure>& failure) {
    return failure ? failure->Kind + " " + failure->Detail.value_or("") + " " + failure->Item.value_or("")
                   : "";
}

bool Ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
}

void WriteArchive(const fs::path& pck, std::uint32_t seed, const std::vector<std::uint32_t>& changed,
                  std::size_t count, std::size_t entryBytes = 2'000) {
    PckFixtures::FixtureArchive archive;
    for (std::uint32_t i = 0; i < count; ++i) {
        const bool change = std::find(changed.begin(), changed.end(), i) != changed.end();
        archive.Entries.push_back({"obj\\" + std::to_string(i) + ".bin",
                                   PckFixtures::Noise(entryBytes + 300 * i, seed + i + (change ? 1000 : 0))});
    }
    fs::create_directories(pck.parent_path());
    PckFixtures::WriteArchive(pck, archive);
}

// Release 1 and release 2 published into one tree with install snapshots. Release 2 changes the
// large regular file, drops two files, adds another, changes some inner files of one archive and
// adds an archive large enough to be written in more than one block.
class SyncReleases {
public:
    SyncReleases() {
        const fs::path one = Content(1);
        const fs::path two = Content(2);
        for (const fs::path& content : {one, two}) {
            fs::create_directories(content / "bin");
            fs::create_directories(content / "data");
            PckFixtures::WriteFile(content / "data/readme.txt", PckFixtures::ToBytes("hello"));
            WriteArchive(content / "data/sounds.pck", 100, {}, 6);
        }
        PckFixtures::WriteFile(one / "bin/client.dat", PckFixtures::Noise(1'600'000, 1));
        PckFixtures::WriteFile(two / "bin/client.dat", PckFixtures::Noise(1'600'000, 2));
        PckFixtures::WriteFile(one / "data/config.ini", PckFixtures::Noise(3'000, 3));
        fs::create_directories(one / "data/old");
        PckFixtures::WriteFile(one / "data/old/gone.bin", PckFixtures::Noise(500, 5));
        PckFixtures::WriteFile(two / "data/new.bin", PckFixtures::Noise(40'000, 4));
        WriteArchive(one / "data/models.pck", 200, {}, 5);
        WriteArchive(two / "data/models.pck", 200, {1, 3}, 6);
        WriteArchive(two / "data/extra.pck", 300, {}, 4, 400'000);

        ReleasePublisher publisher(folder_ / "site/_game");
        ReleaseOptions options;
        options.InstallSnapshot = true;
        options.Threads = 2;
        for (std::int32_t version : {1, 2}) {
            options.Version = version;
            options.BuildId = "b" + std::to_string(version);
            publisher.Publish(Content(version), options);
        }
    }

    fs::path Content(std::int32_t version) const { return folder_ / ("content" + std::to_string(version)); }
    fs::path Site() const { return folder_ / "site"; }
    const fs::path& Folder() const { return folder_.Path(); }

private:
    TempDirectory folder_;
};

enum class Start { Empty, PreviousRelease };

struct CrashCase {
    const char* Name;
    Start From;
    // Step texts whose first and last occurrences are always kill points: some in every stage.
    std::vector<std::string> Stages;

    friend void PrintTo(const CrashCase& crash, std::ostream* out) { *out << crash.Name; }
};

class FullSyncCrash : public testing::TestWithParam<CrashCase> {
protected:
    static void SetUpTestSuite() {
        if (!NginxServer::Available()) {
            return;
        }
        // A second try for a start that met a passing trouble of a loaded machine; a setup that
        // fails twice fails every case with its reason instead of leaving them unrun.
        for (int attempt = 0; attempt < 2 && nginx_ == nullptr; ++attempt) {
            try {
                releases_ = new SyncReleases();
                nginx_ = new NginxServer(releases_->Folder() / "nginx", OriginTestBed::Shared().Pki(),
                                         std::vector<fs::path>{releases_->Site()});
            } catch (const std::exception& failure) {
                setupFailure_ = failure.what();
                delete releases_;
                releases_ = nullptr;
            }
        }
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete releases_;
        nginx_ = nullptr;
        releases_ = nullptr;
    }
    void SetUp() override {
        if (!NginxServer::Available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
        ASSERT_NE(nginx_, nullptr) << "the served releases could not be set up: " << setupFailure_;
    }

    fs::path Client() const { return work_ / "client"; }
    fs::path Verify() const { return work_ / "verify"; }
    std::string Origin() const { return "https://localhost:" + std::to_string(nginx_->Port(0)); }

    // The client folder as the case starts it: empty, or holding release 1 as installed.
    void Prepare() const {
        fs::remove_all(Client());
        fs::remove_all(Verify());
        fs::create_directories(Client());
        if (GetParam().From == Start::PreviousRelease) {
            fs::copy(releases_->Content(1), Client(), fs::copy_options::recursive);
            WriteText(Client() / "game.manifest", R"({"version":1,"buildId":"b1"})");
        }
    }

    std::vector<std::string> Arguments(long stopAt) const {
        return {Origin(),
                OriginTestBed::Shared().Pki().CaCertificate.string(),
                Client().string(),
                Verify().string(),
                std::to_string(Target),
                std::to_string(stopAt)};
    }

    // Runs the child until it stops at the step and kills it there; a run that ends before it
    // (the steps of parallel work can differ a little from run to run) is left to end.
    void KillAt(long stopAt) const {
        const fs::path marker = Client().string() + ".stopped";
        RunningChild child(HelperProgram("SyncChild"), Arguments(stopAt));
        EXPECT_TRUE(WaitUntil([&] { return fs::exists(marker) || Ended(child.Pid()); })) << stopAt;
        if (!fs::exists(marker)) {
            const ChildResult result = child.Wait();
            EXPECT_EQ(result.ExitCode, 0) << result.Output;
            return;
        }
        child.Signal(SIGKILL);
        EXPECT_EQ(child.Wait().Signal, SIGKILL) << stopAt;
        fs::remove(marker);
    }

    // What the client folder must hold after a finished synchronisation.
    Tree Expected() const {
        Tree expected = FilesOf(releases_->Content(Target));
        if (GetParam().From == Start::PreviousRelease) {
            expected["game.manifest"] = R"({"version":1,"buildId":"b1"})";
        }
        return expected;
    }

    // A new engine finishes the synchronisation.
    void Resume(const std::string& killedAt) {
        DownloadTestBed net;
        const auto engine = MakeServedEngine(net, nginx_->Port(0), Client(), Verify());
        const auto manifest = engine->GetManifest(Target, {});
        ASSERT_TRUE(manifest.has_value());
        EXPECT_TRUE(engine->FullSyncToManifest(*manifest, {.RemoveObsoleteEntries = true}, nullptr, {}))
            << "killed before " << killedAt << ": " << Described(engine->LastFailure());
        EXPECT_THAT(Differences(FilesOf(Client()), Expected()), testing::IsEmpty())
            << "killed before " << killedAt;
    }

    static std::vector<long> Points(const std::vector<std::string>& steps,
                                    const std::vector<std::string>& stages) {
        const bool ci = std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true";
        const long spread = ci ? 12 : 25;
        const long count = static_cast<long>(steps.size());
        std::set<long> points;
        if (count <= spread + 10) {
            for (long i = 1; i <= count; ++i) {
                points.insert(i);
            }
        } else {
            for (long i = 0; i < spread; ++i) {
                points.insert(1 + i * (count - 1) / (spread - 1));
            }
        }
        // The first and the last step of each stage (the last write of a file is a stop inside it).
        for (const std::string& stage : stages) {
            std::vector<long> matching;
            for (long i = 0; i < count; ++i) {
                if (steps[i].find(stage) != std::string::npos) {
                    matching.push_back(i + 1);
                }
            }
            if (!matching.empty()) {
                points.insert(matching.front());
                points.insert(matching.back());
            }
        }
        return {points.begin(), points.end()};
    }

    TempDirectory work_;
    static SyncReleases* releases_;
    static NginxServer* nginx_;
    static std::string setupFailure_;
};

SyncReleases* FullSyncCrash::releases_ = nullptr;
NginxServer* FullSyncCrash::nginx_ = nullptr;
std::string FullSyncCrash::setupFailure_;

TEST_P(FullSyncCrash, KilledAnywhereTheNextRunEndsWithExactlyTheRelease) {
    Prepare();
    const std::vector<std::string> steps = RunStepsToTheEnd("SyncChild", Arguments(999999));
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), "done");
    EXPECT_THAT(Differences(FilesOf(Client()), Expected()), testing::IsEmpty());
    for (const std::string& stage : GetParam().Stages) {
        EXPECT_THAT(steps, testing::Contains(testing::HasSubstr(stage)))
            << "no step in " << stage << ":\n"
            << fmt::format("{}", fmt::join(steps, "\n"));
    }

    for (const long point : Points(steps, GetParam().Stages)) {
        Prepare();
        KillAt(point);
        Resume(std::to_string(point) + " (" + steps[point - 1] + " in the run to the end)");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullSyncCrash,
    testing::Values(CrashCase{"FromNothing",
                              Start::Empty,
                              {"write client/bin/client.dat", "write client/data/extra.pck.install.tmp",
                               "move client/data/extra.pck", "done"}},
                    CrashCase{"FromThePreviousRelease",
                              Start::PreviousRelease,
                              {"write client/bin/client.dat", "write client/data/extra.pck.install.tmp",
                               ".cache/", "save ", "remove client/data/config.ini",
                               "remove client/data/old/gone.bin", "done"}}),
    [](const testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace QuendaLauncher::Testing
