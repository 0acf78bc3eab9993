#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Quenda.Data.Pck/PckArchiveAppendSaveEngine.h"
#include "Quenda.Data.Pck/PckErrors.h"
#include "Quenda.Data.Pck/PckSaveRecovery.h"
#include "QuendaLauncher/Models/PckContainerEntry.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Pck/PckTransactionJournals.h"
#include "QuendaLauncher/Services/Pck/PckWorkingPaths.h"
#include "tests/fixtures/LogRecorder.h"
#include "tests/fixtures/PckFixtures.h"
#include "tests/fixtures/PckServiceFixtures.h"
#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;
using PckFixtures::ToBytes;
using Testing::ArchiveContents;
using testing::ElementsAre;
using Testing::InnerFile;
using testing::IsEmpty;
using Testing::LogRecorder;
using testing::Pair;
using Testing::TempDirectory;

constexpr std::uint32_t kLimit = 0x7FFFFF00;
constexpr std::uint32_t kMetadataLimit = 0x10000000;

enum class Layout { Unsplit, IndexInPkx, IndexInPck };

const char* NameOf(Layout layout) {
    switch (layout) {
        case Layout::Unsplit:
            return "unsplit";
        case Layout::IndexInPkx:
            return "split, index in the .pkx";
        case Layout::IndexInPck:
            return "split, index in the .pck";
    }
    return "";
}

// An archive in one of the three layouts the in-place path tells apart. Split archives have a
// main file of the full 2 GiB, nearly all of it a hole, so they cost a few kilobytes on disk.
struct LayoutArchive {
    TempDirectory folder;
    fs::path pck = folder / "gfx.pck";
    fs::path pkx = folder / "gfx.pkx";
    fs::path journal = folder / "gfx.pck.inplacetx.json";
    fs::path backup = folder / "gfx.pck.inplacetx.bak";
    Pck::Bytes first = PckFixtures::Noise(3000, 1);
    Pck::Bytes second = PckFixtures::Noise(5000, 2);
    std::shared_ptr<Pck::PckArchiveService> archives = std::make_shared<Pck::PckArchiveService>();
    PckPatchService service{archives, IClock::System()};

    // indexOffset places the entry table of the third layout (the metadata block is the rest of
    // the main file).
    explicit LayoutArchive(Layout layout, std::uint32_t indexOffset = kLimit - (1u << 20)) {
        PckFixtures::FixtureArchive archive;
        archive.Entries = {{"gfx\\first.dds", first, false}, {"gfx\\second.dds", second, false}};
        if (layout == Layout::IndexInPkx) {
            archive.SplitAt = 1000;  // every entry in the .pkx
            archive.IndexInPkx = true;
        } else if (layout == Layout::IndexInPck) {
            archive.SplitAt = 4000;  // the first entry in the main file, the second in the .pkx
            archive.IndexOffset = indexOffset;
        }
        PckFixtures::WriteArchive(pck, archive);
    }

    std::map<std::string, Pck::Bytes> Contents() const { return ArchiveContents(pck); }
};

// What a file holds where anything is ever written: all of a small file; of a large one its
// length, its first 64 KiB and its last 2 MiB (the metadata region of the split fixtures).
struct Significant {
    std::uintmax_t length = 0;
    Pck::Bytes head;
    Pck::Bytes tail;
    friend bool operator==(const Significant&, const Significant&) = default;
};

Significant Read(const fs::path& path) {
    Significant bytes;
    if (!fs::exists(path)) {
        return bytes;
    }
    bytes.length = fs::file_size(path);
    std::ifstream in(path, std::ios::binary);
    const auto take = [&](std::uintmax_t from, std::uintmax_t count, Pck::Bytes& into) {
        into.resize(count);
        in.seekg(static_cast<std::streamoff>(from));
        in.read(reinterpret_cast<char*>(into.data()), static_cast<std::streamsize>(count));
    };
    if (bytes.length <= (4u << 20)) {
        take(0, bytes.length, bytes.head);
    } else {
        take(0, 64u << 10, bytes.head);
        take(bytes.length - (2u << 20), 2u << 20, bytes.tail);
    }
    return bytes;
}

struct PairBytes {
    Significant pck;
    Significant pkx;
    friend bool operator==(const PairBytes&, const PairBytes&) = default;
};

void PrintTo(const PairBytes& bytes, std::ostream* out) {
    const auto side = [](const Significant& file) {
        return fmt::format("{} bytes (sha256 head {}, tail {})", file.length,
                           PckFixtures::Sha256Hex(file.head), PckFixtures::Sha256Hex(file.tail));
    };
    *out << ".pck " << side(bytes.pck) << ", .pkx " << side(bytes.pkx);
}

