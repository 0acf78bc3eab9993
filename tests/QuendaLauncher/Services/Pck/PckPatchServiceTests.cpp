/*
 * Tests archive verification and the helpers around it on small archives built on the spot.
 * VerifyPckFiles compares an archive's index with a list of expected files: presence and size are
 * settled from the index, the rest by digest, either read from the archive or taken from a
 * LocalHashCache. The tests watch this through the returned problems, progress calls, checkpoints
 * and captured log lines. Others cover path and stamp functions, damage classification, write-log
 * digests and throttled save progress, with a ManualClock where elapsed time decides the result.
 */
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Pck/ThrottledPckSaveProgress.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "Quenda.Data.Pck/PckErrors.h"
#include "Quenda.Data.Pck/PckWriter.h"
#include "QuendaLauncher/Services/Pck/GuildIconPaths.h"
#include "QuendaLauncher/Services/Pck/PckLibraryFailures.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "tests/fixtures/LogRecorder.h"
#include "tests/fixtures/PckFixtures.h"
#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using Testing::LogRecorder;
using Testing::TempDirectory;

// The result is text.size() * repeat bytes long, and the sizes in the tests rest on this: 18
// characters times 500 give the 9000 bytes of models/a.ski.
Pck::Bytes Content(std::string_view text, std::size_t repeat) {
    Pck::Bytes bytes;
    for (std::size_t i = 0; i < repeat; ++i) {
        bytes.insert(bytes.end(), text.begin(), text.end());
    }
    return bytes;
}

// Without an explicit size the entry takes the length of content, so a test that wants an entry
// without a size has to reset Size afterwards. Passing 901 for 900 bytes gives an entry whose
// digest is right and whose size is wrong.
FileHashInfo Expect(std::string path, const Pck::Bytes& content,
                    std::optional<std::int64_t> size = std::nullopt) {
    return FileHashInfo{PckFixtures::Sha256Hex(content), std::move(path), "surfaces.pck",
                        size ? size : std::optional<std::int64_t>(content.size())};
}

// surfaces.pck written by the archive library's own writer.
struct Container {
    TempDirectory folder;
    fs::path pck = folder / "surfaces.pck";
    Pck::Bytes a = Content("model vertex bone ", 500);  // compressed
    Pck::Bytes b = Content("skeleton ", 100);
    Pck::Bytes c = PckFixtures::Noise(3000, 7);  // stored as is
    Pck::Bytes icon = Content("icon", 10);
    Pck::Bytes extra = Content("unlisted", 3);
    PckPatchService service{std::make_shared<Pck::PckArchiveService>(), IClock::System()};

    Container() {
        Pck::PckWriter::RewriteNewArchive(pck, {{"models\\a.ski", a},
                                                {"models\\b.ski", b},
                                                {"Textures\\C.dds", c},
                                                {"surfaces\\iconset\\iconlist_guild.dds", icon},
                                                {"extra\\unlisted.txt", extra}});
    }
    // The guild icon is absent from this list, yet checking the container against it yields no
    // problems: the short form reports no extras, and the long form exempts that entry.
    std::vector<FileHashInfo> AllExpected() const {
        return {Expect("models/a.ski", a), Expect("models/b.ski", b), Expect("textures/c.dds", c),
                Expect("extra/unlisted.txt", extra)};
    }
};

TEST(PckPatchService, ListsTheIndexWithSlashPathsInTableOrder) {
    Container container;
    EXPECT_THAT(container.service.ReadPckIndex(container.pck, {}),
                ElementsAre(PckIndexEntry{"models/a.ski", 9000}, PckIndexEntry{"models/b.ski", 900},
                            PckIndexEntry{"Textures/C.dds", 3000},
                            PckIndexEntry{"surfaces/iconset/iconlist_guild.dds", 40},
                            PckIndexEntry{"extra/unlisted.txt", 24}));
}

TEST(PckPatchService, AnIntactContainerMatchesItsList) {
    Container container;
    // Paths written with "\" or a leading "/" and in any case name the same entries.
    std::vector<FileHashInfo> expected = container.AllExpected();
    expected[0].Path = "\\models\\A.SKI";
    expected[2].Path = "/textures/c.dds";
    expected[1].Size.reset();  // no size: settled by the digest alone
    EXPECT_TRUE(
        container.service.VerifyPckFiles(container.pck, "surfaces.pck", expected, nullptr, {}).empty());
}

