/*
 * Checks how hash-check findings become repair plans for pck containers, using manifests built in
 * memory, so no archive is read from disk. Small builders make a release and two kinds of finding:
 * one naming an entry inside a container and one naming a whole file. A map of containers by key
 * is built from the manifest first and passed to the planner along with the findings. The tests
 * then compare each plan's container, files to write, paths to remove and rebuild flag. The
 * remaining tests cover the install unit counts and the set of archive paths derived from a
 * manifest.
 */
#include "QuendaLauncher/Services/Update/Containers/PckRepairPlans.h"

#include <gtest/gtest.h>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {
namespace {

// The size is a fixed 10 because the tests compare paths and counts, not sizes; the hash only
// tells entries apart.
PckInnerFileEntry Inner(std::string path, std::string hash) {
    PckInnerFileEntry file;
    file.innerPath = std::move(path);
    file.hash = std::move(hash);
    file.size = 10;
    return file;
}

PckContainerEntry Container(std::string path, std::vector<PckInnerFileEntry> files) {
    PckContainerEntry container;
    container.path = std::move(path);
    container.files = std::move(files);
    return container;
}

// The spellings are mixed on purpose: the first container uses a backslash, the others forward
// slashes. One container is empty, and a pck also appears as a regular file, which the unit count
// and archive path tests rely on.
ChunkManifest Release() {
    ChunkManifest manifest;
    manifest.pckContainers = std::vector<PckContainerEntry>{
        Container("data\\models.pck",
                  {Inner("tex\\a.dds", "a1"), Inner("tex\\b.dds", "b1"), Inner("c.txt", "c1")}),
        Container("data/sounds.pck", {Inner("s\\one.wav", "s1")}),
        Container("data/empty.pck", {}),
    };
    FileEntry file;
    file.path = "bin/game.pck";
    manifest.files = std::vector<FileEntry>{file};
    return manifest;
}

// The filled container field marks a finding inside an archive; its path is then the inner path.
FileHashInfo InnerMismatch(std::string path, std::string container) {
    return FileHashInfo{"", std::move(path), std::move(container), std::nullopt};
}

// With no container the path names a file on disk. If that file is a container of the manifest,
// the plan becomes a full rebuild.
FileHashInfo FileMismatch(std::string path) {
    return FileHashInfo{"", std::move(path), std::nullopt, std::nullopt};
}

// Reduces entries to their paths as spelled in the manifest, so that expectations also pin the
// spelling and order.
std::vector<std::string> Paths(const std::vector<PckInnerFileEntry>& files) {
    std::vector<std::string> paths;
    for (const auto& file : files) {
        paths.emplace_back(file.InnerPath());
    }
    return paths;
}

// Index i in Containers, Upserts, Removals and Full describes the same plan. Upserts take the
// manifest's spelling while removals keep that of the first finding: in the second case
// "TEX/B.DDS" gives "tex\b.dds", and "gone.txt" followed by "Gone.txt" gives just "gone.txt".
// Within a plan the order is that of the findings, so b.dds comes before a.dds.
TEST(PckRepairPlans, MismatchesBecomeOnePlanPerContainerInManifestOrder) {
    struct Case {
        std::string Name;
        std::vector<FileHashInfo> Mismatches;
        std::vector<std::string> Containers;  // per plan, in order
        std::vector<std::vector<std::string>> Upserts;
        std::vector<std::vector<std::string>> Removals;
        std::vector<bool> Full;
    };
    const std::vector<Case> cases{
        {"archive file named as a regular file rebuilds the container whatever its inner mismatches",
         {InnerMismatch("tex/a.dds", "data/models.pck"), FileMismatch("DATA\\MODELS.PCK")},
         {"data\\models.pck"},
         {{"tex\\a.dds", "tex\\b.dds", "c.txt"}},
         {{}},
         {true}},
        {"listed inner paths are written, others removed; same file in other case or slashes once",
         {InnerMismatch("gone.txt", "data/models.pck"), InnerMismatch("TEX/B.DDS", "data/models.pck"),
          InnerMismatch("/tex\\b.dds", "DATA\\Models.pck"), InnerMismatch("Gone.txt", "data/models.pck"),
          InnerMismatch("tex/a.dds", "data/models.pck")},
         {"data\\models.pck"},
         {{"tex\\b.dds", "tex\\a.dds"}},
         {{"gone.txt"}},
         {false}},
        {"plans follow the manifest, not the mismatches; unknown containers and blank ones are ignored",
         {InnerMismatch("s/one.wav", "data/sounds.pck"), InnerMismatch("x", "data/other.pck"),
          FileMismatch("data/empty.pck"), InnerMismatch("c.txt", "data/models.pck"), InnerMismatch("y", " "),
          FileMismatch("bin/other.bin")},
         {"data\\models.pck", "data/sounds.pck", "data/empty.pck"},
         {{"c.txt"}, {"s\\one.wav"}, {}},
         {{}, {}, {}},
         {false, false, true}},
        {"no mismatches, no plans", {}, {}, {}, {}, {}},
    };
    const ChunkManifest manifest = Release();
    const PckContainerMap containers = PckRepairPlans::ContainersByKey(manifest);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto plans = PckRepairPlans::BuildPckRepairPlans(manifest, c.Mismatches, containers);
        // Stops the test on a wrong plan count, since the loop below indexes the expected lists by
        // plan number.
        ASSERT_EQ(plans.size(), c.Containers.size());
        for (std::size_t i = 0; i < plans.size(); ++i) {
            EXPECT_EQ(plans[i].Container.Path(), c.Containers[i]);
            EXPECT_EQ(Paths(plans[i].Upserts), c.Upserts[i]);
            EXPECT_EQ(plans[i].Removals, c.Removals[i]);
            EXPECT_EQ(plans[i].RequiresFullRebuild, c.Full[i]);
        }
    }
}