PairBytes ReadPair(const LayoutArchive& archive) {
    return PairBytes{Read(archive.pck), Read(archive.pkx)};
}

// Stops the library at a named step of its save with an error, as a failing disk would.
class FailAtStep {
public:
    explicit FailAtStep(std::string step) {
        Pck::PckSaveSteps::SetObserver([step = std::move(step)](std::string_view reached) {
            if (reached == step) {
                throw Pck::PckError(Pck::PckErrorKind::Io, "disk gone at " + step);
            }
        });
    }
    ~FailAtStep() { Pck::PckSaveSteps::SetObserver({}); }
};

TEST(PckAppendPaths, EachLayoutAppendsInPlaceUnderItsJournal) {
    struct Case {
        Layout layout;
        std::vector<std::string> journalKeys;
        bool backup;
    };
    const std::vector<std::string> four = {"livePckPath", "originalLength", "safeHeaderBase64", "hasPkx"};
    std::vector<std::string> split = four;
    split.insert(split.end(), {"pkxPath", "pkxOriginalLength", "metadataOffset"});
    std::vector<std::string> withBackup = split;
    withBackup.push_back("metadataBackupPath");
    const Case cases[] = {{Layout::Unsplit, four, false},
                          {Layout::IndexInPkx, split, false},
                          {Layout::IndexInPck, withBackup, true}};
    // Each layout as the append reads it itself, and as a caller that has just read it hands it over.
    std::vector<std::pair<Case, bool>> runs;
    for (const Case& c : cases) {
        runs.emplace_back(c, false);
        runs.emplace_back(c, true);
    }
    for (const auto& [c, readByCaller] : runs) {
        SCOPED_TRACE(fmt::format("{}, read by the caller: {}", NameOf(c.layout), readByCaller));
        LayoutArchive archive(c.layout);
        const PairBytes before = ReadPair(archive);
        std::optional<Pck::PckMutableArchive> read;
        if (readByCaller) {
            read = archive.archives->OpenArchive(archive.pck, {});
        }
        const auto added = ToBytes("added");
        // Seen while the library fetches the new content, after the journal was written.
        nlohmann::ordered_json journal;
        std::optional<Pck::Bytes> backup;
        const auto observe = [&] {
            journal = nlohmann::ordered_json::parse(Testing::ReadText(archive.journal));
            if (fs::exists(archive.backup)) {
                backup = PckFixtures::ReadFile(archive.backup);
            }
        };
        LogRecorder info(LogLevel::Info);

        EXPECT_TRUE(archive.service.Appends().TryApplyPartialDeltaInPlace(
            PckWorkingPaths::For(archive.pck), {InnerFile("gfx/added.txt", added, observe)},
            {"GFX\\FIRST.DDS"}, {}, {}, std::move(read)));

        std::vector<std::string> keys;
        for (const auto& item : journal.items()) {
            keys.push_back(item.key());
        }
        EXPECT_EQ(keys, c.journalKeys);
        EXPECT_EQ(journal["livePckPath"], archive.pck.string());
        EXPECT_EQ(journal["originalLength"], before.pck.length);
        EXPECT_EQ(journal["hasPkx"], c.layout != Layout::Unsplit);
        if (c.layout != Layout::Unsplit) {
            EXPECT_EQ(journal["pkxPath"], archive.pkx.string());
            EXPECT_EQ(journal["pkxOriginalLength"], before.pkx.length);
            EXPECT_EQ(journal["metadataOffset"], c.backup ? kLimit - (1u << 20) : 0u);
        }
        ASSERT_EQ(backup.has_value(), c.backup);
        if (c.backup) {
            // The main file from the entry table to its end, as it was.
            EXPECT_EQ(journal["metadataBackupPath"], archive.backup.string());
            ASSERT_EQ(backup->size(), 1u << 20);
            EXPECT_TRUE(
                std::equal(backup->end() - (1 << 20), backup->end(), before.pck.tail.end() - (1 << 20)));
        }
        EXPECT_THAT(archive.Contents(),
                    ElementsAre(Pair("gfx\\added.txt", added), Pair("gfx\\second.dds", archive.second)));
        EXPECT_FALSE(fs::exists(archive.journal));
        EXPECT_FALSE(fs::exists(archive.backup));
        EXPECT_THAT(
            info.StartingWith("PCK in-place append complete: "),
            ElementsAre(fmt::format("PCK in-place append complete: {} (split={})", archive.pck.string(),
                                    c.layout == Layout::Unsplit ? "False" : "True")));
    }
}

