/*
 * Checks how the coordinator spreads chunks over its sources and workers, verifies and caches what
 * arrives, retries or gives up, and shuts down. A test builds a coordinator on the fixture's
 * folder, clock and statistics, adds sources, runs DownloadChunks, and then looks at the result,
 * the cache files, the log and the calls each source received. FakeSource scripts the answers,
 * while HeldSource wraps a real CDN source. Source callbacks run on worker threads, so what they
 * share with the test is mostly atomic or guarded by a mutex. The last test covers the sharing out
 * of workers by speed.
 */
#include "QuendaLauncher/Services/Chunks/ChunkDownloadCoordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "ChunkTestSupport.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Http/Downloads/SessionStats.h"

namespace QuendaLauncher::Testing {
namespace {

using namespace std::chrono_literals;

// A source whose every answer a test decides; it counts the requests per hash.
class FakeSource final : public IChunkSource {
public:
    using Serve = std::function<std::vector<std::uint8_t>(const std::string& hash, int call)>;

    FakeSource(std::string name, QuendaLauncher::SourceType type, Serve serve, bool available = true,
               std::int64_t bytesPerSecond = 0)
        : name_(std::move(name)),
          type_(type),
          serve_(std::move(serve)),
          available_(available),
          bytesPerSecond_(bytesPerSecond) {}

    std::string Name() const override { return name_; }
    QuendaLauncher::SourceType SourceType() const override { return type_; }
    bool IsAvailable() const override { return available_; }
    // A fixed figure, which the test of InitializeSources finds again in the log as latency=10ms.
    std::int32_t AverageLatencyMs() const override { return 10; }
    std::int64_t AverageBytesPerSecond() const override { return bytesPerSecond_; }
    // The answer of OnCheck is only returned and not stored, so IsAvailable goes on reporting what
    // the constructor or SetAvailable last set.
    bool CheckAvailability(std::stop_token token) override {
        return OnCheck ? OnCheck(token) : available_.load();
    }
    std::vector<std::uint8_t> DownloadChunk(const std::string& hash, std::stop_token token) override {
        int call = 0;
        {
            // The lock covers only the counting. OnDownload and serve_ run outside it, because
            // they may block or wait for another worker, and holding the lock there would stall
            // other downloads from this source as well as Calls.
            std::lock_guard lock(mutex_);
            call = ++calls_[hash];
        }
        // Read without a lock, so a test has to set OnDownload before the run starts.
        if (OnDownload) {
            OnDownload(token);
        }
        return serve_(hash, call);
    }
    // Transfers are dropped, which keeps latency and speed at their scripted values for the whole
    // run.
    void RecordTransfer(std::int64_t, std::int32_t) override {}
    void SetAvailable(bool available) { available_ = available; }

    // Replaces the availability check when set.
    std::function<bool(std::stop_token)> OnCheck;
    // Runs in every download before the answer is served.
    std::function<void(std::stop_token)> OnDownload;

    int Calls(const std::string& hash) const {
        std::lock_guard lock(mutex_);
        // Looking up with find leaves the map unchanged, so a hash that was never requested gives
        // 0 without gaining an entry.
        const auto found = calls_.find(hash);
        return found == calls_.end() ? 0 : found->second;
    }
    int TotalCalls() const {
        std::lock_guard lock(mutex_);
        int total = 0;
        for (const auto& [hash, count] : calls_) {
            total += count;
        }
        return total;
    }

private:
    std::string name_;
    QuendaLauncher::SourceType type_;
    Serve serve_;
    // Atomic because one source's callback may switch another source on in the middle of a run, as
    // the test of the poor peer does.
    std::atomic<bool> available_;
    std::int64_t bytesPerSecond_;
    mutable std::mutex mutex_;
    // Keyed by the hash exactly as the coordinator passed it, with no change of case. The test
    // with upper-case hashes counts its calls under the upper-case spelling.
    std::map<std::string, int> calls_;
};

// A source whose downloads hold the clock: the other workers' idle time does not run out while
// a real request is under way.
class HeldSource final : public IChunkSource {
public:
    HeldSource(std::shared_ptr<IChunkSource> inner, SteppingClock& clock)
        : inner_(std::move(inner)), clock_(clock) {}

