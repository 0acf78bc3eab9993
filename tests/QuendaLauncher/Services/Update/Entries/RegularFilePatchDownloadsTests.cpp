// Regular files updated by patch through the engine, against releases published with patches and
// served by the real nginx over HTTPS: the installed copy decides the patch, and every patch that
// cannot be used leaves the whole object, so the file always ends exactly as released.

#include "QuendaLauncher/Services/Update/Entries/RegularFilePatchDownloads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Services/Update/Common/HashService.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/NginxServer.h"
#include "fixtures/ReleasePublisher.h"
#include "tests/QuendaLauncher/Services/Http/Downloads/DownloadTestBed.h"
#include "tests/QuendaLauncher/Services/Update/RecordingDownloads.h"
#include "tests/QuendaLauncher/Services/Update/TestEngine.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* BigPath = "data/big.bin";
// 262144 bytes. All three releases keep this size, so size alone cannot tell them apart and the
// hash has to decide.
constexpr std::size_t BigSize = 256 * 1024;

// The old content with one stretch replaced: what a release changes in a packed file.
std::string Changed(std::string content, std::size_t at, unsigned seed) {
    // The replaced stretch is 13107 bytes. Starting at 65536 for V2 and 131072 for V3, the two
    // stretches do not overlap, so V3 differs from V1 in both places and from V2 in one.
    const std::string fresh = PatternContent(BigSize / 20, seed);
    std::copy(fresh.begin(), fresh.end(), content.begin() + static_cast<std::ptrdiff_t>(at));
    return content;
}

// Three releases of one tree, all of the same size: v2 patches from v1, v3 from v1 and v2.
struct Releases {
    // These initializers run in declaration order and each builds on the one before, so the
    // members must not be reordered.
    std::string V1 = PatternContent(BigSize, 1);
    std::string V2 = Changed(V1, BigSize / 4, 2);
    std::string V3 = Changed(V2, BigSize / 2, 3);
    FileEntry Entry2;
    FileEntry Entry3;
};

// Returns a copy of the entry, and throws if the file is absent so that a broken publication does
// not pass as an empty entry.
FileEntry EntryOf(const PublishedRelease& release) {
    for (const FileEntry& file : Json::Items(release.Manifest.files)) {
        if (Json::Text(file.path) == BigPath) {
            return file;
        }
    }
    throw std::runtime_error("the release has no big file");
}

class RegularFilePatchDownloadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!NginxServer::Available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
        server_ = std::make_unique<NginxServer>(folder_ / "nginx", OriginTestBed::Shared().Pki(),
                                                std::vector<fs::path>{folder_ / "site"});
        // The real download service, shared by the engines of a test. Each test wraps it in a
        // recorder to see which objects were asked for.
        http_ = std::shared_ptr<IDownloadService>(bed_.Service());
    }

    // Publishes the three releases into their own tree of the site.
    Releases Publish(const std::string& tree) {
        Releases releases;
        const fs::path content = folder_ / ("content-" + tree);
        // Releases must be published in ascending order, because a later one names earlier
        // versions as its patch bases. The same content folder and options are changed step by
        // step between publications.
        ReleasePublisher publisher(Game(tree));
        ReleaseOptions options;
        WriteText(content / "bin/game.cfg", "quality=high\n");
        WriteText(content / BigPath, releases.V1);
        options.Version = 1;
        options.BuildId = "b1";
        publisher.Publish(content, options);
        WriteText(content / BigPath, releases.V2);
        options.Version = 2;
        options.BuildId = "b2";
        options.PatchFrom = {1};
        releases.Entry2 = EntryOf(publisher.Publish(content, options));
        WriteText(content / BigPath, releases.V3);
        options.Version = 3;
        options.BuildId = "b3";
        // The order matters to the tests: index 0 of the v3 entry's patches starts from v1 and
        // index 1 from v2.
        options.PatchFrom = {1, 2};
        releases.Entry3 = EntryOf(publisher.Publish(content, options));
        return releases;
    }

    fs::path Game(const std::string& tree) const { return folder_ / "site" / tree / "_game"; }

    // An engine whose client folder is its own, fetching from one tree of the site.
    std::unique_ptr<GameUpdateService> Engine(const std::string& tree,
                                              std::shared_ptr<IDownloadService> downloads) {
        const std::string origin = "https://localhost:" + std::to_string(server_->Port(0));
        GameUpdateServiceOptions options;
        options.PrimaryOrigin = origin;
        // The .invalid domain is reserved and does not resolve, so an object removed from the
        // local server has no second source.
        options.MirrorOrigin = "https://mirror.invalid";
        // Named after the tree, so the installed copy of one case is not seen by another.
        options.GameDirectory = folder_ / ("client-" + tree);
        options.VerifyDirectory = folder_ / ("verify-" + tree);
        auto engine =
            std::make_unique<GameUpdateService>(std::move(downloads), std::make_shared<HashService>(),
                                                nullptr, Quenda::Data::Pck::PckContentKeyProvider{}, nullptr,
                                                bed_.Clock, TestPayloadFetchPool(), std::move(options));
        // Must come before the first fetch: it points the engine at this tree's game folder, where
        // the published objects are.
        engine->InitializeUpdateSources({origin + "/" + tree + "/_game"});
        return engine;
    }

    // Declared first so that it is destroyed last; the server keeps its files in it.
    TempDirectory folder_;
    DownloadTestBed bed_;
    std::unique_ptr<NginxServer> server_;
    std::shared_ptr<IDownloadService> http_;
};

