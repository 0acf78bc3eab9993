// Launcher build chunks and the slices a manifest takes of them: a chunk's content never exceeds
// the size allowed for it (a chunk kept as stored is its bytes unchanged), and a slice is either
// inside the content or refused, whatever signed offset and size the manifest claims.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "QuendaLauncher/Services/LauncherUpdate/LauncherFileAssembly.h"
#include "tests/fuzz/FuzzFailures.h"
#include "tests/fuzz/FuzzSeeds.h"

namespace {

using namespace QuendaLauncher::LauncherFileAssembly;

constexpr std::size_t HeaderSize = 10;  // limit (2 bytes), offset (4), size (4), little-endian

std::string Header(std::uint16_t limit, std::int32_t offset, std::int32_t size) {
    std::string header(HeaderSize, '\0');
    std::memcpy(header.data(), &limit, 2);
    std::memcpy(header.data() + 2, &offset, 4);
    std::memcpy(header.data() + 6, &size, 4);
    return header;
}

std::string Deflated(const std::string& content) {
    uLongf size = compressBound(content.size());
    std::string stored(size, '\0');
    compress2(reinterpret_cast<Bytef*>(stored.data()), &size, reinterpret_cast<const Bytef*>(content.data()),
              content.size(), 6);
    stored.resize(size);
    return stored;
}

}  // namespace

std::vector<std::string> TarneskFuzzSeeds() {
    const std::string content(3000, 'q');
    return {Header(4000, 10, 100) + Deflated(content), Header(1000, 0, 1000) + Deflated(content),
            Header(100, -1, 5) + "raw bytes", Header(100, 2147483647, 2147483647) + Deflated("abc"),
            Header(0, 0, 0) + std::string("\x78\x9c", 2)};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < HeaderSize) {
        return 0;
    }
    std::uint16_t limit = 0;
    std::int32_t offset = 0;
    std::int32_t length = 0;
    std::memcpy(&limit, data, 2);
    std::memcpy(&offset, data + 2, 4);
    std::memcpy(&length, data + 6, 4);
    const std::span<const std::uint8_t> stored(data + HeaderSize, size - HeaderSize);

    const auto content = FuzzFailures::ReadOrRefuse([&] { return DecompressChunk(stored, limit); });
    if (!content) {
        return 0;
    }
    const bool asStored =
        content->size() == stored.size() && std::equal(stored.begin(), stored.end(), content->begin());
    if (content->size() > limit && !asStored) {
        std::abort();  // inflated past the declared size
    }
    const auto slice = FuzzFailures::ReadOrRefuse([&] { return SliceOf(*content, offset, length); });
    if (slice && (offset < 0 || length < 0 || slice->size() != static_cast<std::size_t>(length) ||
                  static_cast<std::int64_t>(offset) + length > static_cast<std::int64_t>(content->size()))) {
        std::abort();
    }
    return 0;
}
