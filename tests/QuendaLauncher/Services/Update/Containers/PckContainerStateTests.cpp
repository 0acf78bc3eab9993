/*
 * Checks how the launcher decides whether an installed pck archive still matches its manifest
 * entry, from cheap evidence to costly: a stored mark, the archive's index, the contents inside
 * it, the hash of the whole archive. ContainerBed keeps a real archive on disk, a manifest built
 * from it, and the two stores that outlast a single check, the checked-container record and the
 * hash cache. The fast-check tests repeat one call and read from its reason and counts how far it
 * had to go, so the order of calls within a test matters. The last tests cover archives recognised
 * by file name and size.
 */
#include "QuendaLauncher/Services/Update/Containers/PckContainerState.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Update/Containers/StaleArchiveSizes.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "tests/fixtures/LogRecorder.h"
#include "tests/fixtures/PckFixtures.h"
#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Testing::TempDirectory;

// The digest and the index comparison both pass over this path, so the tests can add it to one
// side without changing the result.
constexpr std::string_view GuildIcon = "surfaces\\iconset\\iconlist_guild.dds";

// Size and hash both come from the same bytes, so an entry agrees with its content unless a test
// alters it afterwards. The path is kept exactly as given, which lets tests vary case and slashes.
PckInnerFileEntry Inner(std::string path, const PckFixtures::Bytes& content) {
    PckInnerFileEntry file;
    file.innerPath = std::move(path);
    file.size = static_cast<std::int64_t>(content.size());
    file.hash = PckFixtures::Sha256Hex(content);
    return file;
}

// Moves the time relative to the file's present one, so the stamp changes by whole seconds without
// waiting, while length and content stay as they were.
void Touch(const fs::path& path, int secondsLater) {
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(secondsLater));
}

// A client folder with one archive "data/models.pck", its manifest entry and the checks over it.
class ContainerBed {
public:
    // Makes six contents of 200, 250 and so on up to 450 bytes. The sizes all differ, and tests
    // refer to the contents by position as tex\0.dds to tex\5.dds.
    ContainerBed() {
        for (int i = 0; i < 6; ++i) {
            contents_.push_back(PckFixtures::Noise(200 + 50 * i, i));
        }
        // The archive has to be on disk before Entry runs, because Entry takes the archive's size
        // and hash from the file itself.
        Write(contents_);
        target_.version = 2;
        target_.pckContainers = std::vector<PckContainerEntry>{Entry(contents_)};
    }

    // Writes the archive with these contents as "tex\<i>.dds".
    void Write(const std::vector<PckFixtures::Bytes>& contents) {
        PckFixtures::FixtureArchive archive;
        for (std::size_t i = 0; i < contents.size(); ++i) {
            archive.Entries.push_back({"tex\\" + std::to_string(i) + ".dds", contents[i]});
        }
        fs::create_directories(pck_.parent_path());
        PckFixtures::WriteArchive(pck_, archive);
    }

    // Builds the file list from the argument but the archive size and hash from whatever is on
    // disk, so the argument should be the contents last passed to Write. The inner paths must
    // follow the same pattern as in Write, or the index and the manifest would not meet.
    PckContainerEntry Entry(const std::vector<PckFixtures::Bytes>& contents) const {
        PckContainerEntry entry;
        entry.isFull = true;
        entry.path = "data\\models.pck";
        std::vector<PckInnerFileEntry> files;
        for (std::size_t i = 0; i < contents.size(); ++i) {
            files.push_back(Inner("tex\\" + std::to_string(i) + ".dds", contents[i]));
        }
        entry.files = files;
        entry.archiveSize = static_cast<std::int64_t>(fs::file_size(pck_));
        entry.archiveHash = PckFixtures::Sha256Hex(PckFixtures::ReadFile(pck_));
        return entry;
    }

