/*
 * Checks that replacing a file, placing content that arrives in pieces, setting a file aside and
 * sweeping leftovers each leave a folder in a known state. The tests share a fixture with a fresh
 * temporary folder and one target path, and judge the outcome mainly by the text and names left on
 * disk. Failures come from a scoped hook that sees an operation and its path and answers with an
 * errno value, or 0 to let the operation go on. The hook's block usually closes before the disk is
 * checked, so that the checks run without the fault.
 */
#include "QuendaLauncher/Utils/AtomicFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "fixtures/ScopedTimeZone.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {
namespace fs = std::filesystem;
using Platform::FileOperation;
using Testing::ReadText;
using Testing::TempDirectory;
using Testing::WriteText;

class AtomicFile : public testing::Test {
protected:
    // Must stay above target: members are initialized in the order of their declaration, and
    // target is built from this folder's path.
    TempDirectory folder;
    fs::path target = folder / "settings.json";
};

TEST_F(AtomicFile, CreatesAndReplacesWholeContentLeavingNoTemporary) {
    // The three contents shrink from 26 bytes to 2 and then to 0, so bytes left over from a longer
    // earlier version would show up in the comparison.
    WriteFileAtomically(target, "first version, rather long");
    EXPECT_EQ(ReadText(target), "first version, rather long");

    WriteFileAtomically(target, "v2");
    EXPECT_EQ(ReadText(target), "v2");

    WriteFileAtomically(target, "");
    EXPECT_EQ(ReadText(target), "");
    // ElementsAre demands exactly this list, so a temporary file left by one of the three writes
    // would fail here as a second name.
    EXPECT_THAT(Testing::FileNames(folder.Path()), testing::ElementsAre("settings.json"));
}

TEST_F(AtomicFile, TemporarySiblingIsBesideTheTargetAndUnique) {
    const fs::path first = TemporarySiblingOf(target);
    EXPECT_EQ(first.parent_path(), target.parent_path());
    EXPECT_THAT(first.filename().string(), testing::MatchesRegex("settings\\.json\\.[0-9a-f]{32}\\.tmp"));
    // Two calls for the same target have to differ, or two writers could end up sharing one
    // temporary file.
    EXPECT_NE(first, TemporarySiblingOf(target));
    // Only a name of that form is one of the target's temporary files.
    EXPECT_TRUE(IsTemporarySiblingOf(target, first));
    const std::string hex(32, 'a');
    // Each name misses the form by one thing: no digits and suffix, no suffix, text after the
    // suffix, upper-case digits, 31 digits, or another file's name in front.
    for (const std::string& other : std::vector<std::string>{
             "settings.json", "settings.json." + hex, "settings.json." + hex + ".tmp.x",
             "settings.json." + std::string(32, 'A') + ".tmp",
             "settings.json." + std::string(31, 'a') + ".tmp", "other.json." + hex + ".tmp"}) {
        EXPECT_FALSE(IsTemporarySiblingOf(target, target.parent_path() / other)) << other;
    }
}

// One way for a write to fail: the step that breaks and the errno value the hook reports for it.
struct InjectedFault {
    FileOperation operation;
    int error;
};

class AtomicFileFault : public AtomicFile, public testing::WithParamInterface<InjectedFault> {};

TEST_P(AtomicFileFault, LeavesTheOldFileIntactAndNoTemporaryBehind) {
    WriteText(target, "old good state");
    // Lives outside the hook's block because the hook fills it and the check after the block reads
    // it.
    std::vector<fs::path> seen;
    {
        // Records the path before deciding, so steps that succeed are noted too. Only the
        // operation under test gets a nonzero answer.
        Platform::ScopedFileFault fault([&](FileOperation operation, const fs::path& path) {
            seen.push_back(path);
            return operation == GetParam().operation ? GetParam().error : 0;
        });
        EXPECT_THROW(WriteFileAtomically(target, "new state that must not appear"), LauncherError);
    }
    // Shows that the write really passed through the hook, so the exception can be put down to the
    // injected fault.
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(ReadText(target), "old good state");
    EXPECT_THAT(Testing::FileNames(folder.Path()), testing::ElementsAre("settings.json"));
}

// Move is listed with two error values because both have to end alike: an exception, the old text
// in place and no temporary file.
INSTANTIATE_TEST_SUITE_P(Steps, AtomicFileFault,
                         testing::Values(InjectedFault{FileOperation::Create, EACCES},
                                         InjectedFault{FileOperation::Write, ENOSPC},
                                         InjectedFault{FileOperation::Move, EBUSY},
                                         InjectedFault{FileOperation::Move, EACCES}));

