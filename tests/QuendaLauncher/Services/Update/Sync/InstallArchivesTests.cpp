/*
 * Downloads one whole archive through a local fault server with two mirrors and checks how the
 * client resumes, validates, retries and cleans up. Tests plant a temporary file and its side
 * files in the client folder, call Download, then read back the files on disk and the range
 * headers that the server recorded. Those two views together show where a transfer started and
 * what it left behind. A test that needs failing mirrors replaces the handler from SetUp before it
 * downloads. Two tests of the sweep over leftover temporaries and one of the progress arithmetic
 * send no requests of their own.
 */
#include "QuendaLauncher/Services/Update/Sync/InstallArchives.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "fixtures/LogRecorder.h"
#include "tests/QuendaLauncher/Services/Update/TestEngine.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;

// The length is repeated as plain text below: the side file must contain 300000 and the size
// warning must name it. Changing it means changing those literals and the resume offsets chosen
// below it.
const std::string Content = PatternContent(300'000, 11);

// A missing file reads as an empty string, because a stream that failed to open yields the end
// iterator at once. A comparison with Content then fails as an expectation instead of throwing.
std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The parent folders are made first since an output stream does not create them. The stream is a
// temporary that closes at the end of its statement, so the bytes are on disk before the next step
// looks at them.
void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// An engine whose two mirrors ("/one" and "/two") are served by the fault server; each test
// decides the answers per mirror.
class InstallArchivesTest : public ::testing::Test {
protected:
    using Answer = std::function<FaultResponse(const std::string& mirror, const FaultRequest& request)>;

    void SetUp() override {
        engine_ = MakeTestEngine(bed_, bed_.Url(""), {Client(), bed_.Folder() / "verify"}, false);
        // Both sources live on the same server and differ just in the first path segment, which
        // Serve uses to tell them apart.
        engine_->InitializeUpdateSources({bed_.Url("/one"), bed_.Url("/two")});
        archives_ = &engine_->SnapshotArchives();
        Serve([](const std::string&, const FaultRequest& request) {
            return ServeObject(request, Content, {});
        });
    }

    void Serve(Answer answer) {
        bed_.Server().SetHandler([answer = std::move(answer)](const FaultRequest& request) {
            // Takes the first path segment: for "/one/packs/big.pck" the second slash is at 4, so
            // substr(1, 3) gives "one". Without a second slash the huge count is clamped and the
            // rest of the target is taken.
            const std::string mirror = request.Target.substr(1, request.Target.find('/', 1) - 1);
            // A request outside both mirrors never reaches the test's answer, so an answer may
            // assume that the name is "one" or "two".
            if (mirror != "one" && mirror != "two") {
                return Reply(404);
            }
            return answer(mirror, request);
        });
    }

    // Size and hash are derived from Content, so a full download of it validates. The source path
    // differs from the installed path on purpose: the side file records both, and one case below
    // changes the source alone.
    static InstallArchiveEntry Entry() {
        InstallArchiveEntry entry;
        entry.path = std::string("data/big.pck");
        entry.containerPath = std::string("data/big.pck");
        entry.size = static_cast<std::int64_t>(Content.size());
        entry.hash = Sha256Hex(Content);
        entry.sourcePath = std::string("packs/big.pck");
        return entry;
    }
    fs::path Client() const { return bed_.Folder() / "client"; }
    fs::path Final() const { return Client() / "data/big.pck"; }
    fs::path Temp() const { return Client() / "data/big.pck.install.tmp"; }
    fs::path Meta() const { return Client() / "data/big.pck.install.tmp.meta"; }
    void Download() {
        // A new splitter for each call keeps repeated attempts from adding up their progress. It
        // is told of no regular bytes, so the archive has the whole budget of 82.
        InstallBaselineProgress splitter(0, 82);
        archives_->DownloadInstallArchiveToFinalPath(Entry(), Final(), nullptr, splitter, {});
    }
    // The server's log keeps growing, so a test notes its length first and passes it here.
    // Clamping with min turns a position past the end into an empty result instead of an invalid
    // iterator.
    std::vector<FaultRequest> RequestsSince(std::size_t first) {
        const auto all = bed_.Server().Requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end()};
    }
    // A finished install must leave neither the temporary nor its side file, so a download that
    // copied the bytes but skipped the cleanup fails here too.
    void ExpectInstalled() {
        EXPECT_EQ(Read(Final()), Content);
        EXPECT_FALSE(fs::exists(Temp()));
        EXPECT_FALSE(fs::exists(Meta()));
    }

    DownloadTestBed bed_;
    // Declared after bed_ and therefore destroyed before it, so the engine is gone by the time its
    // server goes away.
    std::unique_ptr<GameUpdateService> engine_;
    // Borrowed from engine_, which must outlive every use of it.
    InstallArchives* archives_ = nullptr;
};