    // Measures the archive anew and uses a fresh PckContainerState for each call. What one call
    // leaves for the next therefore lives in checked_ and cache_. The reference manifest stands
    // for the installed release; by default there is none.
    PckFastCheckResult Fast(const PckCheckHints& hints = {}, const ChunkManifest* reference = nullptr) {
        return State().CheckPckContainerFast(target_, Container(), pck_,
                                             PckContainerState::LocalArchiveSize(pck_), cache_,
                                             [reference] { return reference; }, hints, {});
    }

    PckContainerState State() { return PckContainerState(patches_, checked_, folder_.Path()); }
    const PckContainerEntry& Container() const { return Json::Items(target_.pckContainers)[0]; }
    PckContainerEntry& MutableContainer() { return (*target_.pckContainers)[0]; }

    // Must stay above pck_, whose initialiser uses it: members are initialised in the order they
    // are declared.
    TempDirectory folder_;
    fs::path pck_ = folder_ / "data" / "models.pck";
    std::vector<PckFixtures::Bytes> contents_;
    ChunkManifest target_;
    PckPatchService patches_{std::make_shared<Pck::PckArchiveService>(), IClock::System()};
    PckCheckedContainers checked_;
    LocalHashCache cache_;
};

TEST(PckContentDigest, IgnoresOrderCaseAndGuildIcons) {
    const auto a = PckFixtures::ToBytes("alpha");
    const auto b = PckFixtures::ToBytes("beta");
    PckContainerEntry first;
    first.files = std::vector{Inner("Tex\\A.dds", a), Inner("tex\\b.dds", b)};
    PckContainerEntry second;
    auto upper = Inner("tex/b.dds", b);
    // Upper case and surrounding spaces in the hash must not change the digest, just as the other
    // slash, the leading slash and the swapped order must not.
    upper.hash = " " + ToUpperInvariant(Json::Text(upper.hash)) + " ";
    second.files = std::vector{upper, Inner("/tex/a.dds", a), Inner(std::string(GuildIcon), b)};
    EXPECT_EQ(PckContainerState::BuildPckContentDigest(first),
              PckContainerState::BuildPckContentDigest(second));

    // The hash stays the same here and the size alone grows by one, which shows that the size is
    // part of the digest too.
    PckContainerEntry changed = first;
    (*changed.files)[1].size += 1;
    EXPECT_NE(PckContainerState::BuildPckContentDigest(first),
              PckContainerState::BuildPckContentDigest(changed));

    // The lines in order, joined by line feeds, hashed as they are.
    PckContainerEntry one;
    // One file gives one line of path, hash and size; "alpha" has 5 bytes, hence the 5 at the end.
    one.files = std::vector{Inner("x", a)};
    EXPECT_EQ(PckContainerState::BuildPckContentDigest(one),
              Sha256Hex("x|" + PckFixtures::Sha256Hex(a) + "|5"));
    EXPECT_EQ(PckContainerState::BuildPckContentDigest(PckContainerEntry{}), Sha256Hex(""));
}

TEST(PckContainerFastCheck, MarkSkipsUntilEitherFileChanges) {
    ContainerBed bed;
    const PckFastCheckResult first = bed.Fast();
    // With no mark yet, the check reads the index with its 6 entries and then all 6 contents.
    // Finding nothing wrong, it leaves a mark for the next call.
    EXPECT_EQ(first, (PckFastCheckResult{{}, "index(missing=0 extra=0 size=0, read all)", 6, 6}));
    // The lookup ignores case and the kind of slash: the container's own path is data\models.pck.
    EXPECT_EQ(bed.checked_.StampOf("DATA/MODELS.PCK"), PckContainerState::ArchiveStamp(bed.pck_));

    // The mark alone settles this call: -1 says that the index was not read, and 0 that no content
    // was.
    EXPECT_EQ(bed.Fast(), (PckFastCheckResult{{}, "content-mark", -1, 0}));

    // A .pkx of the same name joins the pair: the stored size and stamp no longer hold.
    const fs::path pkx = bed.pck_.parent_path() / "models.pkx";
    PckFixtures::WriteFile(pkx, {});
    // These calls come in pairs. The first notices the change, reads the index again and renews
    // the mark; the second shows that the renewed mark holds.
    EXPECT_EQ(bed.Fast().IndexEntries, 6);
    EXPECT_EQ(bed.Fast().Reason, "content-mark");
    Touch(pkx, 5);  // same length, new last-write time
    // This check also renews the mark, so the read after the next Touch can be put down to the
    // .pck alone.
    EXPECT_EQ(bed.Fast().IndexEntries, 6);
    Touch(bed.pck_, 5);
    EXPECT_EQ(bed.Fast().IndexEntries, 6);
    EXPECT_EQ(bed.Fast().Reason, "content-mark");
}