TEST_F(AtomicFile, ReportsTheOriginalFailureWhenTheTemporaryCannotBeRemoved) {
    WriteText(target, "old");
    // Two faults in a row: the move fails with ENOSPC, then removing the temporary file fails with
    // EACCES. The second one must not hide the first.
    Platform::ScopedFileFault fault([](FileOperation operation, const fs::path&) {
        return operation == FileOperation::Move ? ENOSPC : operation == FileOperation::Remove ? EACCES : 0;
    });
    try {
        WriteFileAtomically(target, "new");
        FAIL() << "the injected failure was not raised";
    } catch (const IoError& failure) {
        // Tells the two errors apart: only the move's ENOSPC means a full disk, so an exception
        // made from the failed removal would not pass.
        EXPECT_TRUE(failure.IsDiskFull());
    }
    EXPECT_EQ(ReadText(target), "old");
}

TEST_F(AtomicFile, MissingFolderFailsWithNotFound) {
    EXPECT_THROW(WriteFileAtomically(folder / "absent" / "file.json", "x"), NotFoundError);
    // The parent folder has to exist beforehand; a failed write must not create it as a side
    // effect. ArrivingFile, tested further down, does make its folders.
    EXPECT_FALSE(fs::exists(folder / "absent"));
}

TEST_F(AtomicFile, ArrivingContentIsPutInPlaceOnlyWhenWholeAndWritten) {
    struct Piece {
        std::int64_t offset;
        std::string text;
    };
    // A row gives the pieces in the order they are written, and what the target should hold
    // afterwards.
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        std::int64_t length;                 // told to TryPlace
        std::optional<FileOperation> fault;  // fails with ENOSPC from the second piece on
        std::optional<std::string> placed;   // else the old file stays
    };
    // "new " has 4 bytes and "content" has 7, so the second piece belongs at offset 4 and the
    // whole is 11 long. In the second row 16 wrong bytes arrive first; the piece at offset 0
    // starts over, and the longer first attempt must leave no tail. A gap (offset 5 after 4
    // bytes), a start at 4, a wrong total or no piece at all keeps the old file.
    const Case cases[] = {
        {"pieces in order", {{0, "new "}, {4, "content"}}, 11, {}, "new content"},
        {"a longer first attempt, then a whole one",
         {{0, "wrong and "}, {10, "longer"}, {0, "new "}, {4, "content"}},
         11,
         {},
         "new content"},
        {"a length that differs", {{0, "new "}, {4, "content"}}, 12, {}, {}},
        {"a piece out of order", {{0, "new "}, {5, "content"}}, 11, {}, {}},
        {"a piece before the first", {{4, "content"}}, 7, {}, {}},
        {"nothing written", {}, 0, {}, {}},
        {"a full disk", {{0, "new "}, {4, "content"}}, 11, FileOperation::Write, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for every case, since an earlier case may have replaced the content.
        WriteText(target, "old");
        bool placed = false;
        {
            // The inner block ends this object before the folder is listed, so its cleanup is part
            // of what is checked.
            ArrivingFile arriving(target);
            int writes = 0;
            // Optional, so that the hook is installed just for the case that needs it and can be
            // lifted before the block ends.
            std::optional<Platform::ScopedFileFault> fault;
            if (c.fault) {
                // The && counts matching operations only: the first raises writes to 1 and passes,
                // the second raises it to 2 and gets ENOSPC.
                fault.emplace([&](FileOperation operation, const fs::path&) {
                    return operation == *c.fault && ++writes > 1 ? ENOSPC : 0;
                });
            }
            for (const Piece& piece : c.pieces) {
                arriving.Write(
                    piece.offset,
                    std::span(reinterpret_cast<const std::uint8_t*>(piece.text.data()), piece.text.size()));
            }
            // Lifted before TryPlace, so a refusal must come from the write that failed earlier
            // and not from a fault while placing. Write itself reported nothing by exception.
            fault.reset();
            if (c.placed) {
                // Head gives the start of the content, at most HeadSize bytes. After a restart it
                // has to show the new bytes, not those of the first attempt.
                const auto head = arriving.Head();
                EXPECT_EQ(std::string(head.begin(), head.end()), c.placed->substr(0, ArrivingFile::HeadSize));
            }
            placed = arriving.TryPlace(c.length);
        }
        EXPECT_EQ(placed, c.placed.has_value());
        EXPECT_EQ(ReadText(target), c.placed.value_or("old"));
        EXPECT_THAT(Testing::FileNames(folder.Path()), testing::ElementsAre("settings.json"));
    }
}