// Each row picks an installed copy and may alter the entry or the served files, then tells which
// objects should be requested. Whatever path is taken, the file must end as V3. PatchFetched
// counts requests, not success: a tampered or missing patch is still asked for, and the whole
// object follows.
TEST_F(RegularFilePatchDownloadsTest, EachInstalledCopyEndsAsReleasedByItsPatchOrByTheWholeObject) {
    struct Case {
        const char* Name;
        // The installed copy, none for no file.
        std::function<std::optional<std::string>(const Releases&)> Installed;
        // Changes the entry to fetch (and the served tree) before the update.
        std::function<void(const Releases&, FileEntry&, const fs::path& game)> Arrange;
        // The patch expected to be fetched: the index into the v3 entry's patches, or none.
        std::optional<std::size_t> PatchFetched;
        bool WholeFetched;
        std::string Warning;  // a part of the one Warning line expected, none when empty
    };
    const auto asIs = [](const Releases&, FileEntry&, const fs::path&) {};
    const std::vector<Case> cases = {
        {"v1 copy by the first patch", [](const Releases& r) { return r.V1; }, asIs, 0, false, ""},
        {"v2 copy by the second patch, its base hash in upper case", [](const Releases& r) { return r.V2; },
         [](const Releases&, FileEntry& entry, const fs::path&) {
             // Changes the entry in place; the comparison with the installed file's hash has to
             // ignore case, or this patch would not be found.
             auto& base = entry.patches->at(1).fromHash;
             base = ToUpperInvariant(Json::Text(base));
         },
         1, false, ""},
        {"patch decodes to the size but another hash", [](const Releases& r) { return r.V1; },
         [](const Releases& r, FileEntry& entry, const fs::path&) { entry.patches = r.Entry2.patches; },
         std::nullopt, true,
         "patched file differs from the release: size 262144/262144, hash " + Sha256Hex(Releases().V2) +
             "); downloading the whole file"},
        {"served patch tampered", [](const Releases& r) { return r.V1; },
         [](const Releases&, FileEntry& entry, const fs::path& game) {
             const fs::path patch = game / Json::Text(entry.patches->at(0).path);
             // Keeps the patch's size and replaces its bytes, so a check of the size alone would
             // not notice.
             WriteText(patch, std::string(fs::file_size(patch), 'x'));
         },
         0, true, "Patch for data/big.bin not used ("},
        {"patch on no source", [](const Releases& r) { return r.V1; },
         [](const Releases&, FileEntry& entry, const fs::path& game) {
             fs::remove(game / Json::Text(entry.patches->at(0).path));
         },
         0, true, "Update file is not available on any mirror: data/big.bin (patch)"},
        {"copy of a patch base's size and another hash",
         [](const Releases& r) {
             std::string copy = r.V1;
             // Flips one bit of one byte: the size still equals a patch base's, but the hash does
             // not. No patch is fetched, and no warning is expected, since a copy without a
             // matching base is an ordinary case.
             copy[7] ^= 1;
             return copy;
         },
         asIs, std::nullopt, true, ""},
        {"copy of no patch base's size", [](const Releases& r) { return r.V1.substr(1); }, asIs, std::nullopt,
         true, ""},
        {"no installed copy", [](const Releases&) { return std::nullopt; }, asIs, std::nullopt, true, ""},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.Name);
        // A tree of its own for each case, because some cases delete or overwrite served patches.
        const std::string tree = "t" + std::to_string(index);
        const Releases releases = Publish(tree);
        // A copy, so that the case can change it while releases.Entry3 keeps the original patch
        // paths for the checks below.
        FileEntry entry = releases.Entry3;
        // The cases access patches 0 and 1 directly, so the test stops here if either is absent.
        ASSERT_EQ(Json::Items(entry.patches).size(), 2u);
        c.Arrange(releases, entry, Game(tree));
        auto downloads = std::make_shared<RecordingDownloads>(http_);
        auto engine = Engine(tree, downloads);
        const fs::path target = engine->GameDirectory() / BigPath;
        if (const auto installed = c.Installed(releases)) {
            WriteText(target, *installed);
        }

        // Started after publishing and setup, so that the lines come from the update alone.
        LogRecorder log;
        engine->Objects().DownloadRegularFileToFinalPath(entry, nullptr, {}, {});

        EXPECT_EQ(ReadText(target), releases.V3);
        EXPECT_EQ(downloads->Asked(entry.ObjectPath()), c.WholeFetched);
        // Looks for the original v3 patches. In the case that borrows the v2 entry's patch list,
        // the patch applied is not one of these, hence none is expected. An empty PatchFetched
        // equals no index, so each request must then be absent.
        for (std::size_t patch = 0; patch < releases.Entry3.patches->size(); ++patch) {
            EXPECT_EQ(downloads->Asked(std::string(Json::Text(releases.Entry3.patches->at(patch).path))),
                      c.PatchFetched == patch)
                << "patch " << patch;
        }
        const auto warnings = log.At(LogLevel::Warning);
        const auto patched = log.StartingWith("Regular file patched: data/big.bin from ");
        if (c.Warning.empty()) {
            // Searches all recorded lines, not just warnings: no message about an unused patch may
            // appear at any level.
            EXPECT_EQ(log.Containing("Patch for "), std::vector<std::string>{});
        } else {
            const auto line = std::find_if(warnings.begin(), warnings.end(), [&](const std::string& text) {
                return text.starts_with("Patch for data/big.bin not used (") &&
                       text.find(c.Warning) != std::string::npos;
            });
            EXPECT_NE(line, warnings.end()) << ::testing::PrintToString(warnings);
        }
        // A whole download must not also be reported as patched. In the other branch PatchFetched
        // has a value, as the rows without a whole download name their patch.
        if (c.WholeFetched) {
            EXPECT_TRUE(patched.empty());
        } else {
            // Taken from the changed entry, so the second case expects the first 12 characters of
            // the hash in upper case, as the entry spells it.
            const auto& used = entry.patches->at(*c.PatchFetched);
            ASSERT_EQ(patched.size(), 1u);
            EXPECT_EQ(patched.front(), "Regular file patched: data/big.bin from " +
                                           std::string(Json::Text(used.fromHash).substr(0, 12)) +
                                           ", downloaded " + ByteSizeFormatter::Format(used.size) +
                                           " instead of " + ByteSizeFormatter::Format(BigSize));
        }
    }
}