TEST(PckPatchService, ProblemsComeInTheirOrderWithExtrasOnlyInTheLongForm) {
    Container container;
    // The listed files end in different stages: a.ski fails on its digest, b.ski on its size (901
    // against 900), two are not in the archive, and C.dds passes.
    auto wrongHash = Expect("models/a.ski", container.a);
    wrongHash.Hash = std::string(64, '0');
    const auto wrongSize = Expect("models/b.ski", container.b, 901);
    const auto missing = Expect("models/gone.ski", container.b);
    // The archive holds the .dds atlas but not this .txt. A guild icon file that is listed and
    // absent still counts as missing; the exemption covers extras.
    const auto missingIcon = Expect("surfaces/iconset/iconlist_guild.txt", container.icon);
    const std::vector<FileHashInfo> expected = {wrongHash, wrongSize, Expect("textures/c.dds", container.c),
                                                missing, missingIcon};
    LogRecorder debug(LogLevel::Debug);
    LogRecorder warnings(LogLevel::Warning);
    std::vector<std::pair<int, std::string>> progress;

    const auto problems = container.service.VerifyPckFiles(container.pck, "surfaces.pck", expected, nullptr,
                                                           [&](int done, int total, const std::string& path) {
                                                               EXPECT_EQ(total, 5);
                                                               progress.emplace_back(done, path);
                                                           },
                                                           {}, {});
    // An extra has nothing to be compared with, so its digest is empty and its size unset.
    const FileHashInfo extra{"", "extra/unlisted.txt", "surfaces.pck", std::nullopt};
    // Size mismatches and extras in listing order, then missing files, then digest mismatches.
    EXPECT_THAT(problems, ElementsAre(wrongSize, extra, missing, missingIcon, wrongHash));
    // Missing files are counted first, then the files checked by digest. The size mismatch and the
    // extra produce no call, so the count stops at 4 of 5. Files found in the archive are named in
    // its spelling, hence Textures/C.dds for the listed textures/c.dds.
    EXPECT_THAT(progress, ElementsAre(std::pair(1, std::string("models/gone.ski")),
                                      std::pair(2, std::string("surfaces/iconset/iconlist_guild.txt")),
                                      std::pair(3, std::string("models/a.ski")),
                                      std::pair(4, std::string("Textures/C.dds"))));
    EXPECT_THAT(
        debug.StartingWith("PCK verify plan: "),
        ElementsAre("PCK verify plan: surfaces.pck, exactChecks=2, innerCacheHits=0, innerCacheMismatches=0, "
                    "missing=2, extra=1, sizeMismatch=1"));
    EXPECT_THAT(warnings.StartingWith("PCK missing files in "),
                ElementsAre("PCK missing files in surfaces.pck: 2 total, sample: models/gone.ski, "
                            "surfaces/iconset/iconlist_guild.txt"));
    EXPECT_THAT(debug.StartingWith("PCK verify open: "),
                ElementsAre(testing::MatchesRegex(
                    "PCK verify open: surfaces\\.pck, actualEntries=5, expectedEntries=5, "
                    "cacheEntries=0, open=[0-9]+\\.[0-9]{3}s, list=[0-9]+\\.[0-9]{3}s")));
    // read=11.7 KB is 9000 + 3000 bytes divided by 1024: b.ski is not read, since its size has
    // already settled it. The corrupted count includes the extra.
    EXPECT_THAT(debug.StartingWith("PCK verify done: "),
                ElementsAre(HasSubstr("corrupted=5, exact=2/2, cacheHits=0, read=11.7 KB, total=")));

    // The short form leaves the unlisted file alone.
    EXPECT_THAT(container.service.VerifyPckFiles(container.pck, "surfaces.pck", expected, nullptr, {}),
                ElementsAre(wrongSize, missing, missingIcon, wrongHash));
    // With an empty list every entry but the guild icon is an extra.
    EXPECT_EQ(container.service.VerifyPckFiles(container.pck, "surfaces.pck", {}, nullptr, {}, {}, {}).size(),
              4u);
}

TEST(PckPatchService, ARepeatedExpectedPathIsRefusedBeforeAnythingIsRead) {
    Container container;
    LogRecorder debug(LogLevel::Debug);
    const std::vector<FileHashInfo> expected = {Expect("models/a.ski", container.a),
                                                Expect("\\MODELS\\A.ski", container.a)};
    EXPECT_THROW(container.service.VerifyPckFiles(container.pck, "surfaces.pck", expected, nullptr, {}),
                 ArgumentError);
    // The open line is logged for an opened archive, so its absence shows that the list was
    // rejected first.
    EXPECT_TRUE(debug.StartingWith("PCK verify open").empty());
}

