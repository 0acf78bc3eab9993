// The objects planned ahead of an announced release, from two manifests and a client folder.
#include "QuendaLauncher/Services/Update/Prefetch/NextReleasePlan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;

// One character repeated 64 times, so each letter gives a distinct hash. Hash('A') and Hash('a')
// differ only in case, which the first test relies on.
std::string Hash(char c) {
    return std::string(64, c);
}

FileEntry File(std::string path, char hash, std::int64_t size = 10) {
    FileEntry file;
    file.path = std::move(path);
    file.hash = Hash(hash);
    file.size = size;
    return file;
}

PckInnerFileEntry Inner(std::string path, char hash, std::int64_t size = 10) {
    PckInnerFileEntry file;
    file.innerPath = std::move(path);
    file.hash = Hash(hash);
    file.size = size;
    return file;
}

// The `aes` flag reappears as the fifth field of each inner-file item planned for the container.
PckContainerEntry Container(std::string path, std::vector<PckInnerFileEntry> files, bool aes = false) {
    PckContainerEntry container;
    container.path = std::move(path);
    container.files = std::move(files);
    container.isAesEncrypted = aes;
    return container;
}

// Source paths alone, to keep the message of a failed comparison readable.
std::vector<std::string> Sources(const std::vector<PrefetchItem>& plan) {
    std::vector<std::string> sources;
    for (const PrefetchItem& item : plan) {
        sources.push_back(item.SourcePath);
    }
    return sources;
}

TEST(NextReleasePlanTests, RegularFilesComeAsPatchesOrWholeAndUnchangedOrExcludedOnesNotAtAll) {
    TempDirectory client;
    ChunkManifest installed;
    // One path is written with a backslash here and with a slash in the next manifest, where its
    // hash is upper case too. It must still count as unchanged.
    installed.files = std::vector<FileEntry>{File("bin\\same.dat", 'a'), File("data/patched.txt", 'b'),
                                             File("data/replaced.txt", 'c')};
    ChunkManifest next;
    FileEntry patched = File("data/patched.txt", 'd', 50);
    // The first field is the hash that a patch starts from. The installed file is 'b', so the
    // second patch is the one to take, whatever its place in the list and the case of its hash.
    // Its own size, 6, and hash go into the plan rather than the 50 bytes of the finished file.
    patched.patches =
        std::vector<FilePatchEntry>{{Hash('9'), 5, "ridazar/patch/99/other.zst", 7, Hash('8')},
                                    {Hash('B'), 5, "ridazar/patch/bb/from-b.zst", 6, Hash('7')}};
    FileEntry replaced = File("data/replaced.txt", 'e', 40);
    // The only patch starts from '9' while 'c' is installed, so the whole file of 40 bytes is
    // planned.
    replaced.patches =
        std::vector<FilePatchEntry>{{Hash('9'), 5, "ridazar/patch/99/other.zst", 7, Hash('8')}};
    // The log and the .pkx beside the container data/x.pck are new here, yet neither may appear in
    // the plan.
    next.files = std::vector<FileEntry>{
        File("bin/same.dat", 'A'),   patched, replaced, File("logs/x.log", 'f'), File("data/x.pkx", 'f'),
        File("data/new.bin", 'f', 3)};
    next.pckContainers = std::vector<PckContainerEntry>{Container("data/x.pck", {})};

    // The client folder is empty, yet a patch is still planned for data/patched.txt: for regular
    // files the two manifests decide, not the disk.
    const auto plan = PlanPrefetch(installed, next, client.Path(), {});

    // The order is that of the next manifest. Each item holds source path, size, hash, display
    // path, encryption flag, container and whole-object flag.
    const std::vector<PrefetchItem> expected = {
        {"ridazar/patch/bb/from-b.zst", 6, Hash('7'), "data/patched.txt (patch)", false, std::nullopt, false},
        {replaced.ObjectPath(), 40, Hash('e'), "data/replaced.txt", false, std::nullopt, false},
        {File("data/new.bin", 'f').ObjectPath(), 3, Hash('f'), "data/new.bin", false, std::nullopt, false},
    };
    EXPECT_EQ(plan, expected);
}