    std::string Name() const override { return inner_->Name(); }
    QuendaLauncher::SourceType SourceType() const override { return inner_->SourceType(); }
    bool IsAvailable() const override { return inner_->IsAvailable(); }
    std::int32_t AverageLatencyMs() const override { return inner_->AverageLatencyMs(); }
    std::int64_t AverageBytesPerSecond() const override { return inner_->AverageBytesPerSecond(); }
    bool CheckAvailability(std::stop_token token) override { return inner_->CheckAvailability(token); }
    std::vector<std::uint8_t> DownloadChunk(const std::string& hash, std::stop_token token) override {
        // The hold needs a name so that it lasts until the inner download has returned. As an
        // unnamed temporary it would end with this statement, and the clock could run on during
        // the request.
        const auto held = clock_.Hold();
        return inner_->DownloadChunk(hash, token);
    }
    void RecordTransfer(std::int64_t bytes, std::int32_t elapsedMs) override {
        inner_->RecordTransfer(bytes, elapsedMs);
    }

private:
    std::shared_ptr<IChunkSource> inner_;
    // Only a reference, so the clock has to outlive the source. The fixture's clock does, since it
    // is destroyed after the test body's locals.
    SteppingClock& clock_;
};

// Builds an answer for each of the given chunks, looked up by the exact spelling of its hash. A
// hash outside the set makes at() throw instead of passing as a chunk that the source lacks.
FakeSource::Serve ServeFrom(const std::vector<TestChunk>& chunks) {
    std::map<std::string, std::string> byHash;
    for (const auto& chunk : chunks) {
        byHash[chunk.Hash] = chunk.Content;
    }
    // The map is captured by value, so the function stays valid after the caller's vector is gone.
    return [byHash](const std::string& hash, int) { return Bytes(byHash.at(hash)); };
}

// An empty answer is how a source says that it could not obtain the chunk, which the coordinator
// counts as a failed attempt.
FakeSource::Serve ServeNothing() {
    return [](const std::string&, int) { return std::vector<std::uint8_t>(); };
}

// Blocks until the token stops; a generous real bound keeps a broken build from hanging.
// True when the token stopped it.
bool BlockUntilStopped(std::stop_token token) {
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    // Nothing notifies this variable and the predicate stays false, so just two things end the
    // wait: a stop of the token or the 20 s bound. The return value tells them apart.
    stopped.wait_for(lock, token, 20s, [] { return false; });
    return token.stop_requested();
}

class CoordinatorTest : public ::testing::Test {
protected:
    // Repeats the coordinator's layout, a folder named by the first two digits and a file named by
    // the whole hash. The case is kept as given, so an upper-case hash yields the path where no
    // file should appear.
    std::filesystem::path CacheFile(const std::string& hash) const {
        return folder_.Path() / "cache" / hash.substr(0, 2) / hash;
    }
    // Makes a coordinator with four workers and chunks of 4096 bytes. Passing nullopt selects the
    // fixture's cache folder and does not turn the disk cache off, so a test without a cache has
    // to call the constructor itself.
    std::unique_ptr<ChunkDownloadCoordinator> Make(
        std::optional<std::filesystem::path> cache = std::nullopt) {
        return std::make_unique<ChunkDownloadCoordinator>(4, 4096, cache ? cache : folder_.Path() / "cache",
                                                          stats_, clock_);
    }
    // Whole at once, as the coordinator writes, since a run may be reading the folder.
    void Cache(const TestChunk& chunk, const std::string& content) {
        const auto path = CacheFile(chunk.Hash);
        std::filesystem::create_directories(path.parent_path());
        // The temporary file lies in the target's own folder, so putting it in place never crosses
        // file systems, and until then no reader finds a half-written file under the chunk's name.
        auto temporary = path;
        temporary += ".test";
        Platform::WriteNewFile(temporary, content, false);
        Platform::ReplaceFile(temporary, path);
    }
    std::string ReadCached(const std::string& hash) const {
        return Platform::ReadFile(CacheFile(hash), 1 << 20);
    }

    // A coordinator made in a test body is destroyed before these members, so the folder, clock
    // and statistics it was given outlive it.
    TempDirectory folder_;
    SteppingClock clock_;
    SessionStats stats_;
};

// Two real CDN sources: the first never has the even chunks, the second sends wrong bytes for
// its first three answers. Together they hold every chunk, and only right ones land.
TEST_F(CoordinatorTest, TwoFaultySourcesTogetherDeliverEveryChunkRight) {
    const auto chunks = MakeChunks(12);
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        index[chunks[i].Hash] = i;
    }
    // Counts B's answers over all chunks, not per chunk. Three wrong ones stay below the five
    // mismatches in a row that would disable B, and B is the only source of the six even chunks.
    std::atomic<int> answersOfB{0};
    DownloadTestBed bed([&](const FaultRequest& request) {
        FaultResponse response;
        // The probe has to be answered first, because version.txt is no key of index and at()
        // below would throw.
        if (request.Target.ends_with("version.txt")) {
            response.Body = "1";
            return response;
        }
        const auto i = index.at(request.Target.substr(request.Target.rfind('/') + 1));
        if (request.Target.starts_with("/a/")) {
            if (i % 2 == 0) {
                response.Status = 404;
            } else {
                response.Body = chunks[i].Content;
            }
        } else {
            // Answers 1 to 3 carry six extra bytes in front and fail the hash check; from the
            // fourth on the content is right.
            response.Body = ++answersOfB <= 3 ? "wrong " + chunks[i].Content : chunks[i].Content;
        }
        return response;
    });
    LogLines log;
    auto coordinator = Make();
    coordinator->AddSource(std::make_shared<HeldSource>(MakeCdnSource(bed, "A", "/a", clock_), clock_));
    coordinator->AddSource(std::make_shared<HeldSource>(MakeCdnSource(bed, "B", "/b", clock_), clock_));
    coordinator->InitializeSources({});
    // Taken after the sources were probed, so that the difference holds chunk traffic alone.
    const auto cdnBefore = stats_.CdnDownloadedBytes.load();

