// The payload prefetcher of a container install against a real HTTPS server: every distinct
// payload is fetched once, local archives and the disk cache come before the network, the cache
// survives into the next install and heals a bad entry, faults pause or fail the fetch without a
// wrong byte, and the window lets go of what the writer took.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "Quenda.Data.Pck/PckArchiveService.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadTestBed.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Update/Common/HashService.h"
#include "QuendaLauncher/Services/Update/Containers/PckPayloadPrefetcher.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "tests/QuendaLauncher/Services/Update/TestEngine.h"
#include "tests/fixtures/NginxServer.h"
#include "tests/fixtures/PckFixtures.h"
#include "tests/fixtures/ReleasePublisher.h"
#include "tests/fixtures/SourcePayloadEncoder.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Runs PckPayloadPrefetcher inside a real GameUpdateService whose mirrors are, in most tests,
// paths of one local fault server. A typical test publishes objects through PayloadBed, makes a
// plan of the returned entries, starts a prefetcher and then plays the archive writer by taking
// the payloads. The outcome is read from request counts, Snapshot, progress reports, log lines and
// cache files. Server threads share the objects, the counts and the answer hook with the test, so
// these are touched under the bed's mutex.
Bytes ToBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// A file that cannot be opened reads as an empty string, so a missing cache entry fails a
// comparison with real content instead of throwing.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An engine over mirrors "/one", "/two", ... of one fault server. By default each mirror serves
// the objects put into `objects` (path below the mirror) and 404 otherwise; `answer` overrides it.
struct PayloadBed {
    DownloadTestBed net;
    // The engine's pauses between attempts run on this clock, so a paused fetch stays paused until
    // the test advances it, and Waiters shows that it has got there.
    ManualClock pauses;
    std::shared_ptr<PckPatchService> patches = std::make_shared<PckPatchService>(
        std::make_shared<Quenda::Data::Pck::PckArchiveService>(), IClock::System());
    std::unique_ptr<GameUpdateService> engine;

    std::mutex mutex;
    std::map<std::string, std::string> objects;
    std::map<std::string, int> hits;  // by object path, every mirror
    // An empty result, or no hook at all, falls through to the published objects, so a test can
    // spoil one mirror and leave the other working.
    std::function<std::optional<FaultResponse>(const std::string& mirror, const std::string& path)> answer;

    explicit PayloadBed(int mirrors = 1) {
        net.Server().SetHandler([this](const FaultRequest& request) {
            // The target "/one/ridazar/x" has its second slash at 4, which gives the mirror "one"
            // and the path "ridazar/x". Objects and hits are keyed without the mirror, so every
            // mirror serves the same set.
            const auto slash = request.Target.find('/', 1);
            const std::string mirror = request.Target.substr(1, slash - 1);
            const std::string path = request.Target.substr(slash + 1);
            // The lock is held while the hook runs, so a hook must not call Hits, TotalHits,
            // Publish or SetAnswer: the mutex is not recursive and the server thread would block
            // on itself.
            std::lock_guard lock(mutex);
            // Counted before an answer is chosen, so refused and hanging requests count as well.
            // The test of hanging fetches waits for exactly this.
            ++hits[path];
            if (answer) {
                if (auto response = answer(mirror, path)) {
                    return *response;
                }
            }
            const auto found = objects.find(path);
            return found == objects.end() ? Reply(404) : Reply(200, found->second);
        });
        GameUpdateServiceOptions options;
        options.PrimaryOrigin = "https://site.example";
        options.MirrorOrigin = "https://mirror.example";
        options.GameDirectory = Client();
        engine = std::make_unique<GameUpdateService>(net.Service(), std::make_shared<HashService>(), patches,
                                                     Quenda::Data::Pck::PckContentKeyProvider{}, nullptr,
                                                     pauses, TestPayloadFetchPool(), options);
        std::vector<std::string> sources;
        for (int i = 0; i < mirrors; ++i) {
            // There are only two mirror names, so a bed is made with one or two mirrors; a higher
            // count would list "/two" again.
            sources.push_back(net.Url("/" + std::string(i == 0 ? "one" : "two")));
        }
        // The origins in the options are reserved example names that lead nowhere. These sources
        // are the ones the tests fetch from.
        engine->InitializeUpdateSources(sources);
    }

