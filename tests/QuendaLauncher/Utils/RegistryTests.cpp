/*
 * Checks a registry stand-alone store that keeps each hive as one JSON file in a folder:
 * current-user.json, which can be changed, and local-machine.json, which can only be read. The
 * fixture gives each test an empty temporary folder; the tests go through a store's read, write
 * and delete methods and then look at the file text or the folder listing behind them. Some tests
 * open another store on the same folder, so values have to travel through the file and not through
 * an object. Damaged files are put in place by hand before a store reads them.
 */
#include "QuendaLauncher/Utils/Registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {
namespace fs = std::filesystem;
using testing::ElementsAre;
using Testing::FileNames;
using Testing::ReadText;
using testing::SizeIs;
using testing::StartsWith;
using Testing::TempDirectory;
using Testing::WriteText;

constexpr std::string_view kKey = "SOFTWARE\\Tarnesk";

class Registry : public testing::Test {
protected:
    TempDirectory folder;
    // Declared after folder because members are initialised in that order, and the store takes its
    // path from the finished directory object. Destruction runs the other way, so the store goes
    // first.
    RegistryStore user{RegistryHive::CurrentUser, folder.Path()};
};

TEST_F(Registry, TypedValuesRoundTripThroughTheFileIgnoringLetterCase) {
    EXPECT_FALSE(user.Read(kKey, "GameInstallLocation"));  // no file yet
    user.Write(kKey, "GameInstallLocation", std::string("/games/Tarnesk/ridazar"));
    user.Write(kKey, "Build", std::uint32_t{4294967295u});
    // The largest 64-bit value, 2^64 - 1, would not survive a trip through a double, which holds
    // 53 significant bits. Build above is the same limit for 32 bits.
    user.Write("SOFTWARE\\Tarnesk\\Launch", "Stamp", std::uint64_t{18446744073709551615ull});
    // Overwriting through another spelling of key and name keeps one value, under its first name.
    user.Write("software\\\\TARNESK\\", "gameinstalllocation", std::string("/other/ridazar"));

    const RegistryStore reopened(RegistryHive::CurrentUser, folder.Path());
    EXPECT_EQ(reopened.ReadString(kKey, "GameInstallLocation"), "/other/ridazar");
    EXPECT_EQ(reopened.ReadDWord(kKey, "BUILD"), 4294967295u);
    EXPECT_EQ(reopened.ReadQWord("Software\\Tarnesk\\Launch", "Stamp"), 18446744073709551615ull);
    // A value of another type, a missing name and a missing key all read as none.
    EXPECT_FALSE(reopened.ReadString(kKey, "Build"));
    // Stamp is stored as a qword, so the narrower read gives none and not its low 32 bits, which
    // would be 4294967295.
    EXPECT_FALSE(reopened.ReadDWord("SOFTWARE\\Tarnesk\\Launch", "Stamp"));
    EXPECT_FALSE(reopened.Read(kKey, "Missing"));
    EXPECT_FALSE(reopened.Read("SOFTWARE\\Other", "Build"));
    // This search does respect letter case, so npos means the lower-case spelling of the second
    // write never reached the file.
    EXPECT_EQ(ReadText(user.FilePath()).find("gameinstalllocation"), std::string::npos);
    // ElementsAre matches the whole list, so a temporary file left by a write would fail here. The
    // lock file does stay beside the hive.
    EXPECT_THAT(FileNames(folder.Path()), ElementsAre("current-user.json", "current-user.json.lock"));
}

TEST_F(Registry, DeletesValuesAndKeysWithTheirSubkeys) {
    user.Write(kKey, "A", std::string("a"));
    user.Write(kKey, "B", std::string("b"));
    user.Write("SOFTWARE\\Tarnesk\\Sub", "C", std::uint32_t{3});
    user.Write("SOFTWARE\\TarneskOther", "D", std::uint32_t{4});

    // Stored as A and deleted as a. The result tells whether there was a value to remove, so the
    // second call returns false.
    EXPECT_TRUE(user.DeleteValue(kKey, "a"));
    EXPECT_FALSE(user.DeleteValue(kKey, "A"));
    EXPECT_EQ(user.ReadString(kKey, "B"), "b");

    // Takes B and the Sub key along with it, which leaves nothing for the second call to find.
    EXPECT_TRUE(user.DeleteKey("software\\tarnesk"));
    EXPECT_FALSE(user.DeleteKey(kKey));
    EXPECT_FALSE(user.Read(kKey, "B"));
    EXPECT_FALSE(user.Read("SOFTWARE\\Tarnesk\\Sub", "C"));
    // A key whose name only begins with the same letters is another key.
    EXPECT_EQ(user.ReadDWord("SOFTWARE\\TarneskOther", "D"), 4u);
}