    const auto result = coordinator->DownloadChunks(HashesOf(chunks), nullptr, {});

    EXPECT_TRUE(result.Success);
    EXPECT_EQ(result.CompletedChunks, 12);
    for (const auto& chunk : chunks) {
        EXPECT_EQ(ReadCached(chunk.Hash), chunk.Content);
        EXPECT_EQ(coordinator->ReadFromDiskCache(chunk.Hash), Bytes(chunk.Content));
    }
    // Only verified chunks count: 12 * 4096 = 49,152 bytes, although B also sent three wrong
    // bodies.
    EXPECT_EQ(stats_.CdnDownloadedBytes.load() - cdnBefore, 12 * 4096);
    EXPECT_EQ(result.DownloadedBytes, 12 * 4096);
    EXPECT_EQ(log.Containing("Chunk hash mismatch from B").size(), 3u);
}

TEST_F(CoordinatorTest, ResumesFromVerifiedCacheAndReplacesDamagedCachedChunks) {
    const auto chunks = MakeChunks(3);
    Cache(chunks[0], chunks[0].Content);
    Cache(chunks[1], chunks[1].Content);
    // The file exists under the right name but its content does not match the hash. It must count
    // as missing, which is why the log says 2/3 and the source is asked for this chunk once.
    Cache(chunks[2], "tampered");
    LogLines log;
    auto source = std::make_shared<FakeSource>("CDN", SourceType::Cdn, ServeFrom(chunks));
    auto coordinator = Make();
    coordinator->AddSource(source);
    std::vector<ChunkSourceProgress> reports;
    ProgressCallback<ChunkSourceProgress> sink([&](const ChunkSourceProgress& p) { reports.push_back(p); });

    const auto result = coordinator->DownloadChunks(HashesOf(chunks), &sink, {});

    EXPECT_TRUE(result.Success);
    EXPECT_EQ(log.Containing("Chunk resume: 2/3 already cached on disk").size(), 1u);
    EXPECT_EQ(source->Calls(chunks[0].Hash), 0);
    EXPECT_EQ(source->Calls(chunks[2].Hash), 1);
    EXPECT_EQ(ReadCached(chunks[2].Hash), chunks[2].Content);
    // The chunks found on disk are reported together in one step, 2 of 3 from disk-cache, and the
    // single download follows as 3 of 3.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].SourceName, "disk-cache");
    EXPECT_EQ(reports[0].CompletedChunks, 2);
    EXPECT_EQ(reports[1].SourceName, "CDN");
    EXPECT_EQ(reports[1].CompletedChunks, 3);

    // A cached chunk altered after the run is refused and deleted when read back.
    Cache(chunks[1], "altered later");
    // Reading back hashes the file again, so an earlier successful run is no proof for a later
    // read. The damaged file is removed, and the caller gets nullopt instead of wrong bytes.
    EXPECT_EQ(coordinator->ReadFromDiskCache(chunks[1].Hash), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(CacheFile(chunks[1].Hash)));
    EXPECT_EQ(coordinator->ReadFromDiskCache(chunks[0].Hash), Bytes(chunks[0].Content));
}

// A hash asked for in upper case is the same chunk: it resumes from, and lands in, the cache
// file of the lower-case hash, so one chunk never has two cache files.
TEST_F(CoordinatorTest, AHashInEitherCaseUsesTheLowerCaseCacheFile) {
    const auto chunks = MakeChunks(2);
    Cache(chunks[0], chunks[0].Content);
    auto upper = chunks;
    for (auto& chunk : upper) {
        chunk.Hash = ToUpperInvariant(chunk.Hash);
    }
    // Guards the test itself: a hash made of digits alone would be the same in both cases and the
    // checks below would show nothing.
    ASSERT_NE(upper[0].Hash, chunks[0].Hash);
    // Serves under the upper-case spelling, since the coordinator asks its sources with the hash
    // as the caller wrote it and lower-cases it for the cache path.
    auto source = std::make_shared<FakeSource>("CDN", SourceType::Cdn, ServeFrom(upper));
    auto coordinator = Make();
    coordinator->AddSource(source);
    LogLines log;

    EXPECT_TRUE(coordinator->DownloadChunks(HashesOf(upper), nullptr, {}).Success);

    EXPECT_EQ(log.Containing("Chunk resume: 1/2 already cached on disk").size(), 1u);
    EXPECT_EQ(source->Calls(upper[0].Hash), 0);
    EXPECT_EQ(source->Calls(upper[1].Hash), 1);
    EXPECT_EQ(ReadCached(chunks[1].Hash), chunks[1].Content);
    EXPECT_FALSE(std::filesystem::exists(CacheFile(upper[1].Hash)));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(coordinator->ReadFromDiskCache(upper[i].Hash), Bytes(chunks[i].Content));
        EXPECT_EQ(coordinator->ReadFromDiskCache(chunks[i].Hash), Bytes(chunks[i].Content));
    }
}