TEST(NextReleasePlanTests, ContainersComeAsChangedPayloadsOnceEachOrWholeWhenMissing) {
    TempDirectory client;
    // Only this container is on disk. data/gone.pck is listed as installed but missing from the
    // folder, so changed payloads would have nothing to go into and it is planned whole.
    WriteText(client.Path() / "data/present.pck", "installed");
    ChunkManifest installed;
    installed.pckContainers =
        std::vector<PckContainerEntry>{Container("data\\present.pck", {Inner("a", '1'), Inner("b", '2')}),
                                       Container("data/gone.pck", {Inner("a", '1')})};
    ChunkManifest next;
    // In the first container "a" is unchanged, while "b" and "c" share a new hash and give one
    // payload, shown under "b". "empty" has size 0 but is planned as 1 byte. The third container
    // is neither on disk nor among the full archives, so its inner files are planned one by one.
    next.pckContainers = std::vector<PckContainerEntry>{
        Container("data/present.pck",
                  {Inner("a", '1'), Inner("b", '3'), Inner("c", '3'), Inner("empty", '4', 0)}, true),
        Container("data/gone.pck", {Inner("a", '5')}),
        Container("data/unindexed.pck", {Inner("z", '6')}),
    };
    // A full archive yields two items, 900 bytes for the .pck and 300 for the .pkx. Both are
    // planned without a hash, although the entry has one.
    FullArchiveMap archives;
    archives.emplace("data/gone.pck", PckFullArchive{"data/gone.pck", Hash('0'), "ridazar/full/00/gone.pck",
                                                     900, "ridazar/full/00/gone.pkx", 300});
    // Two containers are missing on disk, yet the archive map may be loaded only once for the
    // whole plan.
    int loads = 0;
    const auto plan = PlanPrefetch(installed, next, client.Path(), [&]() -> std::optional<FullArchiveMap> {
        ++loads;
        return archives;
    });

    EXPECT_EQ(loads, 1);
    // Object paths are asked of the container that owns the file, as the first is encrypted and
    // the third is not.
    const std::string present = next.pckContainers->at(0).InnerFileObjectPath(Inner("b", '3'));
    const std::string empty = next.pckContainers->at(0).InnerFileObjectPath(Inner("empty", '4'));
    const std::string unindexed = next.pckContainers->at(2).InnerFileObjectPath(Inner("z", '6'));
    const std::vector<PrefetchItem> expected = {
        {present, 10, Hash('3'), "data/present.pck/b", true, "data/present.pck", false},
        {empty, 1, Hash('4'), "data/present.pck/empty", true, "data/present.pck", false},
        {"ridazar/full/00/gone.pck", 900, std::nullopt, "data/gone.pck", false, std::nullopt, true},
        {"ridazar/full/00/gone.pkx", 300, std::nullopt, "data/gone.pkx", false, std::nullopt, true},
        {unindexed, 10, Hash('6'), "data/unindexed.pck/z", false, "data/unindexed.pck", false},
    };
    EXPECT_EQ(plan, expected) << ::testing::PrintToString(Sources(plan));
}

TEST(NextReleasePlanTests, ThePlanKeepsTheFirstOfAPathAndRefusesUnsafeOnes) {
    PrefetchPlan plan;
    plan.Add({"/ridazar/file/aa/x", 1, std::nullopt, "first", false, std::nullopt, false});
    // The same path once the leading slash, the backslashes and the letter case are set aside, so
    // this item is dropped along with its size of 2.
    plan.Add({"ridazar\\FILE\\aa\\X", 2, std::nullopt, "second", false, std::nullopt, false});
    ASSERT_EQ(plan.Items().size(), 1u);
    // The stored path is the tidied one: no leading slash, with its letter case kept.
    EXPECT_EQ(plan.Items()[0].SourcePath, "ridazar/file/aa/x");
    EXPECT_EQ(plan.Items()[0].DisplayPath, "first");
    // A step to the parent at the start or further in, an empty segment and an empty path. Each
    // has to throw, not be skipped silently.
    for (const char* unsafe : {"../outside", "ridazar/../../x", "ridazar//x", ""}) {
        SCOPED_TRACE(unsafe);
        EXPECT_THROW(plan.Add({unsafe, 1, std::nullopt, "bad", false, std::nullopt, false}),
                     InvalidDataError);
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