    // The server's handler uses the members below net: it stops before they go.
    ~PayloadBed() {
        // The engine goes first, so the server is not stopped while the engine could still be
        // sending it requests.
        engine.reset();
        net.Server().Stop();
    }
    // The server's handler holds the address of this bed, so the bed must stay where it was built.
    PayloadBed(const PayloadBed&) = delete;
    PayloadBed& operator=(const PayloadBed&) = delete;

    fs::path Client() const { return net.Folder() / "client"; }

    // Set under the lock: the server's thread reads it.
    void SetAnswer(
        std::function<std::optional<FaultResponse>(const std::string&, const std::string&)> value) {
        std::lock_guard lock(mutex);
        answer = std::move(value);
    }

    // An inner file whose payload object the mirrors serve (plain: the stored bytes are the content).
    PckInnerFileEntry Publish(const std::string& innerPath, const std::string& content) {
        PckInnerFileEntry file;
        file.innerPath = innerPath;
        file.size = static_cast<std::int64_t>(content.size());
        file.hash = Sha256Hex(content);
        // The path is built from the content's hash, as "ridazar/models.pck/", two digits, "/" and
        // the full hash. Two inner files with equal content therefore share one object and one hit
        // count.
        file.sourcePath = "ridazar/models.pck/" + Sha256Hex(content).substr(0, 2) + "/" + Sha256Hex(content);
        std::lock_guard lock(mutex);
        objects[std::string(Json::Text(file.sourcePath))] = content;
        return file;
    }

    // The same with the object stored as given (an "APZ1" container, say).
    PckInnerFileEntry PublishStored(const std::string& innerPath, const std::string& content,
                                    const Bytes& stored) {
        // Size and hash still describe the content, not the stored bytes. Publish takes and
        // releases the mutex itself, so the lock below may only be taken after it returns.
        PckInnerFileEntry file = Publish(innerPath, content);
        std::lock_guard lock(mutex);
        objects[std::string(Json::Text(file.sourcePath))] = std::string(stored.begin(), stored.end());
        return file;
    }

    int Hits(const PckInnerFileEntry& file) {
        std::lock_guard lock(mutex);
        // A path nobody asked for gets a new entry of 0 here, which leaves TotalHits as it was.
        return hits[std::string(Json::Text(file.sourcePath))];
    }
    int TotalHits() {
        std::lock_guard lock(mutex);
        int total = 0;
        for (const auto& [path, count] : hits) {
            total += count;
        }
        return total;
    }

    static PckRepairPlan Plan(std::vector<PckInnerFileEntry> files) {
        PckRepairPlan plan;
        plan.Container.path = std::string("data/models.pck");
        // This has to be a copy, because the next line moves the same list into Upserts. Every
        // file of the container counts as changed.
        plan.Container.files = files;
        plan.Upserts = std::move(files);
        return plan;
    }

    // Every payload through the loaders the archive writer gets, in the order given.
    static std::map<std::string, std::string> Load(PckPayloadPrefetcher& prefetcher, bool reverse = false) {
        auto files = prefetcher.CreateRepairedFiles();
        if (reverse) {
            std::reverse(files.begin(), files.end());
        }
        // Keyed by inner path, so the result compares equal whichever order the payloads were
        // taken in.
        std::map<std::string, std::string> loaded;
        for (const RepairedFileInfo& file : files) {
            const Bytes data = (*file.LoadData)({});
            loaded[file.InnerPath] = std::string(data.begin(), data.end());
        }
        return loaded;
    }
};