TEST_F(CoordinatorTest, AllCachedOrNothingToDoNeedsNoDownload) {
    const auto chunks = MakeChunks(2);
    Cache(chunks[0], chunks[0].Content);
    Cache(chunks[1], chunks[1].Content);
    // This source can deliver nothing, so a successful run can only have come from the cache.
    auto source = std::make_shared<FakeSource>("CDN", SourceType::Cdn, ServeNothing());
    auto coordinator = Make();
    coordinator->AddSource(source);
    LogLines log;
    EXPECT_TRUE(coordinator->DownloadChunks(HashesOf(chunks), nullptr, {}).Success);
    EXPECT_EQ(log.Containing("Chunk resume: 2/2 already cached on disk").size(), 1u);

    // An empty list is a success with zero chunks, not an error, and it still logs its completion
    // line.
    const auto empty = coordinator->DownloadChunks({}, nullptr, {});
    EXPECT_TRUE(empty.Success);
    EXPECT_EQ(empty.TotalChunks, 0);
    EXPECT_EQ(log.Containing("Download completed: 0/0 chunks").size(), 1u);
    EXPECT_EQ(source->TotalCalls(), 0);
}

TEST_F(CoordinatorTest, RefusesHashesThatAreNotContentHashesOrRepeated) {
    auto source = std::make_shared<FakeSource>("CDN", SourceType::Cdn, ServeNothing());
    auto coordinator = Make();
    coordinator->AddSource(source);
    const auto good = MakeChunks(1)[0].Hash;
    // The entries fail in different ways: wrong length (0, 63, 65), or 64 characters with one that
    // is no hex digit, such as the slash in the fifth or the letter z in the last.
    for (const std::string& bad : {std::string(), std::string("../../../etc/passwd"), std::string(63, 'a'),
                                   std::string(65, 'a'), std::string(62, 'a') + "/x", std::string(64, 'z')}) {
        // The good hash stands first, yet the source is never called: the whole list is checked
        // before any download begins. ReadFromDiskCache treats the same bad hash as absent and
        // does not throw.
        EXPECT_THROW(coordinator->DownloadChunks({good, bad}, nullptr, {}), ArgumentError) << bad;
        EXPECT_EQ(coordinator->ReadFromDiskCache(bad), std::nullopt);
    }
    EXPECT_THROW(coordinator->DownloadChunks({good, good}, nullptr, {}), ArgumentError);
    EXPECT_EQ(source->TotalCalls(), 0);
}

TEST_F(CoordinatorTest, GivesUpAChunkAfterThreeFailuresOnEverySource) {
    const auto chunks = MakeChunks(2);
    const std::string missing = chunks[1].Hash;
    // Only the missing chunk fails. The other one must still complete, so giving up a chunk does
    // not end the work on the rest.
    auto source = std::make_shared<FakeSource>("CDN", SourceType::Cdn, [&](const std::string& hash, int) {
        return hash == missing ? std::vector<std::uint8_t>() : Bytes(chunks[0].Content);
    });
    auto coordinator = Make();
    coordinator->AddSource(source);
    LogLines log;

    const auto result = coordinator->DownloadChunks(HashesOf(chunks), nullptr, {});

    EXPECT_FALSE(result.Success);
    EXPECT_EQ(result.CompletedChunks, 1);
    EXPECT_EQ(source->Calls(missing), 3);
    EXPECT_EQ(log.Containing("exceeded 3 retries on ALL sources, skipping permanently").size(), 1u);
    EXPECT_EQ(log.Containing("Download finished: 1/2 chunks (1 permanently failed after 3 retries)").size(),
              1u);
    // Each back-off was waited. Idle workers wait on the same clock, and on a loaded machine time
    // can step far while the failing worker is not running, so an idle wait may by chance have
    // the length of a back-off too: the count says at least once.
    const auto waits = clock_.Waits();
    // The back-off doubles with each failure of the chunk: 200 ms, 400 ms, 800 ms.
    for (const auto backoff : {200ms, 400ms, 800ms}) {
        EXPECT_GE(std::count(waits.begin(), waits.end(), backoff), 1) << backoff.count();
    }
}

