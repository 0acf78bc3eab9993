// Outside zips as payload bundles: indexing either succeeds or answers nothing, and a read
// never answers more bytes than a stored form of the expected inner file can take.

#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Pck/PckPayloadBundleStore.h"
#include "tests/fuzz/FuzzScratch.h"
#include "tests/fuzz/FuzzSeeds.h"

namespace {

using QuendaLauncher::PckPayloadBundle;
using QuendaLauncher::PckPayloadBundleStore;

// Feeds the input to the bundle store as if it were a downloaded zip, then asks for a few inner
// files under several claimed sizes. The seeds are real zips holding the names and sizes that are
// asked for, so mutation starts from archives whose lookups can get far. Seeds and store share
// this scratch folder.
const std::filesystem::path& Folder() {
    return FuzzScratch::FolderPath("bundle-fuzz");
}

using FuzzScratch::ReadAll;

}  // namespace

std::vector<std::string> TarneskFuzzSeeds() {
    const auto path = Folder() / "seed.zip";
    const std::string payloads[] = {std::string(300, 'a'), "b", std::string(70000, 'c')};
    std::vector<std::string> seeds;
    for (const zip_int32_t method : {ZIP_CM_DEFLATE, ZIP_CM_STORE}) {
        int error = 0;
        zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        const char* names[] = {"0a", "sub/1B", "2c"};
        for (int i = 0; i < 3; ++i) {
            // The last argument 0 leaves the buffer with the caller: libzip reads it only in
            // zip_close, so payloads must outlive the archive.
            zip_source_t* source = zip_source_buffer(archive, payloads[i].data(), payloads[i].size(), 0);
            const zip_int64_t index = zip_file_add(archive, names[i], source, 0);
            zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), method, 0);
        }
        // Closing is what writes the zip, so the file can be read only after it.
        zip_close(archive);
        seeds.push_back(ReadAll(path));
    }
    std::filesystem::remove(path);
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const PckPayloadBundle bundle{.path = std::string("fuzz.zip"), .size = 0, .fileCount = 1};
    // Takes the place of the network: whatever address is asked for, the target file receives the
    // fuzz input.
    const auto download = [&](const std::string&, const std::filesystem::path& target, std::stop_token) {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    };
    const auto store = PckPayloadBundleStore::Create(bundle, Folder(), download, {}, {}, false);
    if (!store) {
        return 0;
    }
    // The claimed sizes of the seeds lie around these.
    for (const std::int64_t expected : {std::int64_t{0}, std::int64_t{300}, std::int64_t{70000}}) {
        // Each key is tried with each size, so most claims are wrong: "2c" holds 70000 bytes in
        // the seeds, and with 300 claimed it may be answered only within the limit for 300.
        for (const char* key : {"0a", "1b", "2c"}) {
            if (const auto payload = store->TryGet(key, expected)) {
                if (static_cast<std::int64_t>(payload->size()) >
                    PckPayloadBundleStore::StoredSizeLimit(expected)) {
                    std::abort();
                }
            }
        }
    }
    return 0;
}