TEST(PckPayloadPrefetcherTests, SharedPayloadsAreFetchedOnceCachedAndReleasedAfterTheirLastReader) {
    PayloadBed bed;
    const std::string shared = PatternContent(3000, 1);
    const std::map<std::string, std::string> expected = {
        {"tex\\a.dds", shared},
        {"tex\\b.dds", PatternContent(5000, 2)},
        {"tex\\copy_of_a.dds", shared},
        {"snd\\c.ogg", PatternContent(1, 3)},
    };
    std::vector<PckInnerFileEntry> files;
    for (const auto& [path, content] : expected) {
        files.push_back(bed.Publish(path, content));
    }
    std::vector<PckContainerProgress> reports;
    // Progress can be reported from fetch threads, so the list is guarded both in the sink and
    // when it is read at the end.
    std::mutex reportsMutex;
    ProgressCallback<PckContainerProgress> sink([&](const PckContainerProgress& report) {
        std::lock_guard lock(reportsMutex);
        reports.push_back(report);
    });

    PckPayloadPrefetcher prefetcher(bed.engine->PayloadFetchContext(), PayloadBed::Plan(files), {}, &sink);
    // Four files but three payloads: tex\a.dds and tex\copy_of_a.dds have the same content and so
    // the same hash.
    EXPECT_EQ(prefetcher.UniquePayloads(), 3);
    EXPECT_EQ(prefetcher.Parallelism(), 64);
    prefetcher.Start();
    // In reverse order copy_of_a.dds is read before a.dds, so the shared payload must outlive its
    // first reader.
    EXPECT_EQ(PayloadBed::Load(prefetcher, true), expected);

    // Both files with shared content see the same single hit and the same cache entry. The 0
    // passed for every file does no harm, since the entry's path comes from the container and the
    // hash.
    for (const PckInnerFileEntry& file : files) {
        EXPECT_EQ(bed.Hits(file), 1) << file.InnerPath();
        EXPECT_EQ(ReadAll(bed.engine->PayloadCache().GetFilePath(
                      CreatePckPayloadRequest(PayloadBed::Plan(files).Container, file, 0))),
                  expected.at(std::string(file.InnerPath())));
    }
    const auto counters = prefetcher.Snapshot();
    // NetworkPayloads counts distinct payloads, hence 3, while Completed counts files, hence 4.
    EXPECT_EQ(counters.NetworkPayloads, 3);
    EXPECT_EQ(counters.Completed, 4);
    // Nothing is held once the last reader has been served. A payload kept too long would leave
    // one of these three above zero.
    EXPECT_EQ(counters.MemoryBytes, 0);
    EXPECT_EQ(counters.InWindow, 0);
    EXPECT_EQ(counters.WindowBytes, 0);
    // The 3000 shared bytes are counted once although two files use them, so the sum is 8001.
    EXPECT_EQ(counters.Downloaded, 3000 + 5000 + 1);

    std::lock_guard lock(reportsMutex);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().Phase, PckPhase::DownloadingPayload);
    for (const PckContainerProgress& report : reports) {
        EXPECT_GE(report.Percent, 0);
        EXPECT_LE(report.Percent, PckPayloadPrefetcher::FetchPercentShare);
        EXPECT_LE(report.Done, report.Total);
        // Progress counts files and not payloads, so the total is 4 from the first report on.
        // PayloadReady likewise comes once per file, including both users of the shared payload.
        EXPECT_EQ(report.Total, 4);
    }
    EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                            [](const auto& r) { return r.Phase == PckPhase::PayloadReady; }),
              4);
}

// The bytes count whether or not anything follows the progress: the summary line and the session
// counters take them from here.
TEST(PckPayloadPrefetcherTests, DownloadedBytesCountWithoutAProgressSink) {
    PayloadBed bed;
    const std::vector<PckInnerFileEntry> files = {bed.Publish("tex\\a.dds", PatternContent(3000, 1)),
                                                  bed.Publish("tex\\b.dds", PatternContent(5000, 2))};
    PckPayloadPrefetcher prefetcher(bed.engine->PayloadFetchContext(), PayloadBed::Plan(files), {}, nullptr);
    prefetcher.Start();
    // The loaded contents are dropped. The call is there to wait until both payloads have arrived,
    // so that the count below is final.
    PayloadBed::Load(prefetcher, true);
    EXPECT_EQ(prefetcher.Snapshot().Downloaded, 3000 + 5000);
}