TEST_F(CoordinatorTest, DisablesASourceAfterFiveMismatchesInARow) {
    // The limit of five belongs to the source and not to a chunk. One chunk is given up after
    // three failures, so it takes mismatches from several chunks to reach five in a row.
    const auto chunks = MakeChunks(6);
    auto source = std::make_shared<FakeSource>("Liar", SourceType::Cdn,
                                               [](const std::string&, int) { return Bytes("wrong"); });
    auto coordinator = Make();
    coordinator->AddSource(source);
    LogLines log;

    const auto result = coordinator->DownloadChunks(HashesOf(chunks), nullptr, {});

    EXPECT_FALSE(result.Success);
    EXPECT_EQ(result.CompletedChunks, 0);
    EXPECT_FALSE(log.Containing("(5/5)").empty());
    EXPECT_FALSE(
        log.Containing("Source Liar disabled: too many hash mismatches (5), likely wrong content").empty());
    // Bytes that fail the check must not reach the cache under any of the requested hashes.
    for (const auto& chunk : chunks) {
        EXPECT_FALSE(std::filesystem::exists(CacheFile(chunk.Hash)));
    }
}

// Every way in which no source can finish the work still ends the run.
TEST_F(CoordinatorTest, WorkersEndWhenNoSourceCanFinish) {
    const auto chunks = MakeChunks(3);
    struct Case {
        const char* Name;
        std::vector<std::shared_ptr<FakeSource>> Sources;
    };
    // The cases mix sources that are down, sources that answer with nothing, a peer that has just
    // one of the chunks, and a source that is disabled on the way. A worker that kept waiting for
    // help from another source in one of them would make DownloadChunks hang.
    const std::vector<Case> cases = {
        {"every source unavailable",
         {std::make_shared<FakeSource>("CDN", SourceType::Cdn, ServeFrom(chunks), false)}},
        {"peer source that never comes up",
         {std::make_shared<FakeSource>("P2P", SourceType::P2P, ServeFrom(chunks), false)}},
        {"peer and CDN both without the chunks",
         {std::make_shared<FakeSource>("P2P", SourceType::P2P, ServeNothing()),
          std::make_shared<FakeSource>("CDN", SourceType::Cdn, ServeNothing())}},
        {"a peer with some successes and a CDN that fails",
         {std::make_shared<FakeSource>("P2P", SourceType::P2P,
                                       [&](const std::string& hash, int) {
                                           return hash == chunks[0].Hash ? Bytes(chunks[0].Content)
                                                                         : std::vector<std::uint8_t>();
                                       }),
          std::make_shared<FakeSource>("CDN", SourceType::Cdn, ServeNothing())}},
        {"a source disabled for wrong content beside a failing one",
         {std::make_shared<FakeSource>("Liar", SourceType::Cdn,
                                       [](const std::string&, int) { return Bytes("wrong"); }),
          std::make_shared<FakeSource>("CDN", SourceType::Cdn, ServeNothing())}},
    };
    for (const auto& c : cases) {
        // Each case has a cache folder of its own. In a shared one, the chunk that the fourth case
        // obtains would be resumed by the fifth.
        auto coordinator = Make(folder_.Path() / c.Name);
        for (const auto& source : c.Sources) {
            coordinator->AddSource(source);
        }
        const auto result = coordinator->DownloadChunks(HashesOf(chunks), nullptr, {});
        EXPECT_FALSE(result.Success) << c.Name;
        // A bound and not an exact count, because the case with the partly successful peer can
        // complete a chunk while the others complete none.
        EXPECT_LT(result.CompletedChunks, 3) << c.Name;
    }
}

TEST_F(CoordinatorTest, PoorPeerSourceYieldsItsQueueToTheCdn) {
    // Ten calls can cover at most ten of the fourteen chunks, so at least four have not been asked
    // for when the tenth call switches the CDN on.
    const auto chunks = MakeChunks(14);
    // The CDN comes up only once the peer has failed ten times, so the peer's queue is what
    // the CDN receives.
    auto cdn = std::make_shared<FakeSource>("CDN", SourceType::Cdn, ServeFrom(chunks), false);
    std::atomic<int> peerCalls{0};
    auto peer = std::make_shared<FakeSource>("P2P", SourceType::P2P, [&](const std::string&, int) {
        // The tenth call makes the CDN available but still returns nothing itself, so the peer
        // never delivers a chunk and its byte count must not move.
        if (++peerCalls >= 10) {
            cdn->SetAvailable(true);
        }
        return std::vector<std::uint8_t>();
    });
    auto coordinator = Make();
    coordinator->AddSource(peer);
    coordinator->AddSource(cdn);
    LogLines log;
    const auto p2pBefore = stats_.P2PDownloadedBytes.load();

    const auto result = coordinator->DownloadChunks(HashesOf(chunks), nullptr, {});

    EXPECT_TRUE(result.Success);
    EXPECT_EQ(stats_.P2PDownloadedBytes.load(), p2pBefore);
    EXPECT_EQ(log.Containing("P2P: 2 workers with independent queue (14 chunks)").size(), 1u);
    EXPECT_FALSE(log.Containing("below threshold, yielding to CDN").empty());
    EXPECT_EQ(log.Containing("respawning...").size(), 1u);
    for (const auto& chunk : chunks) {
        EXPECT_EQ(ReadCached(chunk.Hash), chunk.Content);
    }
}