TEST(PckContainerFastCheck, HintsDistrustTheMarkAndNarrowReadsAfterACheckedRepair) {
    ContainerBed bed;
    bed.Fast();
    // The key differs from the container path in case and slash, yet the hint must still reach the
    // container.
    const PckCheckHints hints{{"DATA/MODELS.PCK", {FileHashInfo{"", "tex/2.dds", "data/models.pck", 0}}}};
    // The mark from the first call is still valid, but a hint about this archive overrides it, and
    // all six contents are read again.
    EXPECT_EQ(bed.Fast(hints), (PckFastCheckResult{{}, "index(missing=0 extra=0 size=0, read all)", 6, 6}));

    bed.checked_.AddCheckedBeforeRepair("data/models.pck");
    // The whole archive counts as checked before the repair, so reading the one hinted file is
    // enough: 6 index entries, 1 content.
    EXPECT_EQ(bed.Fast(hints), (PckFastCheckResult{{}, "index(missing=0 extra=0 size=0)", 6, 1}));
    // The mark serves that one check: the next one with hints reads the archive whole again.
    EXPECT_FALSE(bed.checked_.WasCheckedBeforeRepair("data/models.pck"));
    EXPECT_EQ(bed.Fast(hints), (PckFastCheckResult{{}, "index(missing=0 extra=0 size=0, read all)", 6, 6}));
}

TEST(PckContainerFastCheck, FindingsRecordTheStampButWriteNoMark) {
    ContainerBed bed;
    auto damaged = bed.contents_;
    // Flipping one bit keeps the size, so the index cannot show this damage; reading the content
    // and comparing its hash does.
    damaged[3][0] ^= 1;
    damaged.pop_back();  // tex\5.dds missing
    // The manifest in target_ still describes the six undamaged contents, so the rewritten archive
    // now differs from it.
    bed.Write(damaged);

    const PckFastCheckResult result = bed.Fast();
    EXPECT_EQ(result.Reason, "index(missing=1 extra=0 size=0, read all)");
    std::vector<std::string> paths;
    for (const FileHashInfo& issue : result.Issues) {
        paths.push_back(issue.Path);
    }
    // The missing file comes first because the index comparison finds it; the changed one follows
    // once the contents have been read.
    EXPECT_THAT(paths, ElementsAre("tex/5.dds", "tex/3.dds"));
    EXPECT_EQ(bed.checked_.StampOf("data/models.pck"), PckContainerState::ArchiveStamp(bed.pck_));
    EXPECT_EQ(bed.Fast().IndexEntries, 5);  // no mark: the index is read again
}