TEST(PckPayloadPrefetcherTests, AnInterruptedInstallLeavesACacheThatServesTheNextOneAndHealsABadEntry) {
    PayloadBed bed;
    const auto good = bed.Publish("a.bin", PatternContent(2000, 4));
    const auto spoiled = bed.Publish("b.bin", PatternContent(2000, 5));
    const auto plan = PayloadBed::Plan({good, spoiled});
    {
        PckPayloadPrefetcher first(bed.engine->PayloadFetchContext(), plan, {}, nullptr);
        first.Start();
        // Taking both payloads makes sure both are fetched and cached before the prefetcher is
        // destroyed. Its destruction must not remove the cache.
        first.GetPayload(0, {});
        first.GetPayload(1, {});
    }  // the write fails: the cache stays
    const fs::path spoiledEntry =
        bed.engine->PayloadCache().GetFilePath(CreatePckPayloadRequest(plan.Container, spoiled, 1));
    ASSERT_TRUE(fs::exists(spoiledEntry));
    // These 15 bytes are well under the declared 2000, so the entry is not refused for its size.
    // Only a check of the content can tell that it is wrong.
    std::ofstream(spoiledEntry, std::ios::binary | std::ios::trunc) << "not the payload";

    const int hitsBefore = bed.TotalHits();
    LogLines log;
    PckPayloadPrefetcher second(bed.engine->PayloadFetchContext(), plan, {}, nullptr);
    second.Start();
    EXPECT_EQ(PayloadBed::Load(second),
              (std::map<std::string, std::string>{{"a.bin", PatternContent(2000, 4)},
                                                  {"b.bin", PatternContent(2000, 5)}}));
    // The refreshed entry still counts as a disk cache hit and not as a network payload, so both
    // counters look as if nothing had been fetched. Only the server's own count on the next lines
    // shows the extra request.
    EXPECT_EQ(second.Snapshot().DiskCacheHits, 2);
    EXPECT_EQ(second.Snapshot().NetworkPayloads, 0);
    EXPECT_EQ(bed.TotalHits(), hitsBefore + 1);  // only the spoiled entry went back to the network
    EXPECT_EQ(log.Count(LogLevel::Warning,
                        "PCK payload cache invalid and will be refreshed: data/models.pck/b.bin ("),
              1);
    // The good bytes were written back over the bad entry, so a later install finds it whole.
    EXPECT_EQ(ReadAll(spoiledEntry), PatternContent(2000, 5));

    bed.engine->DeletePckPayloadCacheDirectory("data/models.pck");
    EXPECT_FALSE(fs::exists(bed.Client() / "data/models.pck.cache"));
}

TEST(PckPayloadPrefetcherTests, InnerFilesFoundInTheInstalledArchiveAreNeverDownloaded) {
    PayloadBed bed;
    const std::string local = PatternContent(4000, 6);
    PckFixtures::FixtureArchive archive;
    archive.Entries.push_back({"tex\\local.dds", ToBytes(local)});
    fs::create_directories(bed.Client() / "data");
    PckFixtures::WriteArchive(bed.Client() / "data/models.pck", archive);
    // The file is offered by the server as well, so zero hits below mean that the installed
    // archive was preferred, not that the download had failed.
    const auto here = bed.Publish("tex\\local.dds", local);
    const auto missing = bed.Publish("tex\\new.dds", PatternContent(100, 7));

    PckPayloadPrefetcher prefetcher(bed.engine->PayloadFetchContext(), PayloadBed::Plan({here, missing}), {},
                                    nullptr);
    prefetcher.Start();
    EXPECT_EQ(PayloadBed::Load(prefetcher).at("tex\\local.dds"), local);
    EXPECT_EQ(bed.Hits(here), 0);
    EXPECT_EQ(bed.Hits(missing), 1);
    EXPECT_EQ(prefetcher.Snapshot().LocalSources, 1);
}

TEST(PckPayloadPrefetcherTests, TheWriterMayAskForARequestTheWindowHasNotReached) {
    PayloadBed bed;
    std::vector<PckInnerFileEntry> files;
    for (int i = 0; i < 5; ++i) {
        files.push_back(bed.Publish("f" + std::to_string(i), PatternContent(100, 10 + i)));
    }
    PckPayloadPrefetcher prefetcher(bed.engine->PayloadFetchContext(), PayloadBed::Plan(files), {}, nullptr);
    // Not started: the window is empty, so only the asked-for payload is fetched.
    const Bytes third = prefetcher.GetPayload(3, {});
    // Index 3 is the file f3, made with seed 10 + 3 = 13.
    EXPECT_EQ(std::string(third.begin(), third.end()), PatternContent(100, 13));
    // A loaded machine may time a request out and ask again: what counts is that no other
    // payload went over the network.
    EXPECT_GE(bed.Hits(files[3]), 1);
    EXPECT_EQ(bed.TotalHits(), bed.Hits(files[3]));
    // Five files have the indexes 0 to 4, so 5 is the first one out of range. It is refused with
    // an exception.
    EXPECT_THROW(prefetcher.GetPayload(5, {}), ArgumentError);
}