TEST_F(CoordinatorTest, PeerBytesAreCountedAsPeerTraffic) {
    const auto chunks = MakeChunks(3);
    auto peer = std::make_shared<FakeSource>("P2P", SourceType::P2P, ServeFrom(chunks));
    auto coordinator = Make();
    coordinator->AddSource(peer);
    const auto p2pBefore = stats_.P2PDownloadedBytes.load();
    const auto cdnBefore = stats_.CdnDownloadedBytes.load();
    EXPECT_TRUE(coordinator->DownloadChunks(HashesOf(chunks), nullptr, {}).Success);
    // Traffic is booked by the type of the source: 3 * 4096 = 12,288 bytes for the peer, and
    // nothing for the CDN.
    EXPECT_EQ(stats_.P2PDownloadedBytes.load() - p2pBefore, 3 * 4096);
    EXPECT_EQ(stats_.CdnDownloadedBytes.load(), cdnBefore);
}

TEST_F(CoordinatorTest, AChunkThatCannotBeCachedStaysAvailableInMemory) {
    const auto chunks = MakeChunks(2);
    auto source = std::make_shared<FakeSource>("CDN", SourceType::Cdn, ServeFrom(chunks));
    auto coordinator = Make();
    coordinator->AddSource(source);
    // Writes fail with a full disk only where the path contains the second chunk's hash. Matching
    // anywhere in the path also catches a temporary file named after the chunk, and the value 0
    // lets other operations pass.
    Platform::ScopedFileFault fault(
        [&](Platform::FileOperation operation, const std::filesystem::path& path) {
            return operation == Platform::FileOperation::Write &&
                           path.string().find(chunks[1].Hash) != std::string::npos
                       ? ENOSPC
                       : 0;
        });
    WarningRecorder warnings;

    const auto result = coordinator->DownloadChunks(HashesOf(chunks), nullptr, {});

    EXPECT_TRUE(result.Success);
    EXPECT_EQ(warnings.Containing("Failed to cache chunk " + chunks[1].Hash.substr(0, 8)).size(), 1u);
    EXPECT_EQ(coordinator->ReadFromDiskCache(chunks[1].Hash), std::nullopt);
    EXPECT_EQ(coordinator->FindInMemory(chunks[1].Hash), Bytes(chunks[1].Content));
    // Memory is the fallback: a chunk that reached the disk is not held there a second time.
    EXPECT_EQ(coordinator->FindInMemory(chunks[0].Hash), std::nullopt);
    EXPECT_EQ(ReadCached(chunks[0].Hash), chunks[0].Content);

    // Without a disk cache every verified chunk stays in memory.
    ChunkDownloadCoordinator memoryOnly(4, 4096, std::nullopt, stats_, clock_);
    // Built directly, because Make would turn nullopt into the fixture's cache folder.
    memoryOnly.AddSource(source);
    EXPECT_TRUE(memoryOnly.DownloadChunks(HashesOf(chunks), nullptr, {}).Success);
    EXPECT_EQ(memoryOnly.FindInMemory(chunks[0].Hash), Bytes(chunks[0].Content));
}

TEST_F(CoordinatorTest, CancellationEndsTheRunWithTheCancellation) {
    const auto chunks = MakeChunks(3);
    std::stop_source stop;
    auto source = std::make_shared<FakeSource>("CDN", SourceType::Cdn, [&](const std::string&, int) {
        // The stop arrives during a download that then fails. The run has to end with
        // CancelledError and not with a result that merely lacks success.
        stop.request_stop();
        return std::vector<std::uint8_t>();
    });
    auto coordinator = Make();
    coordinator->AddSource(source);
    EXPECT_THROW(coordinator->DownloadChunks(HashesOf(chunks), nullptr, stop.get_token()), CancelledError);
}

// A source's own time-out is one failed attempt, not the end of the run: the chunk is tried again.
TEST_F(CoordinatorTest, ASourceTimeoutIsAFailureLikeAnyOther) {
    const auto chunks = MakeChunks(3);
    const auto serve = ServeFrom(chunks);
    auto source =
        std::make_shared<FakeSource>("CDN", SourceType::Cdn, [&](const std::string& hash, int call) {
            // The same exception type as a real cancellation, but the run's own token is not
            // stopped. The coordinator must not take the type alone as the end of the run, so each
            // chunk gets its second call.
            if (call == 1) {
                throw CancelledError("The request timed out.");
            }
            return serve(hash, call);
        });
    auto coordinator = Make();
    coordinator->AddSource(source);
    EXPECT_TRUE(coordinator->DownloadChunks(HashesOf(chunks), nullptr, {}).Success);
    for (const auto& chunk : chunks) {
        EXPECT_EQ(source->Calls(chunk.Hash), 2);
    }
}