TEST(PckContainerFastCheck, AnArchiveOfTheInstalledReleaseYieldsTheReleaseDifference) {
    ContainerBed bed;
    bed.Fast();  // marks the archive with the installed release's content

    // Copied before the container is replaced below, so it still lists the contents that the mark
    // was written for.
    ChunkManifest installed = bed.target_;
    installed.version = 120;
    PckContainerEntry target = bed.Container();
    std::vector<PckInnerFileEntry> files = *target.files;
    files[1] = Inner("tex\\1.dds", PckFixtures::ToBytes("changed"));
    // Position 4 is still tex\4.dds at this point, since the step above replaces an entry in place
    // and the new file is added afterwards.
    files.erase(files.begin() + 4);
    files.push_back(Inner("tex\\new.dds", PckFixtures::ToBytes("added")));
    target.files = files;
    bed.MutableContainer() = target;
    bed.target_.version = 121;

    const PckFastCheckResult result = bed.Fast({}, &installed);
    EXPECT_EQ(result.Reason, "installed-v120-mark-diff");
    // The archive is not opened for this answer: the mark ties it to the installed release, and
    // the two manifests give the difference.
    EXPECT_EQ(result.IndexEntries, -1);
    // Changed and added files carry the target's hash and size (7 and 5 bytes). The dropped file
    // comes last, with an empty hash and no size, which marks it for removal.
    EXPECT_THAT(result.Issues,
                ElementsAre(FileHashInfo{Sha256Hex("changed"), "tex/1.dds", "data/models.pck", 7},
                            FileHashInfo{Sha256Hex("added"), "tex/new.dds", "data/models.pck", 5},
                            FileHashInfo{"", "tex/4.dds", "data/models.pck", std::nullopt}));
}

TEST(PckContainerIndex, ComparesByLaterEntryAndLeavesGuildIconsAlone) {
    PckContainerEntry container;
    container.path = "surfaces.pck";
    container.files =
        std::vector{Inner("a", PckFixtures::ToBytes("12")), Inner("B", PckFixtures::ToBytes("123")),
                    Inner("c", PckFixtures::ToBytes("1")), Inner(std::string(GuildIcon), {})};
    // "a" appears twice, and the later size 2 matches the two bytes of "12"; the earlier 9 would
    // have been a mismatch. The guild icon's 77 bytes against 0 and the unlisted .txt beside it
    // are not counted.
    const std::vector<PckIndexEntry> index = {{"a", 9},
                                              {"\\b", 3},
                                              {"a", 2},
                                              {"extra\\x", 1},
                                              {std::string(GuildIcon), 77},
                                              {"surfaces\\iconset\\iconlist_guild.txt", 1}};
    const PckIndexComparison result = PckContainerState::CompareContainerIndex(container, index, {"A"});
    EXPECT_EQ(result.Missing, 1);
    EXPECT_EQ(result.Extra, 1);
    EXPECT_EQ(result.SizeMismatches, 0);
    // Both "a" and "B" have the right size, but the set of names to read holds just "A", so "B" is
    // left out.
    ASSERT_EQ(result.ToRead.size(), 1u);
    EXPECT_EQ(result.ToRead[0].Path, "a");
    EXPECT_THAT(result.Issues, ElementsAre(FileHashInfo{PckFixtures::Sha256Hex(PckFixtures::ToBytes("1")),
                                                        "c", "surfaces.pck", 1},
                                           FileHashInfo{"", "extra/x", "surfaces.pck", std::nullopt}));
}