TEST_F(RegularFilePatchDownloadsTest, ThePatchHoldsItsMemoryShareFromTheOldFileToTheResult) {
    const Releases releases = Publish("t");
    auto downloads = std::make_shared<RecordingDownloads>(http_);
    auto engine = Engine("t", downloads);
    WriteText(engine->GameDirectory() / BigPath, releases.V1);
    const auto& patches = *releases.Entry3.patches;
    // Stays empty if the patch is not requested, so the comparison below also proves that the
    // fetch took place.
    std::optional<std::uint64_t> heldDuringFetch;
    // Runs while the patch is being fetched and reads the budget at that moment, which shows that
    // memory is reserved before the patch arrives and not just while it is applied. The locals are
    // captured by reference and outlive the call.
    downloads->BeforeBytes = [&](const std::string& url) {
        if (url.ends_with(Json::Text(patches.at(0).path))) {
            heldDuringFetch = engine->RegularFilePatches().Budget().BytesInFlight();
        }
    };

    ASSERT_TRUE(engine->RegularFilePatches().TryDownload(releases.Entry3, nullptr, {}, {}));
    // Both patches start from a file of this size, so the larger one is reserved.
    EXPECT_EQ(heldDuringFetch,
              ZstdPatchApplier::MemoryNeeded(BigSize, std::max(patches[0].size, patches[1].size), BigSize));
    // The reservation must be given back on return, or later patches would find less of the budget
    // free.
    EXPECT_EQ(engine->RegularFilePatches().Budget().BytesInFlight(), 0u);
}