TEST_F(CoordinatorTest, ChecksCdnSourcesAndLeavesThePeerSourceToTheBackground) {
    auto coordinator = Make();
    coordinator->AddSource(std::make_shared<FakeSource>("Up", SourceType::Cdn, ServeNothing(), true));
    coordinator->AddSource(std::make_shared<FakeSource>("Down", SourceType::Cdn, ServeNothing(), false));
    coordinator->AddSource(std::make_shared<FakeSource>("P2P", SourceType::P2P, ServeNothing(), true));
    LogLines log;
    coordinator->InitializeSources({});
    EXPECT_EQ(log.Containing("Initializing 3 chunk sources...").size(), 1u);
    EXPECT_EQ(log.Containing("Source Down: available=False, latency=10ms").size(), 1u);
    // The peer is part of the total of three but not of the available count, since its check runs
    // in the background. Of the two CDN sources only Up answers true, which gives 1/3.
    EXPECT_EQ(log.Containing("Available sources: 1/3 (P2P initializing in background)").size(), 1u);
    // Disposal waits for the peer's background check, so its line is certain to be in the log
    // afterwards.
    coordinator->Dispose();
    EXPECT_EQ(log.Containing("P2P source ready: available=True").size(), 1u);
}

// Source checks run on threads of their own: a check that fails must not end the process, and
// a peer check that waits must not hold up disposal.
TEST_F(CoordinatorTest, SourceChecksThatFailOrWaitNeitherCrashNorHoldUpDisposal) {
    auto failingCdn = std::make_shared<FakeSource>("CDN", SourceType::Cdn, ServeNothing());
    // The return type has to be written out: a lambda that only throws would be deduced as void
    // and would not convert to a function returning bool.
    failingCdn->OnCheck = [](std::stop_token) -> bool { throw InvalidDataError("probe broke"); };
    auto failingPeer = std::make_shared<FakeSource>("P2P", SourceType::P2P, ServeNothing());
    failingPeer->OnCheck = [](std::stop_token) -> bool { throw CancelledError(); };
    {
        // The inner scope destroys the coordinator here, while the test still runs, so an
        // exception escaping from the peer's check thread would end the process and show up.
        auto coordinator = Make();
        coordinator->AddSource(failingPeer);
        coordinator->AddSource(failingCdn);
        // A CDN check that fails is passed on to the caller of InitializeSources, while the peer's
        // failure stays in the background.
        EXPECT_THROW(coordinator->InitializeSources({}), InvalidDataError);
    }

    std::atomic<bool> stoppedByDisposal{false};
    auto waitingPeer = std::make_shared<FakeSource>("P2P", SourceType::P2P, ServeNothing());
    waitingPeer->OnCheck = [&](std::stop_token token) {
        // True only when the token ended the wait. If disposal merely waited out the 20 s bound,
        // this would stay false.
        stoppedByDisposal = BlockUntilStopped(token);
        return false;
    };
    auto coordinator = Make();
    coordinator->AddSource(waitingPeer);
    coordinator->InitializeSources({});
    coordinator->Dispose();
    EXPECT_TRUE(stoppedByDisposal);
}

// The coordinator's owner may go while a run is under way on another thread: the run is
// cancelled and its workers are done with the coordinator before it is gone.
TEST_F(CoordinatorTest, DestroyingTheCoordinatorWaitsForTheRunningDownload) {
    const auto chunks = MakeChunks(1);
    std::atomic<bool> downloading{false};
    std::atomic<bool> downloadReturned{false};
    auto source = std::make_shared<FakeSource>("CDN", SourceType::Cdn, ServeNothing());
    source->OnDownload = [&](std::stop_token token) {
        downloading = true;
        downloading.notify_all();
        BlockUntilStopped(token);
        // Set after the blocking wait, so it is true only once the source has finished with the
        // download.
        downloadReturned = true;
    };
    auto coordinator = Make();
    coordinator->AddSource(source);
    // The runner uses a plain pointer because reset below changes the unique_ptr itself, and
    // reading that from another thread at the same time would be a data race.
    ChunkDownloadCoordinator* running = coordinator.get();
    std::thread runner(
        [&] { EXPECT_THROW(running->DownloadChunks(HashesOf(chunks), nullptr, {}), CancelledError); });
    // Returns once the flag is no longer false, or at once if it already is true. Without it the
    // coordinator could be destroyed before the runner has called it.
    downloading.wait(false);

    coordinator.reset();

    // Checked before the join, because afterwards it would be true in any case. Here it shows that
    // the destructor itself waited for the download.
    EXPECT_TRUE(downloadReturned);
    runner.join();
}