TEST(PckContainerExactState, ComparesSizeThenWholeArchiveHash) {
    ContainerBed bed;
    PckContainerEntry container = bed.Container();
    auto state = bed.State();
    EXPECT_TRUE(state.GetInstalledPckContainerCurrentState(container, {}).IsCurrent);

    PckContainerEntry noSize = container;
    // A size of 0 is enough to stop the comparison, even though the archive hash is still filled
    // in.
    noSize.archiveSize = 0;
    noSize.path = "data\\nowhere.pck";  // not looked at
    EXPECT_EQ(state.GetInstalledPckContainerCurrentState(noSize, {}),
              (PckContainerCurrentState{false, "missing-manifest-archive-hash", 0}));

    PckContainerEntry wrongHash = container;
    // Size and path stay right, so the check gets as far as hashing the archive and fails there.
    wrongHash.archiveHash = std::string(64, 'a');
    const auto mismatch = state.GetInstalledPckContainerCurrentState(wrongHash, {});
    EXPECT_FALSE(mismatch.IsCurrent);
    EXPECT_EQ(mismatch.Reason, "archive-hash-computed-mismatch");

    // The pair's size and hash take the .pkx after the .pck.
    PckFixtures::WriteFile(bed.folder_ / "data" / "small.pck", PckFixtures::Noise(10, 1));
    PckFixtures::WriteFile(bed.folder_ / "data" / "small.pkx", PckFixtures::Noise(5, 2));
    PckContainerEntry pair;
    pair.path = "data/small.pck";
    // One more than the 10 + 5 bytes on disk. The hash is wrong as well, but the reason names the
    // size, which is compared first.
    pair.archiveSize = 16;
    pair.archiveHash = std::string(64, 'a');
    EXPECT_EQ(state.GetInstalledPckContainerCurrentState(pair, {}),
              (PckContainerCurrentState{false, "archive-size-mismatch expected=16 actual=15", 0}));
    auto both = PckFixtures::Noise(10, 1);
    const auto tail = PckFixtures::Noise(5, 2);
    both.insert(both.end(), tail.begin(), tail.end());
    EXPECT_EQ(PckContainerState::ComputeInstalledPckArchiveHash(bed.folder_.Path(), "data\\small.pck", {}),
              PckFixtures::Sha256Hex(both));
    // A path that climbs out of the client folder is refused with an exception.
    EXPECT_ANY_THROW(
        PckContainerState::ComputeInstalledPckArchiveHash(bed.folder_.Path(), "..\\outside.pck", {}));
}

TEST(StaleArchiveSizes, MatchesBothSizesOfARowByFileName) {
    struct Row {
        std::string path;
        std::int64_t pck, pkx;
        bool matches;
    };
    // The folder and the case of the name do not matter, but both sizes must fit: configs.pck
    // fails over a single .pkx byte, and models.pck fails without its .pkx.
    for (const Row& row : std::vector<Row>{{"C:\\game\\CONFIGS.pck", 1712611, 0, true},
                                           {"a/b/configs.pck", 1712611, 1, false},
                                           {"models.pck", 2147483392, 1900924739, true},
                                           {"models.pck", 2147483392, 0, false},
                                           {"other.pck", 1712611, 0, false}}) {
        EXPECT_EQ(StaleArchiveSizes::Matches(row.path, row.pck, row.pkx), row.matches) << row.path;
    }
}

TEST(StaleArchiveSizes, AStaleSizedArchiveIsReportedUntilMarkedAndAgainOnceChanged) {
    TempDirectory folder;
    const fs::path pck = folder / "ridazar" / "configs.pck";
    const fs::path cacheFile = folder / "verify" / std::string(LocalHashCache::FileName);
    fs::create_directories(pck.parent_path());
    EXPECT_FALSE(PckContainerState::HasUncheckedStaleArchive(folder.Path(), cacheFile));
    { std::ofstream(pck, std::ios::binary); }
    // Together with the absent .pkx, counted as 0, this length gives the configs.pck pair from the
    // test above.
    fs::resize_file(pck, 1712611);  // sparse: nothing is written
    EXPECT_TRUE(PckContainerState::HasUncheckedStaleArchive(folder.Path(), cacheFile));

    LocalHashCache cache;
    PckContainerState::MarkStaleArchiveChecked(pck, cache);
    EXPECT_FALSE(PckContainerState::IsUncheckedStaleArchive(pck, cache));
    // The mark has so far been in memory; the folder-wide check takes the cache file's path, so it
    // needs the mark saved first.
    cache.Save(cacheFile);
    EXPECT_FALSE(PckContainerState::HasUncheckedStaleArchive(folder.Path(), cacheFile));

    // The size still matches the stale one, but the new write time no longer fits the mark, in
    // memory or in the saved file.
    Touch(pck, 3);
    EXPECT_TRUE(PckContainerState::IsUncheckedStaleArchive(pck, cache));
    EXPECT_TRUE(PckContainerState::HasUncheckedStaleArchive(folder.Path(), cacheFile));
}

}  // namespace
}  // namespace QuendaLauncher