TEST(PckAppendPaths, ArchivesTheInPlacePathDoesNotApplyToAreLeftAsTheyWere) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<LayoutArchive>()> make;
        const char* warning;  // none: declined without a line
    };
    const Case cases[] = {
        {"a .pck of 11 bytes",
         [] {
             auto a = std::make_unique<LayoutArchive>(Layout::Unsplit);
             PckFixtures::WriteFile(a->pck, Pck::Bytes(11, 0x20));
             return a;
         },
         nullptr},
        {"an entry table past the end of the .pck",
         [] {
             // An unsplit archive cut at its entry table, the rest moved to a .pkx: it still
             // reads, through the joined view of both files, with its table beyond the .pck.
             auto a = std::make_unique<LayoutArchive>(Layout::Unsplit);
             const Pck::Bytes whole = PckFixtures::ReadFile(a->pck);
             const std::size_t table = 12 + a->first.size() + a->second.size();
             PckFixtures::WriteFile(a->pck, Pck::Bytes(whole.begin(), whole.begin() + table));
             PckFixtures::WriteFile(a->pkx, Pck::Bytes(whole.begin() + table, whole.end()));
             return a;
         },
         nullptr},
        {"a metadata block one byte over 256 MiB",
         [] { return std::make_unique<LayoutArchive>(Layout::IndexInPck, kLimit - kMetadataLimit - 1); },
         "PCK in-place append declined (metadata block too large): {}, block=268435457 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<LayoutArchive> archive = c.make();
        const PairBytes before = ReadPair(*archive);
        const std::vector<std::string> files = Testing::FileNames(archive->folder.Path());
        LogRecorder log;

        EXPECT_FALSE(archive->service.Appends().TryApplyPartialDeltaInPlace(
            PckWorkingPaths::For(archive->pck), {InnerFile("x.txt", ToBytes("x"))}, {"gfx\\first.dds"}, {},
            {}));

        EXPECT_EQ(ReadPair(*archive), before);
        EXPECT_EQ(Testing::FileNames(archive->folder.Path()), files);
        if (c.warning == nullptr) {
            EXPECT_THAT(log.Lines(), IsEmpty());
        } else {
            EXPECT_THAT(log.At(LogLevel::Warning),
                        ElementsAre(fmt::format(fmt::runtime(c.warning), archive->pck.string())));
        }
    }
}

TEST(PckAppendPaths, AMetadataBlockOfExactly256MiBIsCopiedAside) {
    // The copy is made to fail, so that the test writes none of its 256 MiB: reaching it shows
    // that the block was accepted, and the failure is reverted before it is passed on.
    LayoutArchive archive(Layout::IndexInPck, kLimit - kMetadataLimit);
    const PairBytes before = ReadPair(archive);
    const Platform::ScopedFileFault full([&](Platform::FileOperation operation, const fs::path& path) {
        return operation == Platform::FileOperation::Create && path.filename() == archive.backup.filename()
                   ? ENOSPC
                   : 0;
    });
    Testing::WarningRecorder warnings;

    EXPECT_THROW(archive.service.Appends().TryApplyPartialDeltaInPlace(
                     PckWorkingPaths::For(archive.pck), {InnerFile("x.txt", ToBytes("x"))}, {}, {}, {}),
                 IoError);

    EXPECT_THAT(warnings.Lines(), IsEmpty());
    EXPECT_EQ(ReadPair(archive), before);
    EXPECT_THAT(Testing::FileNames(archive.folder.Path()), ElementsAre("gfx.pck", "gfx.pkx"));
}