TEST(PckPayloadPrefetcherTests, MirrorFaultsPauseOrFailTheFetchAndNeverHandOverAWrongByte) {
    const std::string content = PatternContent(6000, 20);
    struct Case {
        const char* name;
        std::function<std::optional<FaultResponse>(const std::string& mirror)> answer;
        bool pauses;          // the fetch waits once on the clock before the mirrors recover
        bool notOnAnyMirror;  // ends with the not-found failure
    };
    // The status is 200, so nothing but a check of the content can reject this answer.
    const auto garbage = [](const std::string&) {
        return std::optional<FaultResponse>(Reply(200, "garbage"));
    };
    const std::vector<Case> cases = {
        {"404 everywhere", [](const std::string&) { return std::optional<FaultResponse>(Reply(404)); }, false,
         true},
        {"garbage then good", [&](const std::string& m) { return m == "one" ? garbage(m) : std::nullopt; },
         false, false},
        {"404 and 503 pause",
         [](const std::string& m) { return std::optional<FaultResponse>(Reply(m == "one" ? 404 : 503)); },
         true, false},
        {"time-out and garbage pause",
         [&](const std::string& m) {
             FaultResponse stall = Reply(200, content);
             // The first mirror breaks the connection after 10 of the 6000 bytes. Neither that nor
             // wrong content from the other mirror says that the file is missing, so the fetch
             // waits and tries again instead of giving up.
             stall.Behaviour = FaultResponse::Fault::ResetAfterBytes;
             stall.FaultBytes = 10;
             return m == "one" ? std::optional<FaultResponse>(stall) : garbage(m);
         },
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own bed, so a cache entry or a waiting clock from one case cannot
        // carry over into the next.
        PayloadBed bed(2);
        const auto file = bed.Publish("x.bin", content);
        // The server's threads read this flag while the test changes it, so it is atomic. Once it
        // is false, both mirrors serve the published object.
        std::atomic<bool> down = true;
        bed.SetAnswer([&](const std::string& mirror, const std::string&) -> std::optional<FaultResponse> {
            return down ? c.answer(mirror) : std::nullopt;
        });
        std::atomic<int> waitingReports = 0;
        ProgressCallback<PckContainerProgress> sink([&](const PckContainerProgress& report) {
            if (report.Phase == PckPhase::WaitingForConnection) {
                ++waitingReports;
            }
        });
        PckPayloadPrefetcher prefetcher(bed.engine->PayloadFetchContext(), PayloadBed::Plan({file}), {},
                                        &sink);
        // Two mirrors give 96 parallel fetches, where one mirror gives 64.
        EXPECT_EQ(prefetcher.Parallelism(), 96);
        prefetcher.Start();
        const fs::path entry = bed.engine->PayloadCache().GetFilePath(prefetcher.Requests()[0]);
        if (c.notOnAnyMirror) {
            try {
                prefetcher.GetPayload(0, {});
                ADD_FAILURE() << "no failure";
            } catch (const NotFoundError& error) {
                EXPECT_STREQ(error.what(),
                             "Update file is not available on any mirror: data/models.pck/x.bin");
            }
            // A 404 from every mirror is final: the failure goes straight to the caller, with no
            // pause and no cache entry. A single 404 beside a 503, as in the third case, is not
            // enough for that.
            EXPECT_EQ(bed.pauses.Waiters(), 0);
            EXPECT_FALSE(fs::exists(entry));
            continue;
        }
        std::optional<Bytes> got;
        // GetPayload blocks for as long as the fetch is paused, so it runs on a thread of its own
        // while this one moves the clock.
        std::jthread writer([&] { got = prefetcher.GetPayload(0, {}); });
        if (c.pauses) {
            // The clock may only be advanced once the fetch is waiting on it; time that passed
            // before the wait began would not end it.
            while (bed.pauses.Waiters() == 0) {
                std::this_thread::yield();
            }
            EXPECT_FALSE(fs::exists(entry));
            // The mirrors must recover before the clock moves. The other way round, the next
            // attempt could meet the same faults and pause again with nobody left to advance the
            // clock.
            down = false;
            bed.pauses.Advance(std::chrono::seconds(10));
        }
        // Joining first makes it safe to read got here, since the writer thread fills it without a
        // lock.
        writer.join();
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(got->begin(), got->end()), content);
        EXPECT_EQ(ReadAll(entry), content);
        // A report of waiting must appear in the cases that pause and in no other, so trying the
        // second mirror at once is not shown to the user as a lost connection.
        EXPECT_EQ(waitingReports > 0, c.pauses);
    }
}

