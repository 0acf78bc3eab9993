// The records that settle an interrupted change of a live archive, as a crash or a disk fault
// may leave them: the repair journal, the in-place journal and the append's undo record. The
// first byte picks the record, the rest is its content. Each read gives a record or refuses
// clearly, and a record it gives writes back to one that reads the same.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "Quenda.Data.Pck/PckErrors.h"
#include "Quenda.Data.Pck/PckFormat.h"
#include "Quenda.Data.Pck/PckSaveRecovery.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Pck/PckTransactionJournals.h"
#include "tests/fuzz/FuzzFailures.h"
#include "tests/fuzz/FuzzScratch.h"
#include "tests/fuzz/FuzzSeeds.h"

namespace {

using namespace QuendaLauncher;
using Quenda::Data::Pck::PckAppendUndo;
using Quenda::Data::Pck::PckSaveRecovery;
namespace fs = std::filesystem;
using FuzzFailures::ReadOrRefuse;

enum Kind : char { RepairJournal, InPlaceJournalFile, AppendUndoRecord, KindCount };

const fs::path& Folder() {
    return FuzzScratch::FolderPath("pck-journals-fuzz");
}

void Repair(std::string_view bytes) {
    const fs::path file = Folder() / "c.pck.repair.json";
    FuzzScratch::WriteAll(file, bytes);
    const auto journal = ReadOrRefuse([&] { return PckTransactionJournals::LoadRepairJournal(file); });
    if (!journal) {
        return;
    }
    if (P2PJsonContext::Deserialize<PckRepairTransactionJournal>(P2PJsonContext::Serialize(*journal)) !=
        journal) {
        std::abort();
    }
    // Saving, migrating and rolling back act on the paths the journal names: not here.
    PathSetIgnoringCase keep;
    ReadOrRefuse([&] {
        PckTransactionJournals::AddKeptWorkingPaths(*journal, keep);
        return true;
    });
}

void InPlace(std::string_view bytes) {
    const fs::path file = Folder() / "c.pck.inplace.json";
    FuzzScratch::WriteAll(file, bytes);
    const auto journal = ReadOrRefuse([&] { return PckTransactionJournals::ReadInPlaceJournal(file); });
    if (!journal) {
        return;
    }
    const std::vector<std::uint8_t> header = journal->SafeHeader.value_or(std::vector<std::uint8_t>());
    const fs::path again = Folder() / "again.inplace.json";
    PckTransactionJournals::WriteInPlaceJournal(again, journal->TargetPath, journal->OriginalLength, header,
                                                journal->HasPkx, journal->PkxPath.value_or(""),
                                                journal->PkxOriginalLength, journal->MetadataOffset,
                                                journal->MetadataBackupPath);
    const InPlaceJournal reread = PckTransactionJournals::ReadInPlaceJournal(again);
    // The overflow's members are written only for a split archive.
    if (reread.TargetPath != journal->TargetPath || reread.OriginalLength != journal->OriginalLength ||
        reread.SafeHeader != header || reread.HasPkx != journal->HasPkx ||
        (journal->HasPkx && (reread.PkxOriginalLength != journal->PkxOriginalLength ||
                             reread.MetadataOffset != journal->MetadataOffset))) {
        std::abort();
    }
}

// The record's checksum is added here, so that the fuzzer reaches what lies past it.
void Undo(std::string_view bytes) {
    const fs::path main = Folder() / "u.pck";
    Quenda::Data::Pck::Bytes record(bytes.begin(), bytes.end());
    const std::uint32_t crc = Quenda::Data::Pck::Crc32(record);
    for (int shift = 0; shift < 32; shift += 8) {
        record.push_back(static_cast<std::uint8_t>(crc >> shift));
    }
    FuzzScratch::WriteAll(PckSaveRecovery::AppendUndoPath(main),
                          std::string_view(reinterpret_cast<const char*>(record.data()), record.size()));
    std::optional<PckAppendUndo> undo;
    try {
        undo = PckAppendUndo::Load(main);
    } catch (const Quenda::Data::Pck::PckError&) {
        return;
    }
    if (!undo) {
        return;
    }
    const fs::path again = Folder() / "again.pck";
    undo->Save(again);
    const auto reread = PckAppendUndo::Load(again);
    PckAppendUndo::Remove(again);
    if (!reread || reread->MainLength != undo->MainLength || reread->HasPkx != undo->HasPkx ||
        reread->PkxLength != undo->PkxLength || reread->Regions.size() != undo->Regions.size()) {
        std::abort();
    }
    for (std::size_t i = 0; i < undo->Regions.size(); ++i) {
        if (reread->Regions[i].Offset != undo->Regions[i].Offset ||
            reread->Regions[i].Data != undo->Regions[i].Data) {
            std::abort();
        }
    }
}

}  // namespace

std::vector<std::string> TarneskFuzzSeeds() {
    using namespace std::string_literals;
    // Magic, main length, split, .pkx length, two regions (the head and an index region).
    const std::string undo = "PCKUNDO1"s + "\x00\x10\0\0\0\0\0\0"s + "\x01"s + "\x20\0\0\0\0\0\0\0"s +
                             "\x02\0\0\0"s + std::string(8, '\0') + "\x04\0\0\0"s + "HEAD"s +
                             "\x00\x0f\0\0\0\0\0\0"s + "\x02\0\0\0"s + "ix"s;
    return {
        SelectorSeed(
            RepairJournal,
            R"({"transactionId":"0123456789abcdef0123456789abcdef","livePckPath":"/g/c.pck","livePkxPath":"/g/c.pkx",)"
            R"("stagedPckPath":"/g/c.pck.new","backupPckPath":"/g/c.pck.old","state":"backed-up",)"
            R"("hadLivePck":true,"hadLivePkx":false})"),
        SelectorSeed(RepairJournal, "null"),
        SelectorSeed(
            InPlaceJournalFile,
            R"({"livePckPath":"/g/c.pck","originalLength":4096,"safeHeaderBase64":"AAECAwQFBgcICQoL","hasPkx":true,)"
            R"("pkxPath":"/g/c.pkx","pkxOriginalLength":"12","metadataOffset":4000,"metadataBackupPath":"/g/m.bak"})"),
        SelectorSeed(InPlaceJournalFile,
                     R"({"livePckPath":null,"originalLength":1.5,"safeHeaderBase64":"A=","hasPkx":"yes"})"),
        SelectorSeed(AppendUndoRecord, undo),
        SelectorSeed(AppendUndoRecord, "PCKUNDO1"s + std::string(17, '\0') + "\xff\xff\xff\xff"s),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (static_cast<Kind>(data[0] % KindCount)) {
        case RepairJournal:
            Repair(bytes);
            break;
        case InPlaceJournalFile:
            InPlace(bytes);
            break;
        case AppendUndoRecord:
            Undo(bytes);
            break;
        case KindCount:
            break;
    }
    return 0;
}
