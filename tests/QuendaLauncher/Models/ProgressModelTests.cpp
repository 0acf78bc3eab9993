// The in-process models of long operations: progress reports and files to repair.
#include <gtest/gtest.h>

#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/DualProgress.h"
#include "QuendaLauncher/Models/FileHashInfo.h"

namespace QuendaLauncher {
namespace {

TEST(DualProgress, NewReportHasTheDefaultCaptionsAndUnknownFigures) {
    const DualProgress progress;
    EXPECT_EQ(progress.CurrentFileCaption, "CURRENT FILE");
    EXPECT_EQ(progress.TransferredCaption, "TRANSFERRED");
    EXPECT_EQ(progress.TimeLeftCaption, "TIME LEFT");
    // Figures that are not known yet are -1, which keeps them apart from a real count of 0.
    EXPECT_EQ(progress.TransferredBytes, -1);
    EXPECT_EQ(progress.TotalBytes, -1);
    EXPECT_EQ(progress.RemainingBytes, -1);
    EXPECT_FALSE(progress.Phase.has_value());
    EXPECT_EQ(progress.Message, "");
}

TEST(DualProgress, WithPhaseKeepsEveryOtherField) {
    DualProgress progress;
    progress.Message = "Downloading";
    progress.OverallPercent = 40;
    progress.TransferredBytes = 1048576;
    progress.CurrentFileCaption = "FILES WRITTEN";
    // WithPhase returns a changed copy; the report it is called on keeps its own phase.
    const DualProgress moved = progress.WithPhase(DualProgress::PhaseInstalling);
    EXPECT_EQ(moved.Phase, 3);
    // Clearing the phase again must give back the starting report, so a field lost in the copy
    // breaks the equality if it differs from its default.
    EXPECT_EQ(moved.WithPhase(std::nullopt), progress);
}

TEST(FileHashInfo, MadeFromReleaseRecordsAndWrittenAsText) {
    FileEntry file;
    file.path = "a/b";
    file.hash = "h";
    file.size = 10;
    EXPECT_EQ(FileHashInfo::From(file).ToString(), "h 10 a/b");

    PckContainerEntry container;
    container.path = "ridazar\\configs.pck";
    container.archiveHash = "c";
    container.archiveSize = 7;
    // The archive's hash and size are used, and the path keeps its backslash as stored. There is
    // no container, since the file is one itself.
    EXPECT_EQ(FileHashInfo::From(container), (FileHashInfo{"c", "ridazar\\configs.pck", std::nullopt, 7}));

    PckInnerFileEntry inner;
    inner.innerPath = "\\\\configs\\a.txt";
    inner.hash = "i";
    inner.size = 3;
    // Leading backslashes go and the others become slashes, in the inner path as in the
    // container's.
    EXPECT_EQ(FileHashInfo::From(inner, container.Path()),
              (FileHashInfo{"i", "configs/a.txt", "ridazar/configs.pck", 3}));

    // An unknown size is left out of the text, not written as 0.
    EXPECT_EQ((FileHashInfo{"h", "a/b", std::nullopt, std::nullopt}).ToString(), "h a/b");
}

}  // namespace
}  // namespace QuendaLauncher
