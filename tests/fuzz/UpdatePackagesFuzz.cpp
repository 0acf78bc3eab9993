// What the update source serves as files rather than records: an install package (a zip whose
// wanted entries are extracted into the client folder) and the gzip copy of a manifest. The first
// byte picks the input, the rest is the file. Extraction either takes every wanted file with its
// expected content or refuses with a launcher failure, never writes outside the client folder
// and leaves no temporary file; inflation gives at most its limit of text or refuses.

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Update/Common/HashService.h"
#include "QuendaLauncher/Services/Update/Sources/ReleaseMetadata.h"
#include "QuendaLauncher/Services/Update/Sync/ZipExtraction.h"
#include "tests/fuzz/FuzzFailures.h"
#include "tests/fuzz/FuzzScratch.h"
#include "tests/fuzz/FuzzSeeds.h"

namespace {

using namespace QuendaLauncher;
namespace fs = std::filesystem;
using FuzzFailures::ReadOrRefuse;
using FuzzFailures::Require;

// The selectors of the readers, in the order the target runs them.
enum Kind : char { PackageZip, ManifestGzip };

constexpr std::size_t MaxManifestText = 64 * 1024;

// The files the fuzzed package is expected to hold, as the seeds make them.
struct Wanted {
    std::string_view Key;
    std::string Content;
};
const std::vector<Wanted>& WantedFiles() {
    static const std::vector<Wanted> files = {
        {"bin/Client.dll", std::string(300, 'a')},
        {"data/config.ini", "[Main]\r\nKey=1\r\n"},
        {"readme.txt", std::string(5000, 'r')},
    };
    return files;
}

const fs::path& Scratch() {
    return FuzzScratch::FolderPath("update-packages-fuzz");
}

// Every regular file under the folder, by its path.
std::vector<fs::path> FilesUnder(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_directory()) {
            files.push_back(entry.path());
        }
    }
    return files;
}

void Package(std::string_view bytes) {
    const fs::path root = FuzzScratch::FreshFolder("update-packages-fuzz", "run");
    const fs::path client = root / "client";
    fs::create_directories(client);
    const fs::path zip = root / "package.zip";
    FuzzScratch::WriteAll(zip, bytes);

    HashService hashes;
    PackageFileMap expected;
    for (const Wanted& file : WantedFiles()) {
        InstallArchiveFileEntry entry;
        entry.path = std::string(file.Key);
        entry.size = static_cast<std::int64_t>(file.Content.size());
        entry.hash = hashes.ComputeHash(file.Content);
        expected.emplace(std::string(file.Key), entry);
    }
    const bool extracted = ReadOrRefuse([&] {
                               ZipExtraction::ExtractPackageFiles(zip, expected, client, hashes, {});
                               return true;
                           }).has_value();
    // Only the zip and the client's files exist, each a wanted file with its content.
    for (const fs::path& file : FilesUnder(root)) {
        if (file == zip) {
            continue;
        }
        const std::string relative = file.lexically_relative(client).generic_string();
        bool known = false;
        for (const Wanted& wanted : WantedFiles()) {
            if (relative == wanted.Key) {
                known = true;
                Require(FuzzScratch::ReadAll(file) == wanted.Content);
            }
        }
        Require(known);
    }
    if (extracted) {
        for (const Wanted& wanted : WantedFiles()) {
            Require(fs::is_regular_file(client / fs::path(wanted.Key)));
        }
    }
}

void Gzip(std::string_view bytes) {
    const fs::path part = Scratch() / "manifest.json.gz.part";
    FuzzScratch::WriteAll(part, bytes);
    const auto text = ReadOrRefuse([&] { return ReleaseMetadata::InflateGzipFile(part, MaxManifestText); });
    Require(!text || (text->size() <= MaxManifestText && !text->starts_with("\xEF\xBB\xBF")));
}

std::string GzipOf(std::string_view text) {
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace

std::vector<std::string> TarneskFuzzSeeds() {
    std::vector<std::string> seeds;
    const fs::path path = Scratch() / "seed.zip";
    // A sound package, one that also names a path outside the folder, and one with a wrong size.
    const std::vector<std::vector<std::pair<std::string, std::string>>> packages = {
        {{"bin/", ""},
         {"bin/Client.dll", WantedFiles()[0].Content},
         {"DATA\\config.ini", WantedFiles()[1].Content},
         {"readme.txt", WantedFiles()[2].Content},
         {"extra.bin", "x"}},
        {{"readme.txt", WantedFiles()[2].Content}, {"../outside.txt", "x"}},
        {{"bin/Client.dll", WantedFiles()[0].Content + "more"}, {"readme.txt", "short"}},
    };
    for (const auto& package : packages) {
        for (const zip_int32_t method : {ZIP_CM_DEFLATE, ZIP_CM_STORE}) {
            int error = 0;
            zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
            for (const auto& [name, content] : package) {
                zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
                const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
                zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), method, 0);
            }
            zip_close(archive);
            seeds.push_back(SelectorSeed(PackageZip, FuzzScratch::ReadAll(path)));
        }
    }
    fs::remove(path);
    const std::string manifest = R"({"version":3,"files":[{"path":"a","size":1}]})";
    seeds.push_back(SelectorSeed(ManifestGzip, GzipOf("\xEF\xBB\xBF" + manifest)));
    seeds.push_back(SelectorSeed(ManifestGzip, GzipOf(manifest) + GzipOf(std::string(70000, ' '))));
    seeds.push_back(SelectorSeed(ManifestGzip, GzipOf(manifest).substr(0, 20)));
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunSelectedReader(data, size, {Package, Gzip});
    return 0;
}