TEST_F(InstallArchivesTest, TheTemporaryFileDecidesWhereTheDownloadStarts) {
    const std::string meta = InstallArchives::GetInstallArchiveMetaText(Entry());
    // Pins the exact side file text: installed path, source path, size and hash on four lines with
    // no final line feed. The capitals case below relies on the hash being the last 64 characters.
    ASSERT_EQ(meta, fmt::format("data/big.pck\npacks/big.pck\n300000\n{}", Sha256Hex(Content)));
    InstallArchiveEntry otherSource = Entry();
    otherSource.sourcePath = std::string("packs/older.pck");
    std::string upperHash = meta;
    std::transform(upperHash.end() - 64, upperHash.end(), upperHash.end() - 64, ::toupper);
    std::string corrupt = Content;
    // One flipped bit leaves the length at 300000, so the hash is the one check that can notice
    // it.
    corrupt[1234] ^= 1;

    // An absent TempBytes or MetaText means the file is not written at all, which differs from an
    // empty one. An absent Range means that the request must carry no range header.
    struct Case {
        std::string Name;
        std::optional<std::string> TempBytes;
        std::optional<std::string> MetaText;
        std::size_t Requests;
        std::optional<std::string> Range;
    };
    // Resuming takes a non-empty temporary that is shorter than the archive and a side file that
    // matches exactly. With 100000 bytes kept, the one request asks for "bytes=100000-". A
    // full-length temporary is validated instead: a sound one needs no request, a corrupt one is
    // fetched again from byte 0.
    const std::vector<Case> cases{
        {"nothing yet", std::nullopt, std::nullopt, 1, std::nullopt},
        {"a side file without bytes", std::nullopt, meta, 1, std::nullopt},
        {"part of this archive", Content.substr(0, 100'000), meta, 1, "bytes=100000-"},
        {"empty temporary of this archive", "", meta, 1, std::nullopt},
        {"part of another source's archive", Content.substr(0, 100'000),
         InstallArchives::GetInstallArchiveMetaText(otherSource), 1, std::nullopt},
        {"side file with a final line feed", Content.substr(0, 100'000), meta + "\n", 1, std::nullopt},
        {"side file with the hash in capitals", Content.substr(0, 100'000), upperHash, 1, std::nullopt},
        {"no side file", Content.substr(0, 100'000), std::nullopt, 1, std::nullopt},
        {"longer than the archive", Content + "tail", meta, 1, std::nullopt},
        {"complete and sound", Content, meta, 0, std::nullopt},
        {"complete but corrupt", corrupt, meta, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case begins without a client folder, or the archive and side files of the case
        // before would decide its outcome.
        fs::remove_all(Client());
        if (c.TempBytes) {
            Write(Temp(), *c.TempBytes);
        }
        if (c.MetaText) {
            Write(Meta(), *c.MetaText);
        }
        const std::size_t before = bed_.Server().Requests().size();
        Download();
        ExpectInstalled();
        const auto requests = RequestsSince(before);
        // Checked before the header is read, since the sound temporary expects an empty list and
        // has no first request.
        ASSERT_EQ(requests.size(), c.Requests);
        if (!requests.empty()) {
            EXPECT_EQ(requests[0].Header("range"), c.Range);
        }
    }
}

TEST_F(InstallArchivesTest, ADownloadStoppedBeforeItsSideFilesWentIsInstalledWithoutThem) {
    // A third file beside the temporary, named data/big.pck.install.tmp.validator. It has to
    // disappear along with the other two.
    const fs::path validator = Temp().string() + ".validator";
    Write(Temp(), Content);
    Write(Meta(), InstallArchives::GetInstallArchiveMetaText(Entry()));
    Write(validator, "\"v1\"");
    const std::size_t before = bed_.Server().Requests().size();
    Download();
    ExpectInstalled();
    EXPECT_FALSE(fs::exists(validator));
    // All 300000 bytes were already there, so finishing the install must not contact a mirror.
    EXPECT_TRUE(RequestsSince(before).empty());
}

TEST_F(InstallArchivesTest, AnArchiveInPlaceIsKeptOnlyWhenItValidates) {
    Write(Final(), Content);
    Write(Temp(), "left over");
    Write(Meta(), "left over");
    // Accepting the archive in place also clears the leftovers, whatever they contain: neither
    // planted text is a valid side file or a part of the archive.
    EXPECT_TRUE(archives_->TryUseExistingInstallArchive(Entry(), Final(), {}));
    EXPECT_FALSE(fs::exists(Temp()));
    EXPECT_FALSE(fs::exists(Meta()));

    LogRecorder warnings(LogLevel::Warning);
    // Dropping the first byte and adding one at the end keeps the length at 300000, so the size
    // check passes and the hash has to refuse it. The next write leaves out the added byte, and
    // 299999 bytes fail on size.
    Write(Final(), Content.substr(1) + "x");
    EXPECT_FALSE(archives_->TryUseExistingInstallArchive(Entry(), Final(), {}));
    Write(Final(), Content.substr(1));
    EXPECT_FALSE(archives_->TryUseExistingInstallArchive(Entry(), Final(), {}));
    const std::string lines = fmt::format("{}", fmt::join(warnings.Lines(), "\n"));
    EXPECT_NE(
        lines.find("Existing install archive is not current for data/big.pck: Install archive hash mismatch"),
        std::string::npos)
        << lines;
    EXPECT_NE(lines.find("Install archive size mismatch for data/big.pck: expected 300000, got 299999"),
              std::string::npos)
        << lines;
}

// Bytes that belong to the archive by their side file but are wrong: the resumed file fails its
// check, is dropped, and the next mirror starts over.
TEST_F(InstallArchivesTest, AResumedFileThatFailsItsCheckIsFetchedAgainFromTheStart) {
    LogRecorder warnings(LogLevel::Warning);
    // These bytes come from another pattern, but the side file matches, so the client resumes
    // after them. The result has the right length, 100000 + 200000, and the wrong hash.
    Write(Temp(), PatternContent(100'000, 99));
    Write(Meta(), InstallArchives::GetInstallArchiveMetaText(Entry()));
    const std::size_t before = bed_.Server().Requests().size();
    Download();
    ExpectInstalled();
    const auto requests = RequestsSince(before);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Header("range"), "bytes=100000-");
    // No range header here proves that the bad bytes were dropped. Keeping them would make the
    // second mirror fail in the same way.
    EXPECT_EQ(requests[1].Header("range"), std::nullopt);
    const std::string lines = fmt::format("{}", fmt::join(warnings.Lines(), "\n"));
    EXPECT_NE(lines.find("Install archive validation failed for data/big.pck: "), std::string::npos) << lines;
}

TEST_F(InstallArchivesTest, ARefusedRangeRestartsTheSameMirrorFromTheStart) {
    Serve([](const std::string&, const FaultRequest& request) {
        // Refuses just the resumed requests, so a client that never gives up its range could not
        // finish.
        return request.Header("range") ? Reply(416) : ServeObject(request, Content, {});
    });
    LogRecorder warnings(LogLevel::Warning);
    Write(Temp(), Content.substr(0, 50'000));
    Write(Meta(), InstallArchives::GetInstallArchiveMetaText(Entry()));
    const std::size_t before = bed_.Server().Requests().size();
    Download();
    ExpectInstalled();
    const auto requests = RequestsSince(before);
    // The transfer itself may ask again before it gives up; then the same mirror starts over.
    ASSERT_GE(requests.size(), 2u);
    // All requests but the last must be resumes at 50000 for one target, the same that the last
    // one asks for without a range. Writing i + 1 < size avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < requests.size(); ++i) {
        EXPECT_EQ(requests[i].Header("range"), "bytes=50000-");
        EXPECT_EQ(requests[i].Target, requests.back().Target);
    }
    EXPECT_EQ(requests.back().Header("range"), std::nullopt);
    const std::string lines = fmt::format("{}", fmt::join(warnings.Lines(), "\n"));
    EXPECT_NE(lines.find("Install archive resume rejected for data/big.pck: "), std::string::npos) << lines;
    EXPECT_NE(lines.find("; retrying from start"), std::string::npos) << lines;
    // A refused range says nothing about the mirror's health.
    EXPECT_EQ(lines.find("Mirror temporarily deprioritized"), std::string::npos) << lines;
}

TEST_F(InstallArchivesTest, ARefusedRangeCountsNoFailureAgainstTheMirrorWhenTheFreshStartFailsToo) {
    // Resumed requests get 416 and fresh ones 503 on both mirrors, so the download has no way to
    // succeed.
    Serve([](const std::string&, const FaultRequest& request) {
        return Reply(request.Header("range") ? 416 : 503);
    });
    Write(Temp(), Content.substr(0, 50'000));
    Write(Meta(), InstallArchives::GetInstallArchiveMetaText(Entry()));
    const std::size_t before = bed_.Server().Requests().size();
    EXPECT_THROW(Download(), std::exception);

    const auto requests = RequestsSince(before);
    ASSERT_FALSE(requests.empty());
    ASSERT_TRUE(requests.front().Header("range"));
    const std::string& target = requests.front().Target;
    // Rebuilds the source address from the first request: "/one/packs/big.pck" is cut to "/one",
    // which gives the same text that SetUp registered and so finds that mirror's health entry.
    const std::string mirror = bed_.Url(target.substr(0, target.find('/', 1)));
    const auto health = engine_->Sources().Health(mirror);
    ASSERT_TRUE(health) << mirror;
    // The mirror refused a range and then failed the fresh start. Only the second counts; counting
    // both would give 2.
    EXPECT_EQ(health->FailureStreak, 1);
}

// Connections that drop at random places: what arrived stays in the temporary file with its side
// file, and each later attempt asks only for the rest.
TEST_F(InstallArchivesTest, DroppedConnectionsResumeFromWhatArrived) {
    // A fixed seed, so a failing run can be repeated with the same drop points.
    std::mt19937 random(20261218);
    std::mutex mutex;
    int drops = 6;
    Serve([&](const std::string&, const FaultRequest& request) {
        FaultResponse response = ServeObject(request, Content, {});
        std::lock_guard lock(mutex);
        // The draw below needs at least two bytes, as its range runs from 1 to size - 1. A part
        // arrives each time, but never the whole body. The lock covers the counter and the
        // generator, which all requests share.
        if (drops > 0 && response.Body.size() > 1) {
            --drops;
            // The counter is already lowered here, so it runs 5, 4, 3, 2, 1, 0: resets and clean
            // cuts alternate, three of each.
            response.Behaviour =
                drops % 2 == 0 ? FaultResponse::Fault::CutAfterBytes : FaultResponse::Fault::ResetAfterBytes;
            response.FaultBytes =
                std::uniform_int_distribution<std::size_t>(1, response.Body.size() - 1)(random);
        }
        return response;
    });
    int attempts = 0;
    // The limit of ten attempts keeps a download that never completes from looping forever; the
    // expectation after the loop then reports it.
    for (; attempts < 10 && !fs::exists(Final()); ++attempts) {
        try {
            Download();
        } catch (const std::exception& error) {
            // Every mirror dropped once more: the next attempt resumes.
            EXPECT_TRUE(fs::exists(Meta())) << error.what();
        }
    }
    ExpectInstalled();
    const auto requests = bed_.Server().Requests();
    // A reset may lose what was in flight, but no request goes back behind what was kept.
    std::int64_t offset = 0;
    bool resumed = false;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto range = requests[i].Header("range");
        // For "bytes=1234-" the text after the sixth character is "1234-", and stoll stops at the
        // dash. A request without a range counts as 0, so starting over after a resume breaks the
        // check below.
        const std::int64_t start = range ? std::stoll(range->substr(6)) : 0;
        EXPECT_GE(start, offset) << "request " << i << " went back";
        offset = start;
        resumed = resumed || start > 0;
    }
    // Without this the loop would also pass if every request had started at 0.
    EXPECT_TRUE(resumed);
}

TEST_F(InstallArchivesTest, WhenEveryMirrorFailsTheLastErrorIsRaisedAndAPartialFileIsKept) {
    // The mirrors fail in different ways, so neither kind of error may cost the client its partial
    // file.
    Serve([](const std::string& mirror, const FaultRequest&) { return Reply(mirror == "one" ? 503 : 404); });
    Write(Temp(), Content.substr(0, 1000));
    Write(Meta(), InstallArchives::GetInstallArchiveMetaText(Entry()));
    EXPECT_THROW(Download(), std::exception);
    // The bodies of the error answers must not end up in the temporary, nor may a failed attempt
    // cut it short.
    EXPECT_EQ(Read(Temp()), Content.substr(0, 1000));
    EXPECT_TRUE(fs::exists(Meta()));
    EXPECT_FALSE(fs::exists(Final()));
}

TEST_F(InstallArchivesTest, TheSweepKeepsOnlyTheTemporariesOfContainersStillWrongAsAWhole) {
    PckContainerMap containers;
    containers["data/a.pck"] = {};
    containers["data/b.pck"] = {};
    // The .pkx partner belongs to the container data/a.pck and is kept with it, although the
    // mismatch names just the .pck.
    const std::vector<fs::path> kept{Client() / "data/a.pck.install.tmp",
                                     Client() / "data/a.pkx.install.tmp"};
    // The first belongs to a known container with nothing but an inner mismatch, the second to no
    // known container.
    const std::vector<fs::path> swept{Client() / "data/b.pck.install.tmp",
                                      Client() / "other/c.pck.install.tmp"};
    for (const auto& temp : kept) {
        Write(temp, "x");
        Write(fs::path(temp.string() + ".meta"), "m");
    }
    for (const auto& temp : swept) {
        Write(temp, "x");
        Write(fs::path(temp.string() + ".meta"), "m");
    }
    // Backslash and capital must still match the key "data/a.pck". With no ContainerPath set, this
    // mismatch stands for the whole container, while the next one names a file inside data/b.pck.
    FileHashInfo wholeA{.Hash = "h", .Path = "data\\A.pck"};
    FileHashInfo innerB{.Hash = "h", .Path = "x.bin", .ContainerPath = "data/b.pck"};
    LogRecorder log(LogLevel::Info);
    archives_->CleanupUnusedInstallArchiveTemps({wholeA, innerB}, containers);
    for (const auto& temp : kept) {
        EXPECT_TRUE(fs::exists(temp)) << temp;
        EXPECT_TRUE(fs::exists(temp.string() + ".meta")) << temp;
    }
    for (const auto& temp : swept) {
        EXPECT_FALSE(fs::exists(temp)) << temp;
        EXPECT_FALSE(fs::exists(temp.string() + ".meta")) << temp;
    }
    // Two temporaries are counted although four files went: the side files are not included.
    // Comparing the whole list also rules out further lines at this level.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Removed 2 unused install archive temporary file(s)"});
}

// A stop after a finished download was moved into place, or after an archive install was
// committed, leaves files that no later run of the container would remove.
TEST_F(InstallArchivesTest, TheSweepRemovesSideFilesLeftAloneAndPayloadCachesOfContainersThatNeedNothing) {
    PckContainerMap containers;
    containers["data/a.pck"] = {};
    containers["data/b.pck"] = {};
    containers["data/c.pck"] = {};
    // Side files stay with a container that is wrong as a whole, even with no temporary beside
    // them. Payload caches stay for an inner mismatch too, which is why the cache of data/b.pck is
    // here.
    const std::vector<fs::path> kept{
        Client() / "data/a.pck.install.tmp.meta", Client() / "data/a.pck.install.tmp.validator",
        Client() / "data/a.pck.cache/0c/0c.payload", Client() / "data/b.pck.cache/0d/0d.payload"};
    const std::vector<fs::path> swept{
        Client() / "data/c.pck.install.tmp.meta", Client() / "data/c.pck.install.tmp.validator",
        Client() / "other/d.pck.install.tmp.validator", Client() / "data/c.pck.cache/0e/0e.payload"};
    for (const auto& file : kept) {
        Write(file, "x");
    }
    for (const auto& file : swept) {
        Write(file, "x");
    }
    FileHashInfo wholeA{.Hash = "h", .Path = "data\\A.pck"};
    FileHashInfo innerB{.Hash = "h", .Path = "x.bin", .ContainerPath = "data/b.pck"};
    archives_->CleanupUnusedInstallArchiveTemps({wholeA, innerB}, containers);
    for (const auto& file : kept) {
        EXPECT_TRUE(fs::exists(file)) << file;
    }
    for (const auto& file : swept) {
        EXPECT_FALSE(fs::exists(file)) << file;
    }
    // The folders above the payload must go too, not just the file in them.
    EXPECT_FALSE(fs::exists(Client() / "data/c.pck.cache"));
}

TEST(InstallBaselineProgressTests, AStepTakesTheShareOfTheBudgetThatItsBytesHave) {
    constexpr std::int64_t MiB = 1 << 20;
    struct Case {
        std::int64_t Regular;
        std::int64_t Step;
        std::int32_t StepPercent;
    };
    // The share is budget * step / (regular + step): 82 * 100 / 200 gives 41. A negative regular
    // size counts as 0. A step with bytes gets at least 1 percent however small it is, and a step
    // without bytes gets 0.
    for (const Case& c : std::vector<Case>{{0, 100 * MiB, 82},
                                           {100 * MiB, 100 * MiB, 41},
                                           {-5, 10, 82},
                                           {1'000'000 * MiB, 1, 1},
                                           {7, 0, 0}}) {
        SCOPED_TRACE(fmt::format("{} + {}", c.Regular, c.Step));
        InstallBaselineProgress splitter(c.Regular, 82);
        splitter.BeginStep(c.Step);
        EXPECT_EQ(splitter.StepPercent(), c.StepPercent);
    }

    InstallBaselineProgress splitter(100, 82);
    splitter.BeginStep(100);
    // The step owns 41 percent and results are cut down to whole numbers: 50 of 100 bytes is 20.5
    // and shows as 20, 99 bytes is 40.59 and shows as 40. More bytes than the step has are held at
    // 41.
    EXPECT_EQ(splitter.GetPercent(0), 0);
    EXPECT_EQ(splitter.GetPercent(50), 20);
    EXPECT_EQ(splitter.GetPercent(99), 40);  // the step's end shows only once it is reached
    EXPECT_EQ(splitter.GetPercent(500), 41);
    EXPECT_EQ(splitter.GetTransferred(30), 30);
    // The total covers the regular files as well: 100 + 100 - 30.
    EXPECT_EQ(splitter.GetRemaining(30), 170);
    InstallArchiveEntry first;
    first.size = 60;
    splitter.CompleteArchive(first);
    // Two archives of 60 bytes make 120, more than the step's 100, so the completed count has to
    // be capped. The totals below are capped in the same way, at 200 transferred and 0 remaining.
    splitter.CompleteArchive(first);
    EXPECT_EQ(splitter.CompletedBytes(), 100);  // never beyond the step
    EXPECT_EQ(splitter.GetTransferred(1000), 200);
    EXPECT_EQ(splitter.GetRemaining(1000), 0);
}

}  // namespace
}  // namespace QuendaLauncher::Testing
