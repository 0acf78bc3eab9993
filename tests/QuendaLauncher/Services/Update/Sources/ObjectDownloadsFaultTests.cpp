// Object fetches against a real HTTPS server that misbehaves: every fault ends in its failure
// class, and never in a wrong file in the client folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadTestBed.h"
#include "QuendaLauncher/Services/Update/Sources/ObjectDownloads.h"
#include "QuendaLauncher/Utils/Hashing.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
// The wrong-bytes case asks PatternContent for the same length with another second argument, so
// its body fits the entry's size and only the hash can give it away.
const std::string Content = PatternContent(4096, 7);

// Members are built in this order, and later ones refer to earlier ones: the callbacks of objects
// reach net and lastError through this. Keep objects last, and do not copy or move a bed, as the
// callbacks would still point at the old one.
struct FaultBed {
    DownloadTestBed net;
    std::shared_ptr<DownloadService> http = net.Service();
    // Separate from the download bed's own clock, so a waiter here comes from the sources or the
    // object fetch, not from the transfer beneath them.
    ManualClock pauses;
    UpdateSources sources{UpdateSourceSettings{.PrimaryOrigin = "https://site.example",
                                               .MirrorOrigin = "https://mirror.example",
                                               .AllowPlainHttp = [] { return false; }},
                          pauses};
    std::optional<std::string> lastError;
    ObjectDownloads objects{sources,
                            http,
                            pauses,
                            {},
                            [this] { return net.Folder(); },
                            [this] {
                                ObjectDownloadsOptions options;
                                options.SetLastError = [this](std::optional<std::string> text) {
                                    lastError = text;
                                };
                                return options;
                            }()};

    // Two mirrors on one server, told apart by their first path segment.
    explicit FaultBed(std::function<FaultResponse(const std::string& mirror)> answer) {
        // For a target such as "/one/x/y" the next slash is at 4, so substr(1, 3) gives "one". The
        // rest of the path is ignored, and each mirror answers alike for whatever object is asked
        // of it.
        net.Server().SetHandler([answer](const FaultRequest& request) {
            return answer(request.Target.substr(1, request.Target.find('/', 1) - 1));
        });
        sources.Initialize({net.Url("/one"), net.Url("/two")});
    }

    // No source path is set, so the fetch has to work one out from the entry; the handler accepts
    // whichever it picks.
    FileEntry File() const {
        FileEntry file;
        file.path = std::string("bin/game.dat");
        file.size = static_cast<std::int64_t>(Content.size());
        file.hash = Sha256Hex(Content);
        return file;
    }
    fs::path Target() const { return net.Folder() / "bin/game.dat"; }
};

TEST(ObjectDownloadsFaultTests, EachFaultEndsInItsClassAndNoWrongFile) {
    struct Case {
        const char* name;
        std::function<FaultResponse(const std::string&)> answer;
        bool arrives;
        bool notFound;
    };
    const auto good = [](const std::string&) { return Reply(200, Content); };
    // A 403 counts as missing just like a 404, while a body that fails its check on both mirrors
    // is a different class. One good mirror is enough, whatever the other one answered. The
    // notFound flag is read only when arrives is false.
    const std::vector<Case> cases = {
        {"both 404", [](const std::string&) { return Reply(404); }, false, true},
        {"403 then 404", [](const std::string& m) { return Reply(m == "one" ? 403 : 404); }, false, true},
        {"wrong bytes everywhere", [](const std::string&) { return Reply(200, PatternContent(4096, 8)); },
         false, false},
        {"404 then good", [&](const std::string& m) { return m == "one" ? Reply(404) : good(m); }, true,
         false},
        {"wrong bytes then good",
         [&](const std::string& m) { return m == "one" ? Reply(200, "garbage") : good(m); }, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultBed bed(c.answer);
        if (c.arrives) {
            bed.objects.DownloadRegularFileToFinalPath(bed.File(), nullptr, {}, {});
            std::ifstream in(bed.Target(), std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), Content);
            continue;
        }
        if (c.notFound) {
            EXPECT_THROW(bed.objects.DownloadRegularFileToFinalPath(bed.File(), nullptr, {}, {}),
                         NotFoundError);
            EXPECT_EQ(bed.lastError, "Update file is not available on any mirror: bin/game.dat");
        } else {
            EXPECT_THROW(bed.objects.DownloadRegularFileToFinalPath(bed.File(), nullptr, {}, {}),
                         InvalidDataError);
        }
        // The bed is new for each case, so a file here could only have come from the failed fetch.
        EXPECT_FALSE(fs::exists(bed.Target()));
    }
}

TEST(ObjectDownloadsFaultTests, ResetsAnd503PauseTheFetchUntilTheServerRecovers) {
    // Atomic because the server's handler reads it while the test thread changes it.
    std::atomic<bool> down = true;
    FaultBed bed([&](const std::string& mirror) {
        if (!down) {
            return Reply(200, Content);
        }
        if (mirror == "one") {
            return Reply(503);
        }
        // The reply announces the full 4096 bytes but the connection breaks after 100. With 503 on
        // the other mirror, neither answer says that the object is missing or wrong, so the fetch
        // has to wait and not throw.
        FaultResponse reset = Reply(200, Content);
        reset.Behaviour = FaultResponse::Fault::ResetAfterBytes;
        reset.FaultBytes = 100;
        return reset;
    });
    std::jthread fetch([&] { bed.objects.DownloadRegularFileToFinalPath(bed.File(), nullptr, {}, {}); });
    // A waiter on the clock shows that the fetch has been through its failures and is now pausing.
    while (bed.pauses.Waiters() == 0) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(fs::exists(bed.Target()));
    // The server must recover before the clock moves. The other way round, the woken fetch could
    // fail again and wait for a second pause that nobody advances, and join would hang.
    down = false;
    bed.pauses.Advance(std::chrono::seconds(10));
    fetch.join();
    std::ifstream in(bed.Target(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), Content);
}

}  // namespace
}  // namespace QuendaLauncher::Testing