TEST(PckAppendPaths, AFailedInPlaceAppendIsRevertedOrLeftWholeForRecovery) {
    for (const Layout layout : {Layout::Unsplit, Layout::IndexInPkx, Layout::IndexInPck}) {
        for (const bool revertFails : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, revert {}", NameOf(layout), revertFails ? "fails" : "works"));
            LayoutArchive archive(layout);
            if (layout == Layout::IndexInPkx) {
                // Left by an earlier run; this layout copies no region aside, so it is no part
                // of the append's journal and must not be written back by its recovery.
                PckFixtures::WriteFile(archive.backup, Pck::Bytes(64, 0xEE));
            }
            const PairBytes before = ReadPair(archive);
            const auto contents = archive.Contents();
            LogRecorder errors(LogLevel::Error);
            {
                // The error comes once the append is whole and the library's own undo record is
                // gone, so only the journal can take the archive back.
                const FailAtStep fail("append-committed");
                const Platform::ScopedFileFault locked(
                    [&](Platform::FileOperation operation, const fs::path& path) {
                        return revertFails && operation == Platform::FileOperation::Write &&
                                       path.filename() == archive.pck.filename()
                                   ? EACCES
                                   : 0;
                    });
                EXPECT_THROW(archive.service.Appends().TryApplyPartialDeltaInPlace(
                                 PckWorkingPaths::For(archive.pck),
                                 {InnerFile("gfx/added.txt", ToBytes("added"))}, {"gfx/first.dds"}, {}, {}),
                             ArchiveFailure);
            }
            if (revertFails) {
                EXPECT_NE(ReadPair(archive), before);
                EXPECT_TRUE(fs::exists(archive.journal));
                EXPECT_EQ(fs::exists(archive.backup), layout == Layout::IndexInPck);
                EXPECT_THAT(
                    errors.Lines(),
                    ElementsAre(testing::StartsWith(
                        "PCK in-place append could not be reverted, keeping journal+backup for recovery: " +
                        archive.pck.string())));
                archive.service.Recovery().RecoverInPlaceTransaction(PckWorkingPaths::For(archive.pck), {});
            } else {
                EXPECT_THAT(errors.Lines(), IsEmpty());
            }
            EXPECT_EQ(ReadPair(archive), before);
            EXPECT_FALSE(fs::exists(archive.journal));
            EXPECT_FALSE(fs::exists(archive.backup));
            EXPECT_EQ(archive.Contents(), contents);
        }
    }
}

TEST(PckAppendPaths, AStoppedOrRefusedInPlaceAppendLeavesTheArchiveAsItWas) {
    struct Case {
        const char* name;
        bool strayPkx;
    };
    for (const Case& c : {Case{"stopped", false}, Case{"a stray .pkx beside a single file", true}}) {
        SCOPED_TRACE(c.name);
        LayoutArchive archive(Layout::Unsplit);
        if (c.strayPkx) {
            PckFixtures::WriteFile(archive.pkx, ToBytes("left over"));
        }
        const PairBytes before = ReadPair(archive);
        const auto contents = archive.Contents();
        std::stop_source stop;
        const auto apply = [&] {
            archive.service.Appends().TryApplyPartialDeltaInPlace(
                PckWorkingPaths::For(archive.pck),
                {InnerFile("gfx/added.txt", ToBytes("added"), [&] { stop.request_stop(); })}, {}, {},
                c.strayPkx ? std::stop_token() : stop.get_token());
        };
        if (c.strayPkx) {
            // The append reads the stray file as the archive's overflow part; its own check
            // fails, and the archive is put back.
            EXPECT_THROW(apply(), ArchiveFailure);
        } else {
            EXPECT_THROW(apply(), CancelledError);
        }
        EXPECT_EQ(ReadPair(archive), before);
        EXPECT_EQ(archive.Contents(), contents);
        const std::vector<std::string> files =
            c.strayPkx ? std::vector<std::string>{"gfx.pck", "gfx.pkx"} : std::vector<std::string>{"gfx.pck"};
        EXPECT_EQ(Testing::FileNames(archive.folder.Path()), files);
    }
}

// The journal outliving a finished append would have it reverted at the next start, so the
// append is not reported done while the journal cannot be removed. The recovery that runs before a
// verification undoes it as well, so nobody verifies an archive the next writer would revert.
TEST(PckAppendPaths, AnAppendWhoseJournalCannotBeRemovedFailsAndIsRevertedLater) {
    const std::vector<std::pair<const char*, void (PckRecovery::*)(const PckWorkingPaths&, std::stop_token)>>
        recoveries = {{"before a write", &PckRecovery::RecoverInPlaceTransaction},
                      {"before a verification", &PckRecovery::RecoverPendingTransaction}};
    for (const auto& [when, recover] : recoveries) {
        SCOPED_TRACE(when);
        LayoutArchive archive(Layout::IndexInPck);
        const PairBytes before = ReadPair(archive);
        const auto contents = archive.Contents();
        {
            const Platform::ScopedFileFault stuck(
                [&](Platform::FileOperation operation, const fs::path& path) {
                    return operation == Platform::FileOperation::Remove &&
                                   path.filename() == archive.journal.filename()
                               ? EBUSY
                               : 0;
                });
            EXPECT_THROW(archive.service.Appends().TryApplyPartialDeltaInPlace(
                             PckWorkingPaths::For(archive.pck),
                             {InnerFile("gfx/added.txt", ToBytes("added"))}, {}, {}, {}),
                         IoError);
        }
        EXPECT_TRUE(fs::exists(archive.journal));
        EXPECT_TRUE(fs::exists(archive.backup));

        (archive.service.Recovery().*recover)(PckWorkingPaths::For(archive.pck), {});

        EXPECT_EQ(ReadPair(archive), before);
        EXPECT_EQ(archive.Contents(), contents);
        EXPECT_THAT(Testing::FileNames(archive.folder.Path()), ElementsAre("gfx.pck", "gfx.pkx"));
    }
}