TEST_F(Registry, RefusesWhatItCannotStoreAndKeepsTheFileAsItWas) {
    user.Write(kKey, "Kept", std::string("old"));
    const std::string before = ReadText(user.FilePath());

    // Empty parts between backslashes do not count, so a key made of separators alone names no key
    // at all.
    EXPECT_THROW(user.Write("\\\\", "Name", std::string("x")), ArgumentError);
    // The bytes FF and FE occur nowhere in valid UTF-8, so this text has no form in a JSON file.
    EXPECT_THROW(user.Write(kKey, "Name", std::string("\xff\xfe not text")), ArgumentError);
    {
        // While this object lives, file writes fail with ENOSPC, and the 0 lets other operations
        // through. The inner scope ends the fault before the file is read again below.
        Platform::ScopedFileFault full([](Platform::FileOperation operation, const fs::path&) {
            return operation == Platform::FileOperation::Write ? ENOSPC : 0;
        });
        EXPECT_THROW(user.Write(kKey, "Kept", std::string("new")), IoError);
    }
    // All three refused writes have to leave the same bytes: Kept is still "old", and no
    // half-written replacement lies in the folder.
    EXPECT_EQ(ReadText(user.FilePath()), before);
    EXPECT_THAT(FileNames(folder.Path()), ElementsAre("current-user.json", "current-user.json.lock"));
}

TEST_F(Registry, ConcurrentWritersLoseNoValue) {
    // Each write reads, changes and replaces the whole file: without the hive's lock one writer
    // would replace the other's value with the file it read before.
    constexpr int kPerWriter = 15;
    std::vector<std::thread> writers;
    for (int writer = 0; writer < 3; ++writer) {
        writers.emplace_back([this, writer] {
            // Each thread opens its own store, so a mutex inside one RegistryStore object would
            // not be enough to pass.
            RegistryStore own(RegistryHive::CurrentUser, folder.Path());
            for (int i = 0; i < kPerWriter; ++i) {
                own.Write(kKey, "W" + std::to_string(writer) + "-" + std::to_string(i), std::uint32_t(i));
            }
        });
    }
    // All 45 writes (3 writers with 15 values each, W0-0 to W2-14) must be complete before the
    // values are checked.
    for (std::thread& writer : writers) {
        writer.join();
    }
    for (int writer = 0; writer < 3; ++writer) {
        for (int i = 0; i < kPerWriter; ++i) {
            EXPECT_EQ(user.ReadDWord(kKey, "W" + std::to_string(writer) + "-" + std::to_string(i)),
                      std::uint32_t(i));
        }
    }
}

TEST_F(Registry, MachineHiveIsReadOnly) {
    // Written by hand, because a store for this hive refuses to create it.
    WriteText(folder / "local-machine.json",
              R"({"SYSTEM\\Policy": {"Enabled": {"type": "dword", "value": 1}}})");
    RegistryStore machine(RegistryHive::LocalMachine, folder.Path());
    EXPECT_EQ(machine.ReadDWord("system\\policy", "enabled"), 1u);
    EXPECT_THROW(machine.Write("SYSTEM\\Policy", "Enabled", std::uint32_t{0}), InvalidOperationError);
    EXPECT_THROW(machine.DeleteKey("SYSTEM\\Policy"), InvalidOperationError);
    // Still 1 although 0 was offered: the refused write and the refused deletion changed nothing.
    EXPECT_EQ(machine.ReadDWord("SYSTEM\\Policy", "Enabled"), 1u);
}