TEST(PckPayloadPrefetcherTests, DisposeCancelsFetchesThatHang) {
    PayloadBed bed;
    const auto file = bed.Publish("hang.bin", PatternContent(500, 30));
    bed.SetAnswer([](const std::string&, const std::string&) -> std::optional<FaultResponse> {
        FaultResponse hang;
        // The request is accepted but never answered, so the fetch can end only by being
        // cancelled.
        hang.Behaviour = FaultResponse::Fault::StallBeforeHeaders;
        return hang;
    });
    auto prefetcher = std::make_unique<PckPayloadPrefetcher>(
        bed.engine->PayloadFetchContext(), PayloadBed::Plan({file}), std::stop_token{}, nullptr);
    prefetcher->Start();
    std::stop_source writerStop;
    std::jthread writer(
        [&] { EXPECT_THROW(prefetcher->GetPayload(0, writerStop.get_token()), CancelledError); });
    // The hit is counted when the request reaches the server, so from here on a fetch really is
    // hanging.
    while (bed.TotalHits() == 0) {
        std::this_thread::yield();
    }
    // The writer's own token ends only its wait for the payload. The fetch behind it belongs to
    // the prefetcher and is left for Dispose to stop.
    writerStop.request_stop();
    writer.join();
    prefetcher->Dispose();  // returns once the hanging fetch has seen the stop
    // This call passes a token that can never be stopped, so the exception comes from the disposed
    // state and not from the caller.
    EXPECT_THROW(prefetcher->GetPayload(0, {}), CancelledError);
}

TEST(PckPayloadPrefetcherTests, AnEmptyPlanFetchesNothingAndLogsNoSummary) {
    PayloadBed bed;
    LogLines log;
    std::vector<PckContainerProgress> reports;
    ProgressCallback<PckContainerProgress> sink([&](const PckContainerProgress& r) { reports.push_back(r); });
    {
        // The prefetcher is destroyed before the log is counted, so a summary written on
        // destruction would be caught too.
        PckPayloadPrefetcher prefetcher(bed.engine->PayloadFetchContext(), PayloadBed::Plan({}), {}, &sink);
        prefetcher.Start();
        EXPECT_TRUE(prefetcher.CreateRepairedFiles().empty());
    }
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(log.Count(LogLevel::Info, "PCK payload prefetch summary"), 0);
    // The configuration line is still written for an empty plan; only the summary is left out.
    EXPECT_EQ(log.Count(LogLevel::Info,
                        "PCK payload prefetch configured: files=0, uniquePayloads=0, mirrors=1, "
                        "parallel=64"),
              1);
}