TEST(PckAppendPaths, AStagedAppendExtendsACopyOfTheLivePairOrLeavesTheCopy) {
    for (const bool declines : {false, true}) {
        SCOPED_TRACE(declines ? "declined" : "taken");
        LayoutArchive archive(Layout::Unsplit);
        const Pck::Bytes live = PckFixtures::ReadFile(archive.pck);
        const fs::path staged = archive.pck.string() + ".new";
        PckRepairTransactionJournal journal =
            PckTransactionJournals::CreateRepairJournal(PckWorkingPaths::For(archive.pck));
        std::optional<Testing::AppendMemoryLimit> limit;
        if (declines) {
            limit.emplace(*archive.archives, 1);
        }
        const auto added = ToBytes("added");
        LogRecorder info(LogLevel::Info);

        EXPECT_EQ(archive.service.Appends().TryApplyPartialDeltaByStagedAppend(
                      journal, {InnerFile("gfx/added.txt", added)}, {"gfx/first.dds"}, {}, {}),
                  !declines);

        EXPECT_EQ(PckFixtures::ReadFile(archive.pck), live);
        const std::string path = archive.pck.string();
        std::vector<std::string> lines = {"PCK save path: .new append attempt for " + path +
                                          " (1 upserts, 1 removals)"};
        if (declines) {
            EXPECT_EQ(PckFixtures::ReadFile(staged), live);
            lines.push_back("PCK .new append unavailable, falling back to .new stream rewrite: " + path +
                            " (reason: new content needs more memory than an append may hold (1 bytes))");
        } else {
            EXPECT_THAT(ArchiveContents(staged),
                        ElementsAre(Pair("gfx\\added.txt", added), Pair("gfx\\second.dds", archive.second)));
            lines.push_back("PCK .new append complete: " + path);
        }
        EXPECT_EQ(info.Containing(".new append"), lines);
    }
}

TEST(PckAppendPaths, AStagedAppendOfAnEncryptedArchiveUsesTheKeyOfTheArchiveItStandsFor) {
    // The archive service knows the key only by the live archive's own path; the stage
    // ("interfaces.pck.new") gets it from the patch service's keys, asked by logical name.
    TempDirectory folder;
    const fs::path live = folder / "interfaces.pck";
    const Pck::Bytes key(32, 0x5A);
    std::vector<std::string> asked;
    PckPatchService service(
        std::make_shared<Pck::PckArchiveService>([&](const fs::path& path) -> std::optional<Pck::Bytes> {
            return path == live ? std::optional(key) : std::nullopt;
        }),
        IClock::System(), [&](const fs::path& name) -> std::optional<Pck::Bytes> {
            asked.push_back(name.string());
            return key;
        });
    PckContainerEntry record;
    record.isAesEncrypted = true;
    service.Delta().CreateEmptyArchive(live, &record, {});
    const auto first = ToBytes("first");
    service.Delta().ApplyPartialDelta(live, {InnerFile("first.txt", first)}, {}, {}, {});
    PckRepairTransactionJournal journal =
        PckTransactionJournals::CreateRepairJournal(PckWorkingPaths::For(live));
    const auto second = ToBytes("second");
    asked.clear();

    EXPECT_TRUE(service.Appends().TryApplyPartialDeltaByStagedAppend(
        journal, {InnerFile("second.txt", second)}, {}, {}, {}));

    EXPECT_THAT(asked, ElementsAre("interfaces.pck"));
    const Pck::PckArchiveService anyPath([&](const fs::path&) { return std::optional(key); });
    EXPECT_THAT(ArchiveContents(live.string() + ".new", anyPath),
                ElementsAre(Pair("first.txt", first), Pair("second.txt", second)));
}

}  // namespace
}  // namespace QuendaLauncher
