#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "PW.Data.Pck/PckWriter.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "tests/fixtures/LogRecorder.h"
#include "tests/fixtures/PckFixtures.h"
#include "tests/fixtures/PckServiceFixtures.h"
#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
namespace Pck = PW::Data::Pck;
using PckFixtures::ToBytes;
using Testing::ArchiveContents;
using testing::ElementsAre;
using testing::HasSubstr;
using Testing::InnerFile;
using Testing::LogRecorder;
using testing::Pair;
using Testing::TempDirectory;

// A small single-file archive beside nothing else.
struct Live {
    TempDirectory folder;
    fs::path pck = folder / "models.pck";
    Pck::Bytes a = ToBytes("vertex bone vertex bone vertex bone");
    Pck::Bytes b = PckFixtures::Noise(700, 3);
    PckPatchService service{std::make_shared<Pck::PckArchiveService>()};

    Live() { Pck::PckWriter::RewriteNewArchive(pck, {{"models\\a.ski", a}, {"models\\b.ski", b}}); }
};

TEST(PckSafeDelta, AnArchiveWithRoomTakesTheDeltaInPlace) {
    Live live;
    const auto added = ToBytes("added");
    LogRecorder info(LogLevel::Info);

    live.service.ApplyPartialDeltaSafely(live.pck, {InnerFile("New/Added.txt", added)}, {"models/b.ski"}, {},
                                         {});

    EXPECT_THAT(ArchiveContents(live.pck),
                ElementsAre(Pair("models\\a.ski", live.a), Pair("new\\added.txt", added)));
    EXPECT_THAT(Testing::FileNames(live.folder.Path()), ElementsAre("models.pck"));
    const std::string path = live.pck.string();
    EXPECT_THAT(
        info.StartingWith("PCK write start: "),
        ElementsAre(HasSubstr(", mode=in-place-append, path=" + path +
                              ", isAesEncrypted=unknown, totalFiles=unknown, upserts=1, removals=1")));
    EXPECT_THAT(info.StartingWith("PCK write complete: "),
                ElementsAre(fmt::format("PCK write complete: mode=in-place-append, path={}, size={}", path,
                                        fs::file_size(live.pck))));
    EXPECT_THAT(info.StartingWith("PCK step: "),
                ElementsAre(testing::MatchesRegex(
                    "PCK step: models\\.pck installed, mode=in-place-append, in [0-9]+s")));
}

}  // namespace
}  // namespace QuendaLauncher