// Returns the last "verify done" line. EXPECT_FALSE is used because gtest's fatal assertions need
// a function returning void; on failure the empty string makes the caller's check fail too.
std::string ReadLine(const LogRecorder& debug) {
    const auto done = debug.StartingWith("PCK verify done: ");
    EXPECT_FALSE(done.empty());
    return done.empty() ? std::string() : done.back();
}

TEST(PckPatchService, TheHashCacheSparesReadingAnUnchangedContainer) {
    Container container;
    LocalHashCache cache;
    const auto expected = container.AllExpected();
    {
        LogRecorder debug(LogLevel::Debug);
        EXPECT_TRUE(
            container.service.VerifyPckFiles(container.pck, "Ridazar\\surfaces.pck", expected, &cache, {})
                .empty());
        // The cache is still empty, so four digests are computed over 9000 + 900 + 3000 + 24 =
        // 12924 bytes, which is 12.6 KB.
        EXPECT_THAT(ReadLine(debug), HasSubstr("exact=4/4, cacheHits=0, read=12.6 KB"));
    }
    EXPECT_EQ(cache.Count(), 4u);
    {
        LogRecorder debug(LogLevel::Debug);
        EXPECT_TRUE(
            container.service.VerifyPckFiles(container.pck, "Ridazar\\surfaces.pck", expected, &cache, {})
                .empty());
        EXPECT_THAT(ReadLine(debug), HasSubstr("exact=0/0, cacheHits=4, read=0 B"));
    }
    // A cached digest that differs from the list reports the file without reading it.
    auto changed = expected;
    // Only the list changes, for models/b.ski. The archive and its cached digest stay the same, so
    // the cached value is enough to report the mismatch.
    changed[1].Hash = std::string(64, 'f');
    {
        LogRecorder debug(LogLevel::Debug);
        EXPECT_THAT(
            container.service.VerifyPckFiles(container.pck, "Ridazar\\surfaces.pck", changed, &cache, {}),
            ElementsAre(changed[1]));
        EXPECT_THAT(ReadLine(debug), HasSubstr("read=0 B"));
    }
    // A new last-write time of the archive forces fresh hashing.
    fs::last_write_time(container.pck, fs::last_write_time(container.pck) + std::chrono::seconds(3));
    {
        LogRecorder debug(LogLevel::Debug);
        // The archive's bytes are unchanged, but its stamp includes the last-write time, so
        // digests cached under the old stamp no longer count.
        container.service.VerifyPckFiles(container.pck, "Ridazar\\surfaces.pck", expected, &cache, {});
        EXPECT_THAT(ReadLine(debug), HasSubstr("exact=4/4, cacheHits=0"));
    }
}

// Writes count small entries (c\0, c\1 …) to pck; returns the list that expects them.
std::vector<FileHashInfo> WriteNumberedEntries(const fs::path& pck, int count) {
    std::vector<std::pair<std::string, Pck::Bytes>> entries;
    std::vector<FileHashInfo> expected;
    for (int i = 0; i < count; ++i) {
        Pck::Bytes content = Content("entry " + std::to_string(i), 1);
        // The digest has to be taken before content is moved into entries below, since a
        // moved-from value is unspecified. The unset size leaves the digest to settle the file.
        expected.push_back(FileHashInfo{PckFixtures::Sha256Hex(content), "c/" + std::to_string(i),
                                        pck.filename().string(), std::nullopt});
        entries.emplace_back("c\\" + std::to_string(i), std::move(content));
    }
    Pck::PckWriter::RewriteNewArchive(pck, std::move(entries));
    return expected;
}

TEST(PckPatchService, CheckpointsSaveTheCacheAtTheThousandthCheck) {
    TempDirectory folder;
    const fs::path pck = folder / "configs.pck";
    // One entry more than the interval, so the run goes on past the checkpoint and shows that the
    // 1001st check adds no call.
    const auto expected = WriteNumberedEntries(pck, 1001);
    PckPatchService service{std::make_shared<Pck::PckArchiveService>(), IClock::System()};
    LocalHashCache cache;
    std::vector<std::size_t> checkpoints;
    const auto problems =
        service.VerifyPckFiles(pck, "configs.pck", expected, &cache, {},
                               [&](LocalHashCache& saved) { checkpoints.push_back(saved.Count()); }, {});
    EXPECT_TRUE(problems.empty());
    // The thousandth digest is in the cache before the checkpoint runs. No call follows for the
    // last file, so a caller cannot rely on checkpoints alone to save the final state.
    EXPECT_THAT(checkpoints, ElementsAre(1000u));
}