// A badly damaged archive: every inner file differs, and the check also found entries the release
// no longer lists, interleaved with the findings of another archive.
TEST(PckRepairPlans, AnArchiveWithTensOfThousandsOfDamagedEntriesGetsOnePlanInFindingOrder) {
    constexpr int Count = 40'000;
    std::vector<PckInnerFileEntry> files;
    for (int i = 0; i < Count; ++i) {
        // The manifest lists entries in ascending order with backslashes, while the findings below
        // run downwards with forward slashes. A plan that followed manifest order would therefore
        // fail the comparison.
        files.push_back(Inner("tex\\" + std::to_string(i) + ".dds", std::to_string(i)));
    }
    ChunkManifest manifest;
    manifest.pckContainers = std::vector<PckContainerEntry>{
        Container("data\\models.pck", files), Container("data/sounds.pck", {Inner("s.wav", "s")})};
    std::vector<FileHashInfo> mismatches;
    std::vector<std::string> upserts;
    std::vector<std::string> removals;
    for (int i = Count - 1; i >= 0; --i) {
        mismatches.push_back(InnerMismatch("tex/" + std::to_string(i) + ".dds", "data/models.pck"));
        upserts.push_back("tex\\" + std::to_string(i) + ".dds");
        // True for 0, 1000, up to 39000, so 40 times. Each time adds an unlisted entry to remove
        // and repeats the same finding for the second archive, which must still yield a single
        // upsert there.
        if (i % 1000 == 0) {
            mismatches.push_back(InnerMismatch("old/" + std::to_string(i) + ".bin", "DATA\\MODELS.PCK"));
            removals.push_back("old/" + std::to_string(i) + ".bin");
            mismatches.push_back(InnerMismatch("s.wav", "data/sounds.pck"));
        }
    }

    const auto plans =
        PckRepairPlans::BuildPckRepairPlans(manifest, mismatches, PckRepairPlans::ContainersByKey(manifest));

    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(Paths(plans[0].Upserts), upserts);
    EXPECT_EQ(plans[0].Removals, removals);
    EXPECT_FALSE(plans[0].RequiresFullRebuild);
    // 40000 files to write plus 40 removals make 40040 units.
    EXPECT_EQ(PckRepairPlans::GetPckInstallUnitCount(plans[0]), Count + Count / 1000);
    EXPECT_EQ(Paths(plans[1].Upserts), std::vector<std::string>{"s.wav"});
}