// What a damaged hive file can hold: not JSON, another top level, values without a known type.
const std::vector<std::string> kDamaged = {
    "",
    "{",
    "null",
    "[]",
    R"({"SOFTWARE\\Tarnesk": 5})",
    R"({"SOFTWARE\\Tarnesk": {"A": "plain"}})",
    R"({"SOFTWARE\\Tarnesk": {"A": {"type": "string", "value": 5}}})",
    R"({"SOFTWARE\\Tarnesk": {"A": {"type": "dword", "value": 4294967296}}})",
    R"({"SOFTWARE\\Tarnesk": {"A": {"type": "dword", "value": -1}}})",
    R"({"SOFTWARE\\Tarnesk": {"A": {"type": "binary", "value": "AA=="}}})",
};

// Each entry of kDamaged gets its own folder, so the file and warning counts start from zero.
// Several entries are valid JSON and fail only on layout or range: 4294967296 is one more than a
// dword can hold, and -1 is below its range.
TEST_F(Registry, DamagedUserHiveIsSetAsideReportedAndStartsEmpty) {
    for (const std::string& damaged : kDamaged) {
        TempDirectory hives;
        RegistryStore store(RegistryHive::CurrentUser, hives.Path());
        WriteText(store.FilePath(), damaged);
        Testing::LogRecorder log(LogLevel::Warning);

        // The read itself triggers the handling: it returns none, logs one warning and moves the
        // file aside.
        EXPECT_FALSE(store.Read(kKey, "A")) << damaged;
        ASSERT_THAT(log.Containing("could not be read"), SizeIs(1)) << damaged;
        // Set aside with its content, never deleted; the next write starts an empty hive.
        const std::vector<std::string> names = FileNames(hives.Path());
        // ASSERT leaves the test on a wrong count, so names[0] below is not reached with an empty
        // list.
        ASSERT_EQ(names.size(), 2u) << damaged;
        EXPECT_THAT(names[0], StartsWith("current-user.json.damaged-")) << damaged;
        EXPECT_EQ(ReadText(hives / names[0]), damaged);

        store.Write(kKey, "B", std::string("b"));
        EXPECT_EQ(store.ReadString(kKey, "B"), "b") << damaged;
        EXPECT_FALSE(store.Read(kKey, "A")) << damaged;
    }
}

TEST_F(Registry, DamagedUserHiveIsSetAsideBeforeAWriteReplacesIt) {
    WriteText(user.FilePath(), "{\"SOFTWARE\\\\Tarnesk\": {");
    // No read comes first, so the write has to notice the damage itself; replacing the file
    // straight away would lose the old content.
    user.Write(kKey, "B", std::string("b"));
    const std::vector<std::string> names = FileNames(folder.Path());
    // The new hive, the set-aside file and the lock file. In name order the set-aside one is at
    // index 1, whereas it came first when no new hive had been written yet.
    ASSERT_THAT(names, SizeIs(3));
    EXPECT_THAT(names[1], StartsWith("current-user.json.damaged-"));
    EXPECT_EQ(ReadText(folder / names[1]), "{\"SOFTWARE\\\\Tarnesk\": {");
}

TEST_F(Registry, DamagedMachineHiveReadsAsEmptyAndStaysWhereItIs) {
    WriteText(folder / "local-machine.json", "{");
    RegistryStore machine(RegistryHive::LocalMachine, folder.Path());
    Testing::LogRecorder log(LogLevel::Warning);
    EXPECT_FALSE(machine.Read("SYSTEM\\Policy", "Enabled"));
    EXPECT_THAT(log.Containing("could not be read"), SizeIs(1));
    // A hive that is only read is not moved aside, and reading it leaves no lock file either.
    EXPECT_THAT(FileNames(folder.Path()), ElementsAre("local-machine.json"));
}

TEST(RegistryLocation, HivesLiveInTheUsersConfigFolder) {
    Platform::ScopedKnownFolderRoot root("/test/root");
    EXPECT_EQ(RegistryStore::DefaultDirectory(), fs::path("/test/root/config/Tarnesk/registry"));
    EXPECT_EQ(RegistryStore(RegistryHive::CurrentUser).FilePath(),
              fs::path("/test/root/config/Tarnesk/registry/current-user.json"));
    // Placed over the first root: an empty path means the folder is not known, and
    // DefaultDirectory throws where it could have returned a path relative to the working
    // directory.
    Platform::ScopedKnownFolderRoot unknown{fs::path()};
    EXPECT_THROW(RegistryStore::DefaultDirectory(), IoError);
}

}  // namespace
}  // namespace QuendaLauncher
