// What the launcher keeps of the service's web site between runs, and the dates the site sends:
// the entity tag beside a cached text download, a Last-Modified date, the guild-icon manifest
// and the guild-icon state, and the stamps taken from a cached file's own times. The first byte
// picks the input, the rest is its content. Nothing read here ever fails: it gives a value or
// nothing, and what goes back to the server is a single header line.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/GuildIcons/GuildIconService.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadValidators.h"
#include "QuendaLauncher/Services/Http/Origin/ResumingStream.h"
#include "QuendaLauncher/Utils/LocalHashCache.h"
#include "tests/fuzz/FuzzFailures.h"
#include "tests/fuzz/FuzzScratch.h"
#include "tests/fuzz/FuzzSeeds.h"

namespace {

using namespace QuendaLauncher;
namespace fs = std::filesystem;
using FuzzFailures::Require;

// The selectors of the readers, in the order the target runs them.
enum Kind : char { EntityTagFile, HttpDate, GuildManifest, GuildState, FileTimes };

const fs::path& Scratch() {
    return FuzzScratch::FolderPath("site-caches-fuzz");
}

bool HeaderSafe(std::string_view text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

void EntityTag(std::string_view bytes) {
    const fs::path copy = Scratch() / "news.json";
    FuzzScratch::WriteAll(copy, "{}");
    FuzzScratch::WriteAll(Scratch() / "news.json.etag", bytes);
    if (const auto condition = CachedCopyCondition(copy)) {
        Require(condition->first == "If-None-Match" && !condition->second.empty() &&
                condition->second.size() <= 1024 && HeaderSafe(condition->second));
    }
}

void Date(std::string_view bytes) {
    const auto seconds = ParseHttpDate(bytes);
    if (!seconds || *seconds < 0 || *seconds > 253'402'300'799) {
        return;
    }
    // A date within the calendar reads back as itself from the form the launcher sends.
    const auto time = std::chrono::system_clock::time_point(
        std::chrono::seconds(std::min<std::int64_t>(*seconds, 4'000'000'000)));
    const std::string formatted = FormatHttpDate(time);
    Require(HeaderSafe(formatted) &&
            ParseHttpDate(formatted) ==
                std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
}

void Manifest(std::string_view bytes) {
    if (const auto manifest = GuildIconService::ParseManifest(bytes)) {
        Require(!manifest->ImageUrl.empty() && !manifest->IndexUrl.empty());
    }
}

void State(std::string_view bytes) {
    const fs::path file = Scratch() / GuildIconService::StateFileName;
    FuzzScratch::WriteAll(file, bytes);
    const GuildIconService::GuildAtlasState state = GuildIconService::LoadState(file);
    // What was read is written and read back the same.
    GuildIconService::SaveState(file, state);
    Require(GuildIconService::LoadState(file) == state);
}

// The input's first 8 bytes are the seconds of a file's last write, the next 4 its nanoseconds.
void Times(std::string_view bytes) {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    std::memcpy(&seconds, bytes.data(), std::min<std::size_t>(bytes.size(), sizeof seconds));
    if (bytes.size() > sizeof seconds) {
        std::memcpy(&nanoseconds, bytes.data() + sizeof seconds,
                    std::min<std::size_t>(bytes.size() - sizeof seconds, sizeof nanoseconds));
    }
    const fs::path file = Scratch() / "surfaces.pck";
    FuzzScratch::WriteAll(file, "pck");
    std::remove((file.string() + ".etag").c_str());
    const struct timespec times[2] = {{seconds, static_cast<long>(nanoseconds % 1'000'000'000)},
                                      {seconds, static_cast<long>(nanoseconds % 1'000'000'000)}};
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) {
        return;  // a time this file system cannot hold
    }
    const std::string stamp = GuildIconService::StampOf(file);
    Require(stamp.starts_with("3:"));
    const auto condition = CachedCopyCondition(file);
    Require(condition && condition->first == "If-Modified-Since" && HeaderSafe(condition->second));
    (void)Platform::QueryFile(file);
    (void)Platform::CreationTime(file);
    (void)LocalHashCache::LastWriteTicks(file);
}

}  // namespace

std::vector<std::string> TarneskFuzzSeeds() {
    using namespace std::string_literals;
    const auto time = [](std::int64_t seconds, std::uint32_t nanoseconds) {
        std::string bytes(12, '\0');
        std::memcpy(bytes.data(), &seconds, 8);
        std::memcpy(bytes.data() + 8, &nanoseconds, 4);
        return SelectorSeed(FileTimes, bytes);
    };
    return {
        SelectorSeed(EntityTagFile, " \"abc-123\" \r\n"),
        SelectorSeed(EntityTagFile, "W/\"weak\"\r\nX-Other: 1"),
        SelectorSeed(HttpDate, "Sun, 06 Nov 1994 08:49:37 GMT"),
        SelectorSeed(HttpDate, "Sunday, 06-Nov-94 08:49:37 GMT"),
        SelectorSeed(HttpDate, "Fri, 31 Dec 9999 23:59:59 GMT"),
        SelectorSeed(
            GuildManifest,
            R"({"version":3,"dds":{"hash":"ab","url":"/guild/icons.dds"},"txt":{"hash":"cd","url":"/guild/icons.txt"}})"),
        SelectorSeed(GuildManifest, R"({"version":"x","dds":null,"txt":{"url":7}})"),
        SelectorSeed(GuildState,
                     R"({"version":3,"ddsHash":"ab","txtHash":null,"surfacesStamp":"3:638700000000000000"})"),
        SelectorSeed(GuildState, "\xEF\xBB\xBF{\"version\":2147483648}"),
        time(0, 0),
        time(1'798'372'363, 999'999'999),
        time(-62'135'596'800, 0),
        time(253'402'300'800, 1),
        time(INT64_MAX, UINT32_MAX),
        time(INT64_MIN, 0),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunSelectedReader(data, size, {EntityTag, Date, Manifest, State, Times});
    return 0;
}