// Both entries reduce to a/x.bin once case, slash direction and the leading slash are ignored. The
// finding could then mean either one, with different hashes, so planning throws instead of
// picking.
TEST(PckRepairPlans, AContainerListingAnInnerPathTwiceFailsThePlanning) {
    ChunkManifest manifest;
    manifest.pckContainers =
        std::vector<PckContainerEntry>{Container("d.pck", {Inner("A\\x.bin", "1"), Inner("/a/X.bin", "2")})};
    EXPECT_THROW(PckRepairPlans::BuildPckRepairPlans(manifest, {InnerMismatch("a/x.bin", "d.pck")},
                                                     PckRepairPlans::ContainersByKey(manifest)),
                 InvalidDataError);
}

// A full rebuild counts the container's own files, even with empty plan lists: 3 for the first
// container. A partial plan counts its lists: 1 file plus 2 removals gives 3. Where the sum would
// be 0, as for the empty container or a plan with nothing to do, the result is 1.
TEST(PckRepairPlans, InstallUnitsCountFilesAndRemovalsAndNeverZero) {
    const ChunkManifest manifest = Release();
    const auto& containers = Json::Items(manifest.pckContainers);
    EXPECT_EQ(PckRepairPlans::GetPckInstallUnitCount({containers[0], {}, {}, true}), 3);
    EXPECT_EQ(PckRepairPlans::GetPckInstallUnitCount({containers[2], {}, {}, true}), 1);
    EXPECT_EQ(PckRepairPlans::GetPckInstallUnitCount({containers[0], {Inner("a", "1")}, {"b", "c"}, false}),
              3);
    EXPECT_EQ(PckRepairPlans::GetPckInstallUnitCount({containers[0], {}, {}, false}), 1);
    // One regular file, 3 + 1 inner files and one empty container counted as one.
    EXPECT_EQ(PckRepairPlans::GetManifestInstallUnitCount(manifest), 6);
}

// Each pck or pkx path brings its partner with the other extension, whether it comes from a
// container or a regular file; readme.txt adds nothing. Set equality compares strings exactly, so
// this also pins the spelling: "bin\Extra.PKX" keeps its upper-case extension but gets a
// lower-case .pck partner.
TEST(PckRepairPlans, ManifestArchivePathsPairPckWithPkxIgnoringCase) {
    ChunkManifest manifest = Release();
    FileEntry pkx;
    pkx.path = "bin\\Extra.PKX";
    FileEntry plain;
    plain.path = "bin/readme.txt";
    manifest.files = std::vector<FileEntry>{Json::Items(manifest.files)[0], pkx, plain};
    const auto paths = PckRepairPlans::GetManifestPckFilePaths(manifest);
    const std::set<std::string, IgnoringCaseLess> expected{
        "data/models.pck", "data/models.pkx", "data/sounds.pck", "data/sounds.pkx", "data/empty.pck",
        "data/empty.pkx",  "bin/game.pck",    "bin/game.pkx",    "bin/Extra.PKX",   "bin/Extra.pck"};
    EXPECT_EQ(paths, expected);
    // Lookup goes through the set's own comparer, so it ignores case although the equality above
    // does not.
    EXPECT_TRUE(paths.contains("DATA/MODELS.PKX"));
    EXPECT_EQ(PckRepairPlans::ToForwardSlashes("a\\b\\c/d"), "a/b/c/d");
}

}  // namespace
}  // namespace QuendaLauncher
