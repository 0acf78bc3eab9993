/*
 * Checks how objects are fetched, verified, placed and deleted, with a scripted download service
 * in place of the network and a manual clock in place of real waiting. A test builds a Bed,
 * scripts an answer for each full URL, calls ObjectDownloads, and then looks at the returned
 * bytes, the recorded requests, the last error and the files under the bed's temporary folder.
 * Answers must be in place before the fetch, since a URL without one raises std::out_of_range. The
 * path guard and the transfer gates are tested directly, without a Bed.
 */
#include "QuendaLauncher/Services/Update/Sources/ObjectDownloads.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "fixtures/SourcePayloadEncoder.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Beds list A before B by default, so A's answer is the one met first. Scripted URLs are a base, a
// slash and the source path.
const std::string A = "https://a.example/_game";
const std::string B = "https://b.example/_game";

// Answers each URL from a script: bytes, or a failure to raise. A body is handed on in pieces of
// PieceBytes; one of BreakAfter's URLs stops with a network failure after that many bytes.
class ScriptedDownloads final : public IDownloadService {
public:
    // An answer is run anew for each request, so it can count its calls and change its behaviour
    // between them.
    std::map<std::string, std::function<Bytes()>> Answers;
    // Honoured only by DownloadBytesAsTheyArrive; the other transfers ignore it.
    std::map<std::string, std::size_t> BreakAfter;
    // Small enough that even short test bodies arrive in several pieces: 27 bytes make nine. It
    // must not be 0, or the loop that hands out pieces would never advance.
    std::size_t PieceBytes = 3;
    // Byte downloads are recorded as the bare URL, files as "stream <url>" and segmented attempts
    // as "segments <count> <url>", so one list shows both the order and the kind of transfers.
    std::vector<std::string> Requests;
    std::mutex Mutex;