TEST_F(AtomicFile, ArrivingContentThatIsNotPutInPlaceLeavesNothingBehind) {
    // Neither the temporary file nor the folders made for it.
    {
        ArrivingFile arriving(folder / "new" / "deeper" / "file.bin");
        const std::string text = "a piece";
        arriving.Write(0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        // The folders exist once a piece has been written. The object then goes out of scope
        // without TryPlace, and its end has to undo them.
        EXPECT_TRUE(fs::is_directory(folder / "new" / "deeper"));
    }
    EXPECT_THAT(Testing::FileNames(folder.Path()), testing::IsEmpty());
}

TEST_F(AtomicFile, SetAsideKeepsEveryVersionUnderANewName) {
    WriteText(target, "broken one");
    // The file is moved, not copied, which frees the target name for the second version.
    const fs::path first = SetAside(target, "corrupt");
    WriteText(target, "broken two");
    const fs::path second = SetAside(target, "corrupt");

    EXPECT_FALSE(fs::exists(target));
    EXPECT_NE(first, second);
    EXPECT_EQ(first.parent_path(), folder.Path());
    // The stamp counts whole seconds and both calls can fall within the same one, so the eight
    // hexadecimal digits are needed to keep the names apart.
    EXPECT_THAT(first.filename().string(),
                testing::MatchesRegex("settings\\.json\\.corrupt-[0-9]{14}-[0-9a-f]{8}"));
    EXPECT_EQ(ReadText(first), "broken one");
    EXPECT_EQ(ReadText(second), "broken two");
    EXPECT_EQ(Testing::FileNames(folder.Path()).size(), 2u);
}

TEST_F(AtomicFile, SetAsideOfAMissingFileFailsAndCreatesNothing) {
    EXPECT_THROW(SetAside(target, "corrupt"), NotFoundError);
    EXPECT_TRUE(Testing::FileNames(folder.Path()).empty());
}

// The current time in the same 14-digit form as the stamp in a set-aside name. All fields have a
// fixed width and run from year to second, so comparing two stamps as text compares their times.
std::string UtcStamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    // Fourteen digits and the terminator need 15 bytes; strftime leaves the buffer unspecified
    // when the text does not fit.
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
    return text;
}

TEST_F(AtomicFile, SetAsideStampIsUtcWhateverTheLocalZone) {
    // Fourteen hours east of UTC: a local-time stamp could never fall between the two readings.
    Testing::ScopedTimeZone zone("TST-14");
    WriteText(target, "x");
    // Read before and after the call, so the stamp has to lie between the two, even when a second
    // ticks over in the middle.
    const std::string before = UtcStamp();
    const fs::path aside = SetAside(target, "bad");
    const std::string after = UtcStamp();

    const std::string name = aside.filename().string();
    const std::string prefix = "settings.json.bad-";
    // A hard stop, because substr below relies on the prefix being there and throws when the name
    // is shorter than it.
    ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
    const std::string stamp = name.substr(prefix.size(), 14);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
}

TEST_F(AtomicFile, SweepRemovesOnlyTemporarySiblingsOfNamesWeWrite) {
    const std::string hex = "0123456789abcdef0123456789abcdef";
    const std::vector<std::string> ours = {"settings.json." + hex + ".tmp",
                                           "servers-live.json." + std::string(32, 'f') + ".tmp"};
    const std::vector<std::string> foreign = {
        "settings.json",
        "x.tmp",
        "settings.json." + hex.substr(1) + ".tmp",             // 31 digits
        "settings.json.0123456789ABCDEF0123456789ABCDEF.tmp",  // upper case
        "settings.json." + hex + "0.tmp",                      // 33 digits
        "settings.json." + hex + ".tmp.bak",
        "notes.txt." + hex + ".tmp",  // same form, a name we do not write
        "." + hex + ".tmp",
    };
    for (const auto& names : {ours, foreign}) {
        for (const std::string& name : names) {
            WriteText(folder / name, "x");
        }
    }
    fs::create_directories(folder / ("launcher.json." + hex + ".tmp"));  // a folder is not ours

    std::vector<std::string> lines;
    // The filter is given the name of the target, without the digits and suffix: it compares with
    // "settings.json" exactly, yet the temporary file of that name is removed.
    const std::vector<fs::path> removed = SweepStoppedWrites(
        folder.Path(),
        [](std::string_view name) { return name == "settings.json" || name.starts_with("servers-"); },
        [&](const std::string& line) { lines.push_back(line); });

    std::vector<fs::path> expected;
    for (const std::string& name : ours) {
        expected.push_back(folder / name);
        EXPECT_THAT(lines, testing::Contains("Removed stopped write: " + (folder / name).string()));
    }
    // Compared without order, since a directory listing promises none.
    EXPECT_THAT(removed, testing::UnorderedElementsAreArray(expected));
    EXPECT_EQ(lines.size(), ours.size());
    for (const std::string& name : foreign) {
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    }
    EXPECT_TRUE(fs::is_directory(folder / ("launcher.json." + hex + ".tmp")));
}

TEST_F(AtomicFile, SweepOfAMissingFolderDoesNothing) {
    std::vector<std::string> lines;
    // The filter accepts every name, so an empty result can only come from the folder being
    // absent.
    EXPECT_TRUE(SweepStoppedWrites(
                    folder / "absent", [](std::string_view) { return true; },
                    [&](const std::string& line) { lines.push_back(line); })
                    .empty());
    EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace QuendaLauncher