TEST(PckPatchService, CheckpointsSaveTheCacheEveryThirtySecondsOfTheServicesClock) {
    TempDirectory folder;
    const fs::path pck = folder / "configs.pck";
    const auto expected = WriteNumberedEntries(pck, 8);
    ManualClock clock;
    PckPatchService service{std::make_shared<Pck::PckArchiveService>(), clock, {}, "unknown"};
    LocalHashCache cache;
    std::vector<std::size_t> checkpoints;
    // Each checked file takes ten seconds of the service's clock.
    const auto problems = service.VerifyPckFiles(
        pck, "configs.pck", expected, &cache, [&](int, int, const std::string&) { clock.Advance(10s); },
        [&](LocalHashCache& saved) { checkpoints.push_back(saved.Count()); }, {});
    EXPECT_TRUE(problems.empty());
    // The calls fall at 30 s and 60 s, after the 3rd and 6th files; the 8th ends at 80 s, only 20
    // s after the last call. Counts of 3 and 6 also mean that a file's progress call precedes the
    // check of elapsed time: the other way round, the first checkpoint would see 4 digests.
    EXPECT_THAT(checkpoints, ElementsAre(3u, 6u));
}

// An archive whose entries all fail to decrypt with the key the launcher has.
struct EncryptedContainer {
    TempDirectory folder;
    fs::path pck = folder / "gfx.pck";
    std::vector<FileHashInfo> expected;

    // failing[i]: entry i is encrypted (and fails to decrypt with the wrong key).
    explicit EncryptedContainer(const std::vector<bool>& failing) {
        PckFixtures::FixtureArchive archive;
        archive.Flags = 0x40000000;
        // The archive is written with sixteen bytes of 7 as its key, while Verify offers sixteen
        // bytes of 9, so entries marked Encrypt fail and the others read normally.
        archive.AesKey = Pck::Bytes(16, 7);
        for (std::size_t i = 0; i < failing.size(); ++i) {
            PckFixtures::FixtureEntry entry;
            entry.GbkPath = "gfx\\" + std::to_string(i) + ".gfx";
            entry.Content = Content("effect " + std::to_string(i), 40);
            entry.Encrypt = failing[i];
            // Digest and size describe the plain content. The sizes are right, so no file is
            // settled early and each is queued for a read.
            expected.push_back(FileHashInfo{PckFixtures::Sha256Hex(entry.Content),
                                            "gfx/" + std::to_string(i) + ".gfx", "gfx.pck",
                                            std::int64_t(entry.Content.size())});
            archive.Entries.push_back(std::move(entry));
        }
        PckFixtures::WriteArchive(pck, archive);
    }
    std::vector<FileHashInfo> Verify() {
        PckPatchService service{std::make_shared<Pck::PckArchiveService>([](const fs::path&) {
                                    return std::optional<Pck::Bytes>(Pck::Bytes(16, 9));
                                }),
                                IClock::System()};
        return service.VerifyPckFiles(pck, "gfx.pck", expected, nullptr, {}, {}, {});
    }
};

TEST(PckPatchService, AContainerThatCannotBeReadAsAWholeFailsOnItsOwn) {
    struct Case {
        std::vector<bool> failing;
        int failedReads;  // 0: no failure of the container, the damaged files are reported
    };
    // The threshold is the number of queued checks, clamped to 3..16, so a container counts as
    // unreadable only while no read has succeeded.
    const std::vector<Case> cases = {
        {{true, true, true}, 3},
        {{true, true, true, true, true}, 5},
        {std::vector<bool>(20, true), 16},
        {{true, true, true, false, false}, 0},       // 3 of 5 fail, then reads succeed
        {{true, true}, 0},                           // fewer than 3 checks: never the container
        {{false, true, true, true, true, true}, 0},  // one good read settles it
    };
    // Three checks give a threshold of 3, five give 5, and twenty are clamped to 16, so that run
    // stops after 16 failures. Two checks still need 3 failures and cannot reach them. In the
    // mixed cases a success decides: it comes after 3 failures where 5 are needed, or before 5
    // failures where 6 are needed.
    for (const Case& c : cases) {
        EncryptedContainer container(c.failing);
        LogRecorder errors(LogLevel::Error);
        if (c.failedReads > 0) {
            try {
                container.Verify();
                ADD_FAILURE() << "no failure for " << c.failing.size();
            } catch (const PckContainerUnreadableError& failure) {
                EXPECT_EQ(failure.ArchivePath(), "gfx.pck");
                EXPECT_EQ(failure.FailedReads(), c.failedReads);
                EXPECT_EQ(failure.AttemptedReads(), c.failedReads);
                EXPECT_THAT(failure.what(),
                            testing::StartsWith("PCK container is not decryptable as a whole: gfx.pck; "
                                                "failedReads="));
                EXPECT_THAT(
                    errors.StartingWith("PCK container unreadable: "),
                    ElementsAre(HasSubstr(fmt::format("failedReads={0}, attemptedReads={0}, threshold={0}, "
                                                      "sample=gfx/0.gfx: ",
                                                      c.failedReads))));
            }
        } else {
            const auto problems = container.Verify();
            // The undecryptable files come back as ordinary problems and the readable ones pass:
            // {true, true, true, false, false} gives 3.
            EXPECT_EQ(problems.size(),
                      static_cast<std::size_t>(std::count(c.failing.begin(), c.failing.end(), true)));
        }
    }
}