// A chunk that the worker holding it has just cached is not counted a second time by another
// worker that finds the file, even when the hash sits in both queues.
TEST_F(CoordinatorTest, AChunkJustCachedByItsWorkerIsCountedOnce) {
    const auto chunks = MakeChunks(1);
    const TestChunk& chunk = chunks[0];
    auto coordinator = Make();
    std::mutex mutex;
    std::condition_variable seenFromCache;
    std::vector<ChunkDownloadedEvent> events;
    // Connected before the run so that no event is missed. Events come from worker threads, hence
    // the lock, and the notification ends the wait in the CDN's answer early if a second worker
    // reports the chunk.
    coordinator->ChunkDownloaded.Connect([&](const ChunkDownloadedEvent& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
        seenFromCache.notify_all();
    });
    // The peer source stays down, so its queue's copy of the hash goes to an idle CDN worker
    // while the first one holds the chunk with its file already in place.
    auto peer = std::make_shared<FakeSource>("P2P", SourceType::P2P, ServeNothing(), false);
    auto cdn = std::make_shared<FakeSource>("CDN", SourceType::Cdn, [&](const std::string&, int) {
        // Puts the finished file in place while this worker still holds the chunk, which is the
        // moment when another worker could find it and count it too.
        Cache(chunk, chunk.Content);
        std::unique_lock lock(mutex);
        // In a correct run no event comes and this lasts the full 2 s of real time. Waiting
        // releases the mutex, so a wrong event could be recorded meanwhile and the size check
        // below would then fail.
        seenFromCache.wait_for(lock, 2s, [&] { return !events.empty(); });
        return Bytes(chunk.Content);
    });
    coordinator->AddSource(peer);
    coordinator->AddSource(cdn);

    const auto result = coordinator->DownloadChunks({chunk.Hash}, nullptr, {});

    EXPECT_TRUE(result.Success);
    // One chunk's worth of bytes; counting it twice would give 8192.
    EXPECT_EQ(result.DownloadedBytes, 4096);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Source, "CDN");
}

// Idle workers wait for work, not for time: on a clock that never moves, the three workers
// with nothing to do leave as soon as the fourth has done the last chunk.
TEST_F(CoordinatorTest, IdleWorkersLeaveWhenTheLastChunkIsDoneWithoutTimePassing) {
    const auto chunks = MakeChunks(1);
    ManualClock frozen;
    auto source = std::make_shared<FakeSource>("CDN", SourceType::Cdn, ServeFrom(chunks));
    source->OnDownload = [&](std::stop_token token) {
        // Keeps the last chunk open until the other three workers wait on the clock, so that
        // finishing it is what must wake them. The check of the token lets Dispose end the loop
        // when they never get there.
        while (frozen.Waiters() < 3 && !token.stop_requested()) {
            std::this_thread::yield();
        }
    };
    // Built directly, since Make would use the fixture's stepping clock, on which an idle wait
    // could simply run out.
    ChunkDownloadCoordinator coordinator(4, 4096, folder_.Path() / "cache", stats_, frozen);
    coordinator.AddSource(source);

    auto run = std::async(std::launch::async,
                          [&] { return coordinator.DownloadChunks(HashesOf(chunks), nullptr, {}); });
    // A generous real bound keeps a broken build from hanging: it stops the run instead.
    const bool finished = run.wait_for(20s) == std::future_status::ready;
    // The stop has to come before the assertion. A failed ASSERT returns from the test, and the
    // future of std::async then blocks in its destructor until the run ends.
    if (!finished) {
        coordinator.Dispose();
    }
    ASSERT_TRUE(finished);
    EXPECT_TRUE(run.get().Success);
    EXPECT_EQ(source->TotalCalls(), 1);
}

TEST(ChunkWorkerShareTest, SharesWorkersBySpeed) {
    struct Case {
        int Budget;
        std::vector<std::int64_t> Speeds;
        std::vector<int> Shares;
    };
    // Each source but the last gets its rounded share, at least one, and the last takes the rest,
    // also at least one. With a budget of 4 and no known speeds, 4 / 3 = 1.33 gives 1, 1 and then
    // 2. With 2 and speeds 100, 1, 1 the first share is 1.96, rounded to 2, and the others still
    // get one each, so the sum of 4 exceeds the budget.
    const Case cases[] = {
        {4, {0}, {4}},
        {4, {1'000'000, 3'000'000}, {1, 3}},
        {2, {5, 5}, {1, 1}},
        {4, {0, 0, 0}, {1, 1, 2}},
        {2, {100, 1, 1}, {2, 1, 1}},
        {5, {1, 1}, {2, 3}},  // 2.5 rounds to even
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChunkDownloadCoordinator::ShareWorkers(c.Budget, c.Speeds), c.Shares);
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