    std::string DownloadText(const std::string&, std::stop_token) override { return {}; }
    Bytes DownloadBytes(const std::string& url, IProgress<DownloadProgress>*, std::stop_token) override {
        std::function<Bytes()> answer;
        {
            std::lock_guard lock(Mutex);
            Requests.push_back(url);
            // Copied under the lock but run after it is released, so an answer that throws or
            // takes long does not block other requests.
            answer = Answers.at(url);
        }
        return answer();
    }
    Bytes DownloadBytesAsTheyArrive(const std::string& url, IProgress<DownloadProgress>* progress,
                                    const BodyPieceSink& pieces, std::stop_token token) override {
        // The whole answer is produced first, so a scripted failure is raised before a single
        // piece is handed on. This call also records the request.
        const Bytes body = DownloadBytes(url, progress, std::move(token));
        const auto cut = BreakAfter.find(url);
        // With a cut at 10 and a body of 27 bytes, pieces start at 0, 3, 6 and 9, the last only
        // one byte long, and then the failure is raised.
        const std::size_t end = cut != BreakAfter.end() ? std::min(cut->second, body.size()) : body.size();
        for (std::size_t at = 0; at < end; at += PieceBytes) {
            pieces(static_cast<std::int64_t>(at),
                   std::span<const std::uint8_t>(body).subspan(at, std::min(PieceBytes, end - at)));
        }
        // The entry alone decides: the failure is raised even if the cut lies at or past the end
        // of the body.
        if (cut != BreakAfter.end()) {
            throw IoError("connection reset");
        }
        return body;
    }
    void DownloadFile(const std::string& url, const fs::path& destination, IProgress<DownloadProgress>*,
                      std::stop_token, bool) override {
        Requests.push_back("stream " + url);
        const Bytes bytes = Answers.at(url)();
        std::ofstream(destination, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    bool TryDownloadFileInParallel(const std::string& url, const fs::path&, std::int64_t, int segments,
                                   IProgress<DownloadProgress>*, std::stop_token) override {
        // Records the attempt and declines it without touching the destination, so the caller has
        // to fall back to a stream.
        Requests.push_back("segments " + std::to_string(segments) + " " + url);
        return false;
    }
    std::string DownloadStringCached(const std::string&, const fs::path&, std::stop_token) override {
        return {};
    }
};

std::function<Bytes()> Returns(std::string text) {
    return [text] { return Bytes(text.begin(), text.end()); };
}
// The arguments are copied into the closure, so the same failure can be raised on each call. The
// return type is spelled out because a body that only throws would deduce void, which does not
// convert to a function returning Bytes.
template <typename Error, typename... Args>
std::function<Bytes()> Throws(Args... args) {
    return [=]() -> Bytes { throw Error(args...); };
}

// Wires the fetcher to the script, the clock and a folder of its own. The callbacks given to
// objects capture this, so root and lastError are declared before it and a bed must not be copied
// or moved.
struct Bed {
    ManualClock clock;
    UpdateSources sources{UpdateSourceSettings{.PrimaryOrigin = "https://site.example",
                                               .MirrorOrigin = "https://mirror.example",
                                               .AllowPlainHttp = [] { return false; }},
                          clock};
    std::shared_ptr<ScriptedDownloads> http = std::make_shared<ScriptedDownloads>();
    fs::path root;
    std::optional<std::string> lastError;
    ObjectDownloads objects;

    // The folder name comes from the random seed and the test's name, so beds made within one test
    // share a folder and each new one empties it. Files that an earlier bed left there are gone by
    // then.
    explicit Bed(std::vector<std::string> bases = {A, B}, ObjectDownloadsOptions options = {})
        : root(fs::temp_directory_path() /
               ("objects-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name())),
          objects(
              sources, http, clock, {}, [this] { return root; }, WithLastError(std::move(options))) {
        fs::remove_all(root);
        fs::create_directories(root);
        sources.Initialize(std::move(bases));
    }
    ~Bed() { fs::remove_all(root); }

    ObjectDownloadsOptions WithLastError(ObjectDownloadsOptions options) {
        // Replaces a SetLastError the test may have passed in. The call can also carry no text,
        // which clears the stored error.
        options.SetLastError = [this](std::optional<std::string> text) { lastError = std::move(text); };
        return options;
    }

    // Size and hash are derived from the wanted content, so a test makes an answer valid or
    // invalid merely by scripting the same text or another. DisplayName is the name that messages
    // show, not the source path.
    static ObjectRequest Request(const std::string& content) {
        return ObjectRequest{.SourcePath = "ridazar/file/x",
                             .ExpectedSize = static_cast<std::int64_t>(content.size()),
                             .ExpectedHash = Sha256Hex(content),
                             .DisplayName = "data/x.bin"};
    }
};

TEST(ObjectDownloadsTests, ClientFolderGuardKeepsEveryPathInside) {
    const fs::path root = "/srv/Game";
    EXPECT_NO_THROW(EnsureInsideClientDirectory(root, "/srv/Game"));
    EXPECT_NO_THROW(EnsureInsideClientDirectory(root, "/srv/Game/"));
    EXPECT_NO_THROW(EnsureInsideClientDirectory(root, "/srv/Game/a/b.txt"));
    // "/srv/Game2/a.txt" begins with the text of the root but is a sibling folder, and
    // "/srv/Game/../other.txt" resolves to "/srv/other.txt". Comparing strings by prefix would let
    // both through.
    for (const char* outside : {"/srv/Game2/a.txt", "/srv/Game/../other.txt", "/srv", "/etc/passwd"}) {
        EXPECT_THROW(EnsureInsideClientDirectory(root, outside), InvalidOperationError) << outside;
    }
    // Dots written as %2e are refused like plain ones, so a path cannot climb out once it is
    // decoded.
    for (const char* unsafe : {"../x", "a/../../b", "..", "/etc/passwd", "a/%2e%2e/b"}) {
        EXPECT_ANY_THROW(ClientPathOf(root, unsafe)) << unsafe;
    }
    // Backslashes in a path count as separators.
    EXPECT_EQ(ClientPathOf(root, "a\\b.txt"), fs::path("/srv/Game/a/b.txt"));
}

TEST(ObjectDownloadsTests, UnsafeSourcePathsAreRefusedBeforeAnyTraffic) {
    Bed bed;
    // "a/../b" is refused although it would stay inside the tree: a parent step is not resolved
    // but rejected. No answers are scripted, and the empty request list shows that no mirror was
    // contacted.
    for (const char* unsafe : {"../x", "a/../b", "..", "http://evil.example/x"}) {
        auto request = Bed::Request("x");
        request.SourcePath = unsafe;
        EXPECT_THROW(bed.objects.DownloadSourceFile(request, nullptr, {}, 0, {}), InvalidDataError) << unsafe;
    }
    EXPECT_TRUE(bed.http->Requests.empty());
}

// Both 404 and 403 mean that a mirror does not have the object. Each is asked once and the fetch
// ends without a pause; a pause would hang the test, as nobody advances the clock.
TEST(ObjectDownloadsTests, MissingOnEveryMirrorIsNotFoundAndLeftInLastError) {
    Bed bed;
    bed.http->Answers[A + "/ridazar/file/x"] = Throws<HttpError>(std::string("Not found"), 404);
    bed.http->Answers[B + "/ridazar/file/x"] = Throws<HttpError>(std::string("Forbidden"), 403);
    EXPECT_THROW(bed.objects.DownloadSourceFile(Bed::Request("content"), nullptr, {}, 0, {}), NotFoundError);
    EXPECT_EQ(bed.lastError, "Update file is not available on any mirror: data/x.bin");
    EXPECT_EQ(bed.http->Requests.size(), 2u);
}

TEST(ObjectDownloadsTests, InvalidPayloadMovesToTheNextMirror) {
    Bed bed;
    bed.http->Answers[A + "/ridazar/file/x"] = Returns("wrong bytes");
    bed.http->Answers[B + "/ridazar/file/x"] = Returns("content");
    const Bytes content = bed.objects.DownloadSourceFile(Bed::Request("content"), nullptr, {}, 0, {});
    EXPECT_EQ(std::string(content.begin(), content.end()), "content");
    // A body that fails its check counts against the mirror's health just as a failed transfer
    // would. The ASSERT guards the dereference on the next line.
    ASSERT_TRUE(bed.sources.Health(A));
    EXPECT_EQ(bed.sources.Health(A)->FailureStreak, 1);

    // When each mirror answers with bad bytes the object does exist, so the failure is about
    // invalid data and not about a missing file.
    Bed allWrong;
    allWrong.http->Answers[A + "/ridazar/file/x"] = Returns("wrong");
    allWrong.http->Answers[B + "/ridazar/file/x"] = Returns("wrong");
    EXPECT_THROW(allWrong.objects.DownloadSourceFile(Bed::Request("content"), nullptr, {}, 0, {}),
                 InvalidDataError);
}

TEST(ObjectDownloadsTests, NetworkFailurePausesAndRetriesUntilTheObjectArrives) {
    Bed bed;
    std::atomic<int> failures = 2;
    auto flaky = [&]() -> Bytes {
        // fetch_sub returns the value before the subtraction: 2 and 1 raise the failure, 0 lets
        // the third request through.
        if (failures.fetch_sub(1) > 0) {
            throw NetworkError("Connection reset.");
        }
        return Bytes{'c', 'o', 'n', 't', 'e', 'n', 't'};
    };
    // A alone would mean not found, but B's network failure leaves open that the object exists, so
    // the fetch retries the round and does not give up.
    bed.http->Answers[A + "/ridazar/file/x"] = Throws<HttpError>(std::string("Not found"), 404);
    bed.http->Answers[B + "/ridazar/file/x"] = flaky;
    std::vector<std::string> statuses;
    // Pauses announced so far: the announcement comes before the wait, so "k announced and one
    // waiter" means the k-th pause is waiting (the fetch may wake and wait again at any time).
    std::atomic<int> announced = 0;
    std::optional<Bytes> result;
    std::jthread fetch([&] {
        result = bed.objects.DownloadSourceFile(Bed::Request("content"), nullptr,
                                                [&](const std::string& text) {
                                                    // Stored before the counter goes up. The test thread
                                                    // reads the list only after join, so it needs no
                                                    // lock.
                                                    statuses.push_back(text);
                                                    ++announced;
                                                },
                                                0, {});
    });
    // Each pause waits on the clock: 10 s, then 15 s.
    int pause = 0;
    for (auto delay : {10s, 15s}) {
        ++pause;
        while (announced.load() != pause || bed.clock.Waiters() == 0) {
            std::this_thread::yield();
        }
        // One millisecond short of the delay must leave the fetch waiting; the last millisecond
        // wakes it. This pins the pauses to exactly 10 s and 15 s.
        bed.clock.Advance(delay - 1ms);
        EXPECT_EQ(bed.clock.Waiters(), 1);
        bed.clock.Advance(1ms);
    }
    fetch.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(std::string(result->begin(), result->end()), "content");
    EXPECT_EQ(statuses, (std::vector<std::string>(2, "Waiting for connection: data/x.bin")));
}

TEST(ObjectDownloadsTests, CancellationEndsAPause) {
    // The refused connection never recovers and the clock never moves, so only the stop request
    // can end this fetch. If it were ignored, the join at the end of the scope would hang.
    Bed bed({A});
    bed.http->Answers[A + "/ridazar/file/x"] = Throws<NetworkError>(std::string("Connection refused."));
    std::stop_source stop;
    std::jthread fetch([&] {
        EXPECT_THROW(
            bed.objects.DownloadSourceFile(Bed::Request("content"), nullptr, {}, 0, stop.get_token()),
            CancelledError);
    });
    while (bed.clock.Waiters() == 0) {
        std::this_thread::yield();
    }
    stop.request_stop();
}

// 134217728 bytes are exactly 128 MiB, the default threshold. At that size eight segments are
// tried, declined by the script, and followed by a stream; one byte less goes to the stream at
// once, which makes three records for two downloads.
TEST(ObjectDownloadsTests, LargeObjectsUseSegmentsFromTheThreshold) {
    Bed bed({A});
    bed.http->Answers[A + "/big"] = Returns("x");
    const fs::path destination = bed.root / "big.tmp";
    bed.objects.DownloadObjectFromSources("big", destination, 134217728, nullptr, {});
    bed.objects.DownloadObjectFromSources("big", destination, 134217727, nullptr, {});
    EXPECT_EQ(bed.http->Requests, (std::vector<std::string>{"segments 8 " + A + "/big",
                                                            "stream " + A + "/big", "stream " + A + "/big"}));
}

TEST(ObjectDownloadsTests, RegularFileReplacesAReadOnlyCopyAndPrefersThePatch) {
    Bed bed({A});
    bed.http->Answers[A + "/ridazar/file/x"] = Returns("whole");
    FileEntry file;
    file.path = std::string("data/x.bin");
    file.size = 5;
    file.hash = Sha256Hex(std::string("whole"));
    file.sourcePath = std::string("ridazar/file/x");
    fs::create_directories(bed.root / "data");
    std::ofstream(bed.root / "data/x.bin") << "old";
    // With the write permission gone, the old copy must still give way to the new file.
    fs::permissions(bed.root / "data/x.bin", fs::perms::owner_read);
    bed.objects.DownloadRegularFileToFinalPath(file, nullptr, {}, {});
    std::ifstream in(bed.root / "data/x.bin");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "whole");

    // The patch hook yields a single byte where the whole file has five, so the final size tells
    // which route filled the file. The empty request list confirms that a patch result makes the
    // full download unnecessary.
    ObjectDownloadsOptions patched;
    patched.TryRegularFileByPatch = [](const FileEntry&, IProgress<DownloadProgress>*, const StatusCallback&,
                                       std::stop_token) { return std::optional<Bytes>(Bytes{'p'}); };
    Bed byPatch({A}, patched);
    byPatch.objects.DownloadRegularFileToFinalPath(file, nullptr, {}, {});
    EXPECT_TRUE(byPatch.http->Requests.empty());
    EXPECT_EQ(fs::file_size(byPatch.root / "data/x.bin"), 1u);

    // The client path comes from the file entry, so it needs the same guard as a source path:
    // nothing may be written beside the client folder.
    file.path = std::string("../escape.bin");
    EXPECT_ANY_THROW(bed.objects.DownloadRegularFileToFinalPath(file, nullptr, {}, {}));
    EXPECT_FALSE(fs::exists(bed.root.parent_path() / "escape.bin"));
}

TEST(ObjectDownloadsTests, ARegularFileWrittenWhileItArrivesIsPutInPlaceOnlyOnceChecked) {
    const std::string text = "the new content of the file";
    const auto packedOf = [](const std::string& content) {
        const Bytes packed = Testing::EncodeApz1(Bytes(content.begin(), content.end()));
        return std::string(packed.begin(), packed.end());
    };
    // Content whose packed object is exactly as long as itself: only the object's header tells
    // the two apart.
    std::mt19937 noise(7);
    // Random bytes do not compress, so their packed form starts out longer than the content. Each
    // zero appended lengthens the content by one but hardly the packed form, until the two sizes
    // meet. The fixed seed gives the same bytes on each run, and the ASSERT catches a loop that
    // steps past equality.
    std::string sameLength;
    for (int i = 0; i < 200; ++i) {
        sameLength.push_back(static_cast<char>(noise()));
    }
    while (packedOf(sameLength).size() > sameLength.size()) {
        sameLength.push_back('\0');
    }
    ASSERT_EQ(packedOf(sameLength).size(), sameLength.size());
    struct Case {
        const char* name;
        std::string content;
        std::string fromA;
        std::size_t breakA;  // 0: A's body arrives whole
        bool placed;         // else the download fails and the old file stays
    };
    // The first mirror spoils the transfer in a different way each time: too short, too long, or
    // the right length with wrong bytes. Pieces already written from it must not end up in the
    // file that the second mirror completes.
    const Case cases[] = {
        {"the body as it is", text, text, 0, true},
        {"a body cut off on the first mirror", text, text, 10, true},
        {"a longer wrong body on the first mirror", text, text + " and more that is wrong", 0, true},
        {"wrong bytes of the right length on the first mirror", text, std::string(text.size(), 'x'), 0, true},
        {"a packed object", text, packedOf(text), 0, true},
        {"a packed object as long as its content", sameLength, packedOf(sameLength), 0, true},
        {"wrong bytes on every mirror", text, "wrong", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& content = c.content;
        Bed bed;
        bed.http->Answers[A + "/ridazar/file/x"] = Returns(c.fromA);
        // The second mirror has the plain content whenever the file is to be placed, so a bad
        // first mirror costs a retry but not the file.
        bed.http->Answers[B + "/ridazar/file/x"] = c.placed ? Returns(content) : Returns("also wrong");
        if (c.breakA > 0) {
            bed.http->BreakAfter[A + "/ridazar/file/x"] = c.breakA;
        }
        FileEntry file;
        file.path = std::string("data/x.bin");
        file.size = static_cast<std::int64_t>(content.size());
        file.hash = Sha256Hex(content);
        file.sourcePath = std::string("ridazar/file/x");
        fs::create_directories(bed.root / "data");
        // The old copy shows whether a failed download left the destination alone.
        std::ofstream(bed.root / "data/x.bin") << "old";

        if (c.placed) {
            bed.objects.DownloadRegularFileToFinalPath(file, nullptr, {}, {});
        } else {
            EXPECT_THROW(bed.objects.DownloadRegularFileToFinalPath(file, nullptr, {}, {}), InvalidDataError);
        }
        std::ifstream in(bed.root / "data/x.bin", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.placed ? content : "old");
        std::vector<std::string> names;
        // The folder must hold the final file and nothing else, so a temporary file left behind by
        // a success or a failure is caught here.
        for (const auto& entry : fs::directory_iterator(bed.root / "data")) {
            names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"x.bin"});
    }
}

// Deleting gone.txt empties c and then b, and both go; a stays because of keep.txt. Once that is
// deleted too, a goes, but the climb stops at the client folder even though it is now empty.
TEST(ObjectDownloadsTests, ManagedDeleteRemovesEmptiedFoldersButNotTheClientFolder) {
    Bed bed({A});
    fs::create_directories(bed.root / "a/b/c");
    std::ofstream(bed.root / "a/keep.txt") << "k";
    std::ofstream(bed.root / "a/b/c/gone.txt") << "g";
    bed.objects.TryDeleteManagedPath("a/b/c/gone.txt");
    EXPECT_FALSE(fs::exists(bed.root / "a/b"));
    EXPECT_TRUE(fs::exists(bed.root / "a/keep.txt"));
    bed.objects.TryDeleteManagedPath("a/keep.txt");
    EXPECT_FALSE(fs::exists(bed.root / "a"));
    EXPECT_TRUE(fs::exists(bed.root));

    std::ofstream(bed.root.parent_path() / "outside.txt") << "o";
    EXPECT_ANY_THROW(bed.objects.TryDeleteManagedPath("../outside.txt"));
    EXPECT_TRUE(fs::exists(bed.root.parent_path() / "outside.txt"));
    // This file lies outside the bed's folder, so the bed's destructor would not remove it.
    fs::remove(bed.root.parent_path() / "outside.txt");
}

}  // namespace
}  // namespace QuendaLauncher

namespace QuendaLauncher {
namespace {

// Slots are counted per source, and the scheme and host compare without regard to case, so the
// first two acquires fill the same gate. The other source has its own slots and gets one at once.
TEST(ObjectDownloadsTests, SourceGateHoldsTransfersPastItsSlotsUntilOneIsFreed) {
    SourceTransferGates gates(2);
    auto first = gates.Acquire("https://a.example/_game", {});
    auto second = gates.Acquire("HTTPS://A.example/_game", {});
    EXPECT_EQ(gates.InUse("https://a.example/_game"), 2);
    auto other = gates.Acquire("https://b.example/_game", {});

    std::atomic<bool> acquired = false;
    std::jthread third([&] {
        auto slot = gates.Acquire("https://a.example/_game", {});
        acquired = true;
    });
    // The yield only gives the third thread a chance to run. The check after it cannot fail by bad
    // timing, because both slots are still held.
    std::this_thread::yield();
    EXPECT_FALSE(acquired);
    // Must come before the join, since the third thread cannot finish until a slot is free. Its
    // own slot is given back when its lambda ends.
    first.Release();
    third.join();
    EXPECT_TRUE(acquired);

    std::stop_source stop;
    std::jthread cancelled([&] {
        // Takes the slot that the third thread gave back, so with second still held the gate is
        // full and the next acquire can end only through the stop token.
        auto filler = gates.Acquire("https://a.example/_game", {});
        EXPECT_THROW(gates.Acquire("https://a.example/_game", stop.get_token()), CancelledError);
    });
    while (gates.InUse("https://a.example/_game") < 2) {
        std::this_thread::yield();
    }
    stop.request_stop();
}

}  // namespace
}  // namespace QuendaLauncher

namespace QuendaLauncher {
namespace {

// Creates the parent folders first, because opening an ofstream does not.
void Put(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

TEST(ObjectDownloadsTests, PrefetchedObjectsAreUsedOnceAndOnlyWhenValid) {
    Bed bed({A});
    bed.http->Answers[A + "/ridazar/file/x"] = Returns("content");
    const fs::path prefetched = bed.root / ".next/ridazar/file/x";
    // A leading slash is dropped, so both spellings of a source path lead to the same prefetched
    // file.
    EXPECT_EQ(bed.objects.GetPrefetchObjectPath("/ridazar/file/x"), prefetched);
    EXPECT_ANY_THROW(bed.objects.GetPrefetchObjectPath("../x"));

    Put(prefetched, "content");
    EXPECT_TRUE(bed.objects.IsPrefetchedObjectPresent("ridazar/file/x", 7));
    EXPECT_FALSE(bed.objects.IsPrefetchedObjectPresent("ridazar/file/x", 6));
    // An unsafe path makes this query answer false, whereas GetPrefetchObjectPath throws for it.
    EXPECT_FALSE(bed.objects.IsPrefetchedObjectPresent("../x", -1));
    bed.objects.DownloadSourceFile(Bed::Request("content"), nullptr, {}, 0, {});
    // The valid prefetched copy replaces the download and is removed once used, so it cannot serve
    // a second request.
    EXPECT_TRUE(bed.http->Requests.empty());
    EXPECT_FALSE(fs::exists(prefetched));

    // As long as "content", seven bytes, so only the hash shows that it is stale. The fetch must
    // then go to the mirror, with exactly one request.
    Put(prefetched, "stale!!");
    const Bytes content = bed.objects.DownloadSourceFile(Bed::Request("content"), nullptr, {}, 0, {});
    EXPECT_EQ(std::string(content.begin(), content.end()), "content");
    EXPECT_EQ(bed.http->Requests.size(), 1u);
}

TEST(ObjectDownloadsTests, MovingAPrefetchedObjectChecksAPositiveLength) {
    Bed bed({A});
    const fs::path prefetched = bed.root / ".next/bundles/b1";
    const fs::path destination = bed.root / "staging/b1";
    Put(prefetched, "12345");
    // Five bytes against an expected four: the move is refused and the unusable object deleted, so
    // it is not offered again.
    EXPECT_FALSE(bed.objects.TryMovePrefetchedObject("bundles/b1", destination, 4));
    EXPECT_FALSE(fs::exists(prefetched));
    EXPECT_FALSE(fs::exists(destination));

    Put(prefetched, "12345");
    // An expected length of 0 means unknown, so the size is not compared. The second call returns
    // false because the first one moved the source away.
    EXPECT_TRUE(bed.objects.TryMovePrefetchedObject("bundles/b1", destination, 0));
    EXPECT_EQ(fs::file_size(destination), 5u);
    EXPECT_FALSE(bed.objects.TryMovePrefetchedObject("bundles/b1", destination, 0));
}

}  // namespace
}  // namespace QuendaLauncher
