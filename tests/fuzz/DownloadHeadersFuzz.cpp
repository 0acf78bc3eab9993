// What a server's header lines and a partial download's records on disk hold: header fields and
// Content-Length, the range validator taken from them and kept beside the partial data, and the
// record of a parallel download's parts. The input is a header block; the last line is also read
// as a validator file and as a parts record.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Services/Http/Client/HttpMessages.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadValidators.h"
#include "tests/fuzz/FuzzScratch.h"
#include "tests/fuzz/FuzzSeeds.h"

namespace {

using namespace QuendaLauncher;
namespace fs = std::filesystem;

const fs::path& Folder() {
    return FuzzScratch::FolderPath("download-headers-fuzz");
}

bool HasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// A validator as the file beside partial data gives it back: trimmed text that a header can carry.
void CheckStored(const std::optional<std::string>& validator) {
    if (validator && (validator->empty() || validator->size() > 1024 || HasControl(*validator) ||
                      Trim(*validator) != *validator)) {
        std::abort();
    }
}

void Headers(std::string_view block, std::string_view last) {
    HttpResponse response;
    response.Status = 200;
    for (std::size_t start = 0; start < block.size();) {
        const std::size_t end = std::min(block.find('\n', start), block.size());
        const std::string_view line = block.substr(start, end - start + (end < block.size() ? 1 : 0));
        start = end + 1;
        if (line.starts_with("HTTP/") || Trim(line).empty()) {
            continue;
        }
        const std::size_t before = response.Headers.Count(Trim(line.substr(0, line.find(':'))));
        if (response.Headers.AddLine(line)) {
            const auto& [name, value] = *std::prev(response.Headers.end());
            if (name != Trim(name) || value != Trim(value) || response.Headers.Count(name) != before + 1) {
                std::abort();
            }
        }
    }
    if (const auto length = response.ContentLength(); length && *length < 0) {
        std::abort();
    }

    // The validator of a response goes to disk and comes back unless a header could not carry it,
    // and the response it came from never contradicts it.
    const auto validator = RangeValidatorOf(response);
    const fs::path file = Folder() / "file.bin.validator";
    if (validator) {
        if (ContradictsValidator(response, *validator)) {
            std::abort();
        }
        WriteValidator(file, validator);
        const auto stored = ReadValidator(file);
        if (stored != validator && (stored || !HasControl(*validator))) {
            std::abort();
        }
    }

    FuzzScratch::WriteAll(file, last);
    const auto stored = ReadValidator(file);
    CheckStored(stored);
    const int count = RecordedSegmentCount(stored);
    if (count < 0 || count > 1000) {
        std::abort();
    }
    const int segments = block.empty() ? 0 : static_cast<unsigned char>(block[0]) * 8;
    if (RecordedSegmentCount(PartsRecord(response.ContentLength().value_or(-1), segments, stored)) !=
        std::min(segments, 1000)) {
        std::abort();
    }
}

}  // namespace

std::vector<std::string> TarneskFuzzSeeds() {
    return {
        "HTTP/1.1 200 OK\r\nContent-Length: 33554432\r\nETag: \"abc\"\r\n"
        "Last-Modified: Wed, 02 Mar 2026 10:20:30 GMT\r\n\r\n67108864 4 \"abc\"",
        "HTTP/2 206\r\ncontent-length:  +12 \r\netag: W/\"weak\"\r\nlast-modified:\tMon, 01 Jan 2001 "
        "00:00:00 GMT\r\n"
        "\r\n67108864 9999999999 Mon",
        "Content-Length: -0\nContent-Length: 18446744073709551616\n: empty name\nno colon\n\n1 2",
        "ETag: \"\x01\"\nLast-Modified: \"x\"\n\n\"x\"",
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.rfind('\n');
    Headers(input, cut == std::string_view::npos ? input : input.substr(cut + 1));
    return 0;
}