TEST(PckPatchService, ACancelledRunEndsWithTheLaunchersCancellation) {
    Container container;
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(container.service.ReadPckIndex(container.pck, stop.get_token()), CancelledError);
    // Stopped while the first file is checked.
    std::stop_source during;
    // The callback stops the run at the first progress call, when three of the four files are
    // still to be checked, so there is work left to break off.
    EXPECT_THROW(container.service.VerifyPckFiles(
                     container.pck, "surfaces.pck", container.AllExpected(), nullptr,
                     [&](int, int, const std::string&) { during.request_stop(); }, {}, during.get_token()),
                 CancelledError);
}

// A failure of the caller's progress sink after a good read is the caller's: it reaches the
// caller and the file it was told about is not reported damaged.
TEST(PckPatchService, AFailingProgressSinkIsNotArchiveDamage) {
    Container container;
    LogRecorder warnings(LogLevel::Warning);
    int calls = 0;
    EXPECT_THROW(
        container.service.VerifyPckFiles(container.pck, "surfaces.pck", container.AllExpected(), nullptr,
                                         [&](int, int, const std::string&) {
                                             // Throwing on the first call puts the failure right
                                             // after a file that was read correctly, where it
                                             // could be mistaken for a read error of that file. A
                                             // second call would mean that the exception had been
                                             // swallowed.
                                             if (++calls == 1) {
                                                 throw IoError("progress window closed");
                                             }
                                         },
                                         {}, {}),
        IoError);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(warnings.StartingWith("PCK damaged files in ").empty());
}

TEST(PckPatchService, ReadOnlyArchiveVariantIsRefused) {
    TempDirectory folder;
    const fs::path pck = folder / "big.pck";
    PckFixtures::WriteArchive64(pck, {{"a", PckFixtures::ToBytes("x")}});
    PckPatchService service{std::make_shared<Pck::PckArchiveService>(), IClock::System()};
    try {
        // Even listing the index is refused, because ReadPckIndex opens the archive for change.
        // The removal of journal temporaries tested further down depends on the same opening.
        service.ReadPckIndex(pck, {});
        ADD_FAILURE();
    } catch (const std::exception& failure) {
        EXPECT_EQ(std::string(failure.what()), "PCK format 0x20003 (64-bit offsets) is read-only: '" +
                                                   pck.string() + "' cannot be modified.");
    }
}

TEST(PckPatchService, NamesKeysAndStamps) {
    EXPECT_EQ(PckNames::NormalizeInnerPath("\\\\models\\a.ski"), "models/a.ski");
    // Both parts are lower-cased and written with slashes, and the inner path loses its leading
    // slash, so different spellings of one file share one cache key.
    EXPECT_EQ(PckVerifier::HashCacheKey("Ridazar\\Surfaces.PCK", "/Iconset\\A.DDS"),
              "pck:ridazar/surfaces.pck|iconset/a.dds");
    EXPECT_EQ(PckNames::GetLogicalArchiveName("/g/surfaces.pck.old"), "surfaces.pck");
    EXPECT_EQ(PckNames::GetLogicalArchiveName("/g/surfaces.PCK.NEW"), "surfaces.PCK");
    // The companion path keeps the .new suffix, so a staged main file pairs with a staged .pkx;
    // both suffixes come out in lower case.
    EXPECT_EQ(Pck::PckPathUtils::GetPkxPath("/g/a.PCK.NEW"), fs::path("/g/a.pkx.new"));

    TempDirectory folder;
    const fs::path pck = folder / "a.pck";
    Testing::WriteText(pck, "");
    // Both files get this fixed time, which makes the expected stamps constants. The conversion is
    // needed because the file clock's epoch need not be the Unix epoch.
    const auto time = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(0)));
    fs::last_write_time(pck, time);
    // An empty file written at the Unix epoch: ((0 ^ C) * P) ^ ticks of 1970-01-01.
    const std::uint64_t plain = (0x44BD2BD473CCF799ULL * 0x100000001B3ULL) ^ 621355968000000000ULL;
    EXPECT_EQ(PckVerifier::ArchiveStamp(pck), plain);
    Testing::WriteText(folder / "a.pkx", "");
    fs::last_write_time(folder / "a.pkx", time);
    // With a .pkx beside it the stamp goes on from the first result: plain times the same factor
    // takes the place of the starting constant C, then the .pkx size 0 and its time are folded in
    // as before. The unsigned 64-bit products wrap without overflow.
    EXPECT_EQ(PckVerifier::ArchiveStamp(pck),
              ((0 ^ (plain * 0x100000001B3ULL)) * 0x100000001B3ULL) ^ 621355968000000000ULL);

    Pck::PckArchiveFileInfo entry{.Size = 10, .StoredSize = 4, .IsCompressed = true};
    const std::uint64_t stamp = PckVerifier::EntryStamp(1, entry);
    entry.IsCompressed = false;
    // The compressed flag is folded in without a multiplication after it, so clearing it flips
    // just the lowest bit.
    EXPECT_EQ(PckVerifier::EntryStamp(1, entry), stamp ^ 1);
}

