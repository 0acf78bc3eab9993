// Outside archives through the reader: the input is the main file of an archive (and, when
// its first byte says so, its tail is split off as the .pkx). Opening and reading every entry
// either succeeds or fails with the library's error.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "Quenda.Data.Pck/PckErrors.h"
#include "Quenda.Data.Pck/PckWriter.h"
#include "tests/fuzz/FuzzScratch.h"
#include "tests/fuzz/FuzzSeeds.h"

namespace {

using namespace Quenda::Data::Pck;

// Writes the input to disk as an archive, opens it and reads its entries, accepting only a
// PckError as failure. The seeds are archives made by the library's own writer, so mutation starts
// from layouts the reader accepts. Seeds and inputs share this folder under different file names.
const std::filesystem::path& Folder() {
    return FuzzScratch::FolderPath("pck-fuzz");
}

void Write(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

using FuzzScratch::ReadAll;

}  // namespace

std::vector<std::string> TarneskFuzzSeeds() {
    const auto pck = Folder() / "seed.pck";
    std::vector<std::string> seeds;
    // Every seed archive is written to the same path, so each is read into memory before the next
    // replaces it.
    PckWriter::RewriteNewArchive(pck, {});
    seeds.push_back(ReadAll(pck));
    PckWriter::RewriteNewArchive(
        pck, {{"data\\a.txt", Bytes(300, 'a')}, {"\xE4\xB8\xAD", Bytes{1, 2, 3}}, {"b", Bytes(40, 'b')}});
    seeds.push_back(ReadAll(pck));
    PckWriter::RewriteNewArchive(pck, {{"x", Bytes(100, 'x')}}, 111);
    seeds.push_back(ReadAll(pck));
    const auto key = std::make_shared<const Bytes>(Bytes(64, 'k'));
    PckWriter::WriteArchive(pck, nullptr, {{"e", std::nullopt, key}}, PckWriter::GetKeys(0), 0x20002, "",
                            true, Bytes(16, 1), {});
    seeds.push_back(ReadAll(pck));
    std::filesystem::remove(pck);
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto pck = Folder() / "input.pck";
    const auto pkx = Folder() / "input.pkx";
    // A .pkx left by an earlier input would otherwise be taken as part of this archive.
    std::filesystem::remove(pkx);
    std::size_t mainSize = size;
    // The marker byte stays in the main file. An input of 101 bytes is split into 50 for the main
    // file and 51 for the .pkx.
    if (size > 16 && data[0] == 0x5A) {
        mainSize = size / 2;
        Write(pkx, data + mainSize, size - mainSize);
    }
    Write(pck, data, mainSize);
    try {
        // The callback answers every request with the 16 bytes of value 1 that the last seed is
        // also written with.
        auto info =
            PckArchiveReader::Open(pck, [](const auto&) { return std::optional<Bytes>(Bytes(16, 1)); });
        std::size_t read = 0;
        for (const auto& entry : info.Entries) {
            // Reads at most 64 entries, so an archive with a huge index can't stall the run.
            if (++read > 64) {
                break;
            }
            // Caught per entry, so that one damaged entry doesn't keep the later ones from being
            // read.
            try {
                const Bytes content = PckArchiveReader::ReadContent(info, entry);
                // Unpacked content must have the size the index claims. Entries that are not
                // compressed, or store no bytes, are exempt.
                if (entry.IsCompressed() && content.size() != entry.Size && entry.StoredLength() != 0) {
                    std::abort();
                }
            } catch (const PckError&) {
            }
        }
    } catch (const PckError&) {
    }
    return 0;
}