TEST(PckPayloadPrefetcherTests, AnUnusableBundleStartsTheByteCountAfreshAndThePayloadsComeOneByOne) {
    PayloadBed bed;
    std::vector<PckInnerFileEntry> files;
    std::map<std::string, std::string> expected;
    // The contents are 200 to 231 bytes long, so the sum comes to 6896.
    std::int64_t payloadBytes = 0;
    for (int i = 0; i < 32; ++i) {
        const std::string content = PatternContent(200 + static_cast<std::size_t>(i), 40 + i);
        files.push_back(bed.Publish("p" + std::to_string(i), content));
        expected["p" + std::to_string(i)] = content;
        payloadBytes += static_cast<std::int64_t>(content.size());
    }
    const std::string broken = PatternContent(5000, 99);  // not the zip the manifest names
    {
        std::lock_guard lock(bed.mutex);
        bed.objects["ridazar/bundle/ab/broken.zip"] = broken;
    }
    PckRepairPlan plan = PayloadBed::Plan(files);
    // The path and the size of 5000 fit the object on the server but the hash does not, so the
    // bundle is downloaded in full before it turns out to be unusable.
    plan.Container.payloadBundle =
        PckPayloadBundle{std::string("ridazar/bundle/ab/broken.zip"),
                         static_cast<std::int64_t>(broken.size()), std::string(64, 'a'), 32};
    std::vector<PckContainerProgress> reports;
    std::mutex reportsMutex;
    ProgressCallback<PckContainerProgress> sink([&](const PckContainerProgress& report) {
        std::lock_guard lock(reportsMutex);
        reports.push_back(report);
    });

    PckPayloadPrefetcher prefetcher(bed.engine->PayloadFetchContext(), plan, {}, &sink);
    ASSERT_TRUE(prefetcher.UsesBundle());
    prefetcher.Start();
    EXPECT_EQ(PayloadBed::Load(prefetcher), expected);
    const auto counters = prefetcher.Snapshot();
    EXPECT_EQ(counters.Bundled, 0);
    EXPECT_EQ(counters.NetworkPayloads, 32);
    // Had the bundle's 5000 bytes been kept, this would read 11896 instead of 6896.
    EXPECT_EQ(counters.Downloaded, payloadBytes);  // the bundle's bytes no longer count
    std::lock_guard lock(reportsMutex);
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(),
                            [](const auto& r) { return r.Phase == PckPhase::DownloadingBundle; }));
    // The total shown to the user is reset as well, so the last report ends at the payloads' own
    // sum.
    EXPECT_EQ(reports.back().TotalBytes, payloadBytes);
}