TEST(PckPatchService, ArchiveDamageIsJudgedByTheInnermostCause) {
    // The same outer type serves true and false cases below, so the verdict can only come from the
    // inner error.
    const auto wrapped = [](std::exception_ptr inner) { return InvalidOperationError("outer", inner); };
    const auto pck = [](Pck::PckErrorKind kind) { return TranslatePckError(Pck::PckError(kind, "inner")); };
    EXPECT_TRUE(PckVerifier::IsArchiveDamage(wrapped(pck(Pck::PckErrorKind::Cryptographic))));
    EXPECT_TRUE(PckVerifier::IsArchiveDamage(wrapped(pck(Pck::PckErrorKind::InvalidData))));
    EXPECT_TRUE(PckVerifier::IsArchiveDamage(wrapped(pck(Pck::PckErrorKind::EndOfData))));
    EXPECT_TRUE(PckVerifier::IsArchiveDamage(wrapped(std::make_exception_ptr(NotFoundError("gone")))));
    EXPECT_TRUE(PckVerifier::IsArchiveDamage(InvalidDataError("bad")));
    EXPECT_FALSE(PckVerifier::IsArchiveDamage(DamagedDataError("derived, not exactly invalid data")));
    EXPECT_FALSE(PckVerifier::IsArchiveDamage(wrapped(pck(Pck::PckErrorKind::Cancelled))));
    // If a wrapped cancellation passed for damage, a stopped run would report intact files as
    // corrupt.
    EXPECT_FALSE(PckVerifier::IsArchiveDamage(IoError("outer", std::make_exception_ptr(CancelledError()))));
}

TEST(GuildIconPaths, RecognisesTheTwoAtlasFilesInAnySpelling) {
    EXPECT_TRUE(GuildIconPaths::IsGuildIconPath("surfaces\\iconset\\iconlist_guild.dds"));
    EXPECT_TRUE(GuildIconPaths::IsGuildIconPath("//Surfaces/IconSet/ICONLIST_GUILD.TXT"));
    EXPECT_FALSE(GuildIconPaths::IsGuildIconPath("surfaces/iconset/iconlist_guild.png"));
    EXPECT_FALSE(GuildIconPaths::IsGuildIconPath(""));
    EXPECT_FALSE(GuildIconPaths::IsGuildIconPath(std::nullopt));
}

TEST(PckPatchService, DigestsOfAWrittenArchive) {
    TempDirectory folder;
    const fs::path pck = folder / "a.pck";
    const fs::path pkx = folder / "a.pkx";
    Testing::WriteText(pck, "main");
    Testing::WriteText(pkx, "overflow");
    // a.pkx exists on disk, but nullopt is passed: the argument decides. The combined digest then
    // equals that of the main file.
    const auto unsplit = PckWriteLog::ComputeWrittenArchiveHashes(pck, std::nullopt, {});
    EXPECT_EQ(unsplit, (WrittenArchiveHashes{Sha256Hex("main"), "none", Sha256Hex("main")}));
    // The combined digest runs over the main file followed by the .pkx as one stream, not over the
    // two digests.
    const auto split = PckWriteLog::ComputeWrittenArchiveHashes(pck, pkx, {});
    EXPECT_EQ(split,
              (WrittenArchiveHashes{Sha256Hex("main"), Sha256Hex("overflow"), Sha256Hex("mainoverflow")}));
    // Without a main file the .pkx is not digested, although its path is given and the file
    // exists.
    EXPECT_EQ(PckWriteLog::ComputeWrittenArchiveHashes(std::nullopt, pkx, {}),
              (WrittenArchiveHashes{"missing", "unknown", "missing"}));
}