TEST_F(RegularFilePatchDownloadsTest, AnInstalledFileTooLargeToHoldIsNotRead) {
    const Releases releases = Publish("t");
    auto downloads = std::make_shared<RecordingDownloads>(http_);
    auto engine = Engine("t", downloads);
    const fs::path target = engine->GameDirectory() / BigPath;
    WriteText(target, "");
    // One byte above the limit. The size in the expected message, 2147483592, is this value, so
    // the limit itself is 2147483591.
    const std::int64_t size = ZstdPatchApplier::MaxPatchedFileBytes + 1;
    fs::resize_file(target, static_cast<std::uintmax_t>(size));  // a hole: costs no disk
    FileEntry entry = releases.Entry3;
    // Makes the first patch match the installed file by size. Otherwise the file would fit no
    // patch base and be passed over without a warning, before the limit came into play.
    entry.patches->at(0).fromSize = size;
    LogRecorder log(LogLevel::Warning);

    // An empty result tells the caller to download the whole object. This method does not fetch
    // it, so no request at all is expected.
    EXPECT_EQ(engine->RegularFilePatches().TryDownload(entry, nullptr, {}, {}), std::nullopt);
    EXPECT_EQ(downloads->Calls(), std::vector<std::string>{});
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_TRUE(log.Lines()[0].starts_with("Patch for data/big.bin not used (")) << log.Lines()[0];
    EXPECT_NE(
        log.Lines()[0].find("Installed file too large to patch: 2147483592 bytes); downloading the whole "
                            "file"),
        std::string::npos)
        << log.Lines()[0];
}

TEST_F(RegularFilePatchDownloadsTest, CancellationIsRaisedAndLeavesTheInstalledCopy) {
    const Releases releases = Publish("t");
    auto downloads = std::make_shared<RecordingDownloads>(http_);
    auto engine = Engine("t", downloads);
    const fs::path target = engine->GameDirectory() / BigPath;
    WriteText(target, releases.V1);
    std::stop_source stop;
    // Requested before the call, so the stop is already pending when the patch attempt begins.
    stop.request_stop();

    // Cancellation must be thrown and not returned as an empty result, which would mean that the
    // patch was unusable and send the caller on to the whole download.
    EXPECT_THROW(engine->RegularFilePatches().TryDownload(releases.Entry3, nullptr, {}, stop.get_token()),
                 CancelledError);
    EXPECT_EQ(ReadText(target), releases.V1);
    EXPECT_EQ(downloads->Calls(), std::vector<std::string>{});
}

}  // namespace
}  // namespace QuendaLauncher::Testing