TEST(PckPayloadPrefetcherTests, APublishedContainerArrivesWholeFromItsBundleOrPayloadByPayload) {
    if (!NginxServer::Available()) {
        GTEST_SKIP() << "nginx is not installed";
    }
    TempDirectory folder;
    PckFixtures::FixtureArchive archive;
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 40; ++i) {
        const std::string path = fmt::format("obj\\{:02}.bin", i);
        // Sizes run from 700 to 2143 bytes and each file has its own seed, so all 40 payloads are
        // distinct and the counters below can expect exactly 40.
        archive.Entries.push_back({path, PckFixtures::Noise(700 + 37 * i, 100 + i)});
        expected[path] =
            std::string(archive.Entries.back().Content.begin(), archive.Entries.back().Content.end());
    }
    fs::create_directories(folder.Path() / "content/data");
    PckFixtures::WriteArchive(folder.Path() / "content/data/models.pck", archive);
    ReleaseOptions options;
    options.PayloadBundles = true;
    const ChunkManifest manifest =
        ReleasePublisher(folder.Path() / "site/_game").Publish(folder.Path() / "content", options).Manifest;
    NginxServer nginx(folder.Path() / "nginx", OriginTestBed::Shared().Pki(),
                      std::vector<fs::path>{folder.Path() / "site"});
    PckRepairPlan plan;
    ASSERT_EQ(Json::Items(manifest.pckContainers).size(), 1u);
    plan.Container = Json::Items(manifest.pckContainers)[0];
    plan.RequiresFullRebuild = true;
    ASSERT_TRUE(plan.Container.payloadBundle);

    for (const bool bundle : {true, false}) {
        SCOPED_TRACE(bundle ? "bundle" : "payloads");
        // A new bed has an empty cache folder. With a shared one, the second round could be served
        // from disk and would never reach the network.
        PayloadBed bed;
        // Replaces the fault server's mirrors with nginx, which serves the published site below
        // "/_game".
        bed.engine->InitializeUpdateSources(
            {"https://localhost:" + std::to_string(nginx.Port(0)) + "/_game"});
        // The bundle is removed from a copy, so the plan made from the manifest stays as
        // published.
        PckRepairPlan thisPlan = plan;
        if (!bundle) {
            thisPlan.Container.payloadBundle.reset();
        }
        PckPayloadPrefetcher prefetcher(bed.engine->PayloadFetchContext(), thisPlan, {}, nullptr);
        EXPECT_EQ(prefetcher.UsesBundle(), bundle);
        prefetcher.Start();
        EXPECT_EQ(PayloadBed::Load(prefetcher), expected);
        const auto counters = prefetcher.Snapshot();
        // The two routes exclude each other: all 40 payloads come out of the bundle, or all 40 are
        // fetched singly.
        EXPECT_EQ(counters.Bundled, bundle ? 40 : 0);
        EXPECT_EQ(counters.NetworkPayloads, bundle ? 0 : 40);
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing

namespace QuendaLauncher::Testing {
namespace {

// The archive writer gets each payload in the form it stores: the source's zlib stream when it
// is shorter than the content (only the checked stream, not what follows it), else the content,
// which it need not try to compress when the source's stream did not shrink it. The content
// loader still gives the content. Both routes, network and disk cache, hand over the same.
TEST(PckPayloadPrefetcherTests, TheWriterGetsTheCheckedStreamOrTheContentToStore) {
    // Each case its own content, so that each has its own object.
    const auto text = [](char letter) { return std::string(5000, letter) + PatternContent(500, 40); };
    const Bytes noiseBytes = PckFixtures::Noise(3000, 41);
    const std::string noise(noiseBytes.begin(), noiseBytes.end());
    const auto streamOf = [](const Bytes& packed) {
        return Bytes(packed.begin() + Apz1HeaderLength, packed.end());
    };
    const Bytes packed = EncodeApz1(ToBytes(text('p')));
    Bytes followed = EncodeApz1(ToBytes(text('f')));
    // Taken before the three extra bytes are added, so the expected data ends where the stream
    // ends. Those bytes must not reach the archive.
    const Bytes followedStream = streamOf(followed);
    followed.insert(followed.end(), {9, 9, 9});
    // Compress tells the writer whether compressing may pay. Stream says whether Data is a zlib
    // stream, in which case the entry also carries the size of the content. For packed.bin the
    // 3000 noise bytes do not shrink, so the plain content comes with Compress false; plain.txt
    // had no stream to judge by, so it stays true.
    struct Case {
        std::string Path;
        std::string Content;
        Bytes Stored;
        Bytes Data;  // what the writer gets
        bool Compress;
        bool Stream;
    };
    const std::vector<Case> cases = {
        {"packed.txt", text('p'), packed, streamOf(packed), true, true},
        {"followed.txt", text('f'), followed, followedStream, true, true},
        {"packed.bin", noise, EncodeApz1(noiseBytes), noiseBytes, false, false},
        {"plain.txt", text('t'), ToBytes(text('t')), ToBytes(text('t')), true, false},
    };
    PayloadBed bed;
    std::vector<PckInnerFileEntry> files;
    for (const Case& c : cases) {
        files.push_back(bed.PublishStored(c.Path, c.Content, c.Stored));
    }
    for (const bool fromCache : {false, true}) {
        SCOPED_TRACE(fromCache ? "disk cache" : "network");
        if (fromCache) {
            std::lock_guard lock(bed.mutex);
            // Every request would now get a 404, so a payload missing from the cache fails the
            // round instead of being quietly fetched again.
            bed.objects.clear();  // only the cache the first install wrote can serve them
        }
        PckPayloadPrefetcher prefetcher(bed.engine->PayloadFetchContext(), PayloadBed::Plan(files), {},
                                        nullptr);
        prefetcher.Start();
        for (const RepairedFileInfo& loader : prefetcher.CreateRepairedFiles()) {
            // The loaders are made from the plan built out of these same cases, so a match is
            // always found and the result can be used without a check.
            const Case& c = *std::find_if(cases.begin(), cases.end(),
                                          [&](const Case& item) { return item.Path == loader.InnerPath; });
            SCOPED_TRACE(c.Path);
            const auto entry = (*loader.LoadEntryData)({});
            EXPECT_EQ(entry.Data, c.Data);
            EXPECT_EQ(entry.Compress, c.Compress);
            // For a stream this is 5500, the length of the content and not of Data. For plain
            // content it must be unset, or the writer would take the bytes for a stream.
            EXPECT_EQ(entry.InflatedSize,
                      c.Stream ? std::optional<std::uint32_t>(c.Content.size()) : std::nullopt);
        }
        EXPECT_EQ(prefetcher.Snapshot().DiskCacheHits, fromCache ? 4 : 0);
        // A second prefetcher is needed because a payload is let go after its last reader, and the
        // loop above has already read each file once.
        PckPayloadPrefetcher again(bed.engine->PayloadFetchContext(), PayloadBed::Plan(files), {}, nullptr);
        again.Start();
        const auto contents = PayloadBed::Load(again);
        for (const Case& c : cases) {
            EXPECT_EQ(contents.at(c.Path), c.Content);
        }
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