TEST(PckPatchService, WriteLogLines) {
    LogRecorder info(LogLevel::Info);
    const PckWriteLog log("2.7.1");
    log.LogPckWriteStart("/g/a.pck", "partial-delta", std::nullopt, std::nullopt, 3, 1);
    EXPECT_THAT(info.StartingWith("PCK write start: "),
                ElementsAre("PCK write start: launcherVersion=2.7.1, mode=partial-delta, path=/g/a.pck, "
                            "isAesEncrypted=unknown, totalFiles=unknown, upserts=3, removals=1"));

    Container container;
    // The encryption flag, file count, sizes and digests describe the archive on disk, so a real
    // one has to be at the path. files=5 includes the icon and the unlisted entry. With no .pkx,
    // the main and combined digests are the same.
    log.LogPckWriteComplete(container.pck, "full-rebuild", {});
    const std::string hash =
        PckWriteLog::ComputeWrittenArchiveHashes(container.pck, std::nullopt, {}).PckHash;
    EXPECT_THAT(info.StartingWith("PCK write complete: "),
                ElementsAre(HasSubstr(
                    fmt::format("PCK write complete: launcherVersion=2.7.1, mode=full-rebuild, path={}, "
                                "isAesEncrypted=False, files=5, "
                                "pckSize={}, pckHash={}, pkxSize=0, pkxHash=none, archiveHash={}",
                                container.pck.string(), fs::file_size(container.pck), hash, hash))));
}

// Digests a save took are used by the complete line only while the files are the ones digested,
// and only once.
TEST(PckPatchService, WriteCompleteLineTakesRememberedDigestsOfTheSameFiles) {
    const PckWriteLog log("2.7.1");
    Container container;
    const std::string real =
        PckWriteLog::ComputeWrittenArchiveHashes(container.pck, std::nullopt, {}).PckHash;
    const auto stamp = *Quenda::Data::Pck::PckFileStamp::Of(container.pck);
    auto otherSize = stamp;
    ++otherSize.Size;
    // These invented digests differ from the real one, so the value in a line tells whether it was
    // remembered or computed from the file.
    const std::string main(64, 'a');
    const std::string combined(64, 'c');
    const struct {
        std::string Case;
        Quenda::Data::Pck::PckFileStamp Main;
        std::optional<Quenda::Data::Pck::PckFileStamp> Pkx;
        std::vector<std::string> Hashes;  // of the two lines that follow
    } cases[] = {
        {"the same files", stamp, std::nullopt, {main, real}},
        {"another main file", otherSize, std::nullopt, {real, real}},
        {"a .pkx that is gone", stamp, stamp, {real, real}},
    };
    // In the first case the first line uses up the remembered digests and the second computes the
    // real one. A size off by one byte, or a recorded .pkx that is not on disk, makes both lines
    // compute it.
    for (const auto& c : cases) {
        log.RememberWrittenDigests(
            std::make_shared<Quenda::Data::Pck::PckWrittenDigester>(Quenda::Data::Pck::PckWrittenDigests{
                c.Main, c.Pkx, main, c.Pkx ? std::optional(main) : std::nullopt, combined}));
        for (const std::string& hash : c.Hashes) {
            const LogRecorder info(LogLevel::Info);
            log.LogPckWriteComplete(container.pck, "full-rebuild", {});
            const std::string archive = hash == main ? combined : real;
            EXPECT_THAT(info.StartingWith("PCK write complete: "),
                        ElementsAre(HasSubstr(fmt::format(
                            "pckHash={}, pkxSize=0, pkxHash=none, archiveHash={}", hash, archive))))
                << c.Case;
        }
    }
}

// Moves the clock on to the given milliseconds since the first call.
auto MoveTo(ManualClock& clock) {
    // start is read when MoveTo itself runs, and positions count from there: 50 and then 120
    // advance the clock by 50 and 70 ms. Positions must not go backwards, and the clock, held by
    // reference, has to outlive the returned function.
    return [&clock, start = clock.SteadyNow()](std::int64_t milliseconds) {
        clock.Advance(start + std::chrono::milliseconds(milliseconds) - clock.SteadyNow());
    };
}

TEST(ThrottledPckSaveProgress, ForwardsChangesAtMostEveryHundredMilliseconds) {
    ManualClock clock;
    const auto moveTo = MoveTo(clock);
    std::vector<std::string> forwarded;
    ThrottledPckSaveProgress adapter(
        [&](const Pck::PckSaveProgress& value) {
            forwarded.push_back(value.Phase + ":" + std::to_string(value.Percent));
        },
        "/g/a.pck", clock);
    const auto report = [&](std::string phase, int percent, std::string file = "f") {
        adapter.Report(Pck::PckSaveProgress{std::move(phase), std::move(file), 1, 10, percent});
    };
    report("Writing", 1);
    moveTo(50);
    report("Writing", 2);       // a new percent within 100 ms: dropped
    report("Writing", 2, "g");  // a new file within 250 ms: dropped
    moveTo(120);
    // 120 ms have passed since the last forwarded report, at 0. The reports dropped at 50 have not
    // restarted the interval, or this one would be dropped as well.
    report("Writing", 3);
    moveTo(150);
    report("Writing", 100);  // final by its percent
    moveTo(160);
    report("Validating", 0);  // a new phase
    moveTo(170);
    // Dropped, 10 ms after the phase change. It must not be remembered as the last file, or the
    // same report at 430, which is 270 ms after the last forwarded one, would look like no change.
    report("Validating", 0, "h");
    moveTo(430);
    report("Validating", 0, "h");  // the file change after 250 ms
    moveTo(440);
    report("DONE", 0);  // final by its phase, in any letter case
    EXPECT_THAT(forwarded, ElementsAre("Writing:1", "Writing:3", "Writing:100", "Validating:0",
                                       "Validating:0", "DONE:0"));
}

TEST(ThrottledPckSaveProgress, LogsThroughputEveryThirtySeconds) {
    ManualClock clock;
    const auto moveTo = MoveTo(clock);
    LogRecorder info(LogLevel::Info);
    ThrottledPckSaveProgress adapter({}, "/g/models.pck", clock);
    adapter.Report(Pck::PckSaveProgress{"Writing", "a", 10, 100, 10});
    moveTo(30'000);
    // The line is due 30 s after the first report. 600 files in 30 s give 20 files/s; leaving out
    // the first 10 would give 19.7, which rounds to the same figure. The report at 45 s comes only
    // 15 s later and adds no line.
    adapter.Report(Pck::PckSaveProgress{"Writing", "b", 600, 1000, 60});
    moveTo(45'000);
    adapter.Report(Pck::PckSaveProgress{"Writing", "c", 700, 1000, 70});
    EXPECT_THAT(
        info.StartingWith("PCK save throughput: "),
        ElementsAre("PCK save throughput: archive=models.pck, phase=Writing, processed=600/1000, percent=60, "
                    "speed=20 files/s, current=b"));
}

TEST(ThrottledPckSaveProgress, TheSinkRunsOutsideTheAdaptersLock) {
    // A sink that reports again, as a nested save's progress may, must not find the adapter
    // locked by its own call.
    ManualClock clock;
    // The sink has to name the adapter before it exists, so it captures an empty optional by
    // reference, which emplace fills before the first report.
    std::optional<ThrottledPckSaveProgress> adapter;
    std::vector<std::string> forwarded;
    adapter.emplace(
        [&](const Pck::PckSaveProgress& value) {
            forwarded.push_back(value.Phase);
            if (value.Phase == "Writing") {
                // The new phase lets this nested report through the throttle although no time has
                // passed. It is not Writing, so the recursion ends after one level.
                adapter->Report(Pck::PckSaveProgress{"Validating", "f", 1, 1, 0});
            }
        },
        "/g/a.pck", clock);
    adapter->Report(Pck::PckSaveProgress{"Writing", "f", 1, 1, 0});
    // Getting here is part of the check: with a plain mutex held around the sink, the nested call
    // would block.
    EXPECT_THAT(forwarded, ElementsAre("Writing", "Validating"));
}

// A journal write stopped between its temporary file and the rename leaves the temporary file;
// the next opening of the archive for change removes it.
TEST(PckPatchService, OpeningAnArchiveRemovesTemporariesOfStoppedJournalWrites) {
    Container container;
    const std::string hex(32, 'a');
    const std::string repair = container.pck.string() + ".repairtx.json." + hex + ".tmp";
    const std::string inPlace = container.pck.string() + ".inplacetx.json." + hex + ".tmp";
    // The name has the same prefix and .tmp ending, but "note" stands where the 32 hexadecimal
    // digits would be, so the file is not taken for a journal temporary and has to stay.
    const std::string other = container.pck.string() + ".inplacetx.json.note.tmp";
    for (const auto& path : {repair, inPlace, other}) {
        Testing::WriteText(path, "{");
    }
    container.service.ReadPckIndex(container.pck, {});
    EXPECT_FALSE(fs::exists(repair));
    EXPECT_FALSE(fs::exists(inPlace));
    EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace QuendaLauncher
