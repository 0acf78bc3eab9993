// The launcher's own small files as a player's disk may hold them after a crash, a hand edit or
// a disk fault: the first byte picks the file, the rest is its content. Each read gives a value
// or refuses with a launcher failure, and what it gives survives being written and read back.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/LauncherRegistry.h"
#include "QuendaLauncher/Models/SettingsModel.h"
#include "QuendaLauncher/Services/Settings/LauncherRegistryStore.h"
#include "QuendaLauncher/Services/Settings/SettingsMigrations.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"
#include "QuendaLauncher/Services/Telemetry/OncePerInterval.h"
#include "QuendaLauncher/Utils/Guid.h"
#include "QuendaLauncher/Utils/LauncherInstallId.h"
#include "QuendaLauncher/Utils/LocalHashCache.h"
#include "QuendaLauncher/Utils/Registry.h"
#include "QuendaLauncher/Utils/ThreadPool.h"
#include "tests/fuzz/FuzzFailures.h"
#include "tests/fuzz/FuzzScratch.h"
#include "tests/fuzz/FuzzSeeds.h"

namespace {

using namespace QuendaLauncher;
namespace fs = std::filesystem;
using FuzzFailures::ReadOrRefuse;
using FuzzFailures::RequireLauncherCause;

// Runs one of the launcher's small files through the code that owns it, in a data folder emptied
// for each input. The entry point takes the first byte modulo KindCount as the selector and hands
// the other bytes to one check, which puts them where the owner looks for them. Most checks then
// build the owner a second time on the same folder, as a restart would, and abort when the second
// answer disagrees. An exception that no check catches also ends the run as a finding. The order
// of these values is part of the input format: moving one changes which file a saved input
// reaches.
enum Kind : char {
    HashCacheFile,
    SettingsFile,
    RegistryFile,
    ReportLimitsFile,
    MarksFile,
    InstallIdFile,
    RegistryHiveFile,
    KindCount
};

// A data folder holding only the file under test.
fs::path FreshDataFolder() {
    // Whatever an earlier input left here would be read as state by the next one, and a finding
    // could not be repeated from its input alone. The error code keeps a failed removal from
    // throwing, while a folder that can't be created does throw.
    const fs::path folder = FuzzScratch::FolderPath("local-files-fuzz") / "data";
    std::error_code error;
    fs::remove_all(folder, error);
    fs::create_directories(folder);
    return folder;
}

// The parent is created first because several of the files lie in subfolders such as .cache or
// analytics, which a fresh data folder lacks.
void Put(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    FuzzScratch::WriteAll(file, bytes);
}

// One clock for the whole process, which nothing here moves forward. Two services built one after
// the other therefore see the same time, and the second always falls within the interval the first
// one recorded.
ManualClock& Clock() {
    static ManualClock clock;
    return clock;
}

// Load stands outside any try, so damaged content must still give a cache and never an exception.
// Only the counts are compared: a record lost or merged between saving and loading shows, a
// changed hash doesn't.
void HashCache(const fs::path& folder, std::string_view bytes) {
    const fs::path file = folder / LocalHashCache::FileName;
    Put(file, bytes);
    const auto loaded = LocalHashCache::Load(file);
    const fs::path again = folder / "again.db";
    loaded->Save(again);
    if (LocalHashCache::Load(again)->Count() != loaded->Count()) {
        std::abort();
    }
}

// Each call builds a new service on the same folder, so a second one has to take its settings from
// the file and not from the first one's memory.
std::unique_ptr<SettingsService> Settings(const fs::path& folder) {
    return std::make_unique<SettingsService>(
        folder, SettingsMigrationService::CreateDefault(), GameInstallLocation{},
        [] { return ServerProfile::BuiltIn().front(); }, Clock());
}

// Tests the parser on the bare bytes and then the service on the same bytes as a file. The second
// part runs even when the parser refused, since the service has to cope with such a file too.
void SettingsJson(const fs::path& folder, std::string_view bytes) {
    if (const auto record = ReadOrRefuse([&] { return SettingsContext::Deserialize(bytes); })) {
        // This second parse is not wrapped: text the serializer wrote itself must not be refused.
        if (SettingsContext::Deserialize(SettingsContext::Serialize(*record)) != *record) {
            std::abort();
        }
    }
    Put(folder / SettingsService::FileName, bytes);
    const auto service = Settings(folder);
    try {
        service->LoadSettings();
    } catch (const LauncherError& failure) {
        // Catching a LauncherError is not enough to accept the refusal; it has to pass this check
        // as well. Other exception types go through uncaught.
        RequireLauncherCause(failure);
        return;
    }
    // What was loaded, and perhaps written back normalised, loads again as the same settings.
    const auto again = Settings(folder);
    // No try here: a file that loaded once has no excuse to fail the second time.
    again->LoadSettings();
    if (*again->Settings() != *service->Settings()) {
        std::abort();
    }
}

// The registry has to survive its own text form before its profiles are looked at.
void LauncherJson(const fs::path& folder, std::string_view bytes) {
    Put(folder / LauncherRegistryStore::FileName, bytes);
    LauncherRegistry registry;
    try {
        registry = LauncherRegistryStore(folder).Load();
    } catch (const LauncherError& failure) {
        RequireLauncherCause(failure);
        return;
    }
    if (P2PJsonContext::Deserialize<LauncherRegistry>(P2PJsonContext::Serialize(registry)) != registry) {
        std::abort();
    }
    // The results are dropped because only the way these calls end matters: a registry that parsed
    // may still hold profiles that can't be used, and then they must refuse properly.
    ReadOrRefuse([&] { return registry.SelectableProfiles(); });
    ReadOrRefuse([&] { return LauncherRegistry::ResolveActiveProfile(registry); });
}

// Stands in for the network: it accepts each report with 200 and counts it, so the check can tell
// a report that went out from one held back.
class CountingTransport final : public IErrorReportTransport {
public:
    int Post(const std::string&, const std::string&) override {
        ++Posts;
        return 200;
    }
    int Posts = 0;
};

void ReportLimits(const fs::path& folder, std::string_view bytes) {
    const fs::path file = folder / ".cache" / ErrorReportingService::LimitsFileName;
    Put(file, bytes);
    const auto transport = std::make_shared<CountingTransport>();
    // Gives each service its own options with the same limits file, which is what carries the
    // limits across the restart. Background work runs inline, so it needs no thread of its own.
    const auto options = [&file] {
        ErrorReportingService::Options options;
        options.Endpoint = "https://reports.test/report";
        options.LauncherVersion = "1.0.0";
        options.LimitsFile = file;
        options.ReportingId = [] { return std::string("install-fuzz"); };
        options.Folders = [] { return RedactedFolders{}; };
        options.RunInBackground = [](std::function<void()> work) { work(); };
        return options;
    };
    const auto failure = std::make_exception_ptr(InvalidDataError("fuzz"));
    // Every send runs on the caller: the pool is never used.
    static ThreadPool pool(1);
    // The service is a temporary: get() waits for the report, then the service is gone before the
    // next one is built. The count may stay 0 when the fuzzed limits already hold the report back,
    // and then there is nothing more to check.
    ErrorReportingService(transport, Clock(), pool, options()).Report(failure, "fuzz").get();
    // Whatever the file held before, a report that went out is held back after a restart.
    if (transport->Posts == 1) {
        ErrorReportingService(transport, Clock(), pool, options()).Report(failure, "fuzz").get();
        if (transport->Posts != 1) {
            std::abort();
        }
    }
}

void Marks(const fs::path& folder, std::string_view bytes) {
    const fs::path file = folder / ".cache" / OncePerInterval::FileName;
    Put(file, bytes);
    constexpr auto interval = std::chrono::hours(1);
    // The answer is ignored, since the fuzzed marks may rightly grant or deny this first claim.
    OncePerInterval(file, Clock()).TryClaim("fuzz", interval);
    // Granted now or within the interval before: either way the next start holds it back.
    if (OncePerInterval(file, Clock()).TryClaim("fuzz", interval)) {
        std::abort();
    }
}

void InstallId(const fs::path& folder, std::string_view bytes) {
    Put(folder / "analytics" / "installation-id", bytes);
    const std::string id = LauncherInstallId::ReadOrCreate(folder);
    // The text form of a GUID is 32 hex digits and 4 hyphens, 36 characters. The cast matters
    // because isupper is undefined for negative char values.
    if (id.size() != 36 || std::any_of(id.begin(), id.end(),
                                       [](char c) { return std::isupper(static_cast<unsigned char>(c)); })) {
        std::abort();
    }
    // A good id is kept as it was, and whatever was decided stays.
    const auto stored = Guid::Parse(Trim(bytes));
    // Says which ids have to be kept: at most 64 bytes of file, a GUID after trimming, and not the
    // empty one. The seed with a leading space and a line end is 39 bytes, trims to 36 and must
    // come back in lower case. Other content may be replaced by a new id.
    if (bytes.size() <= 64 && stored && !stored->IsEmpty() && stored->ToString() != id) {
        std::abort();
    }
    // A newly made id must have been stored, or this second call would make a different one.
    if (LauncherInstallId::ReadOrCreate(folder) != id) {
        std::abort();
    }
}

void RegistryHiveJson(const fs::path& folder, std::string_view bytes) {
    constexpr std::string_view key = "SOFTWARE\\Tarnesk";
    // The store is built before the bytes are written because it names the file they belong in.
    RegistryStore hive(RegistryHive::CurrentUser, folder);
    Put(hive.FilePath(), bytes);
    // Content never fails a read: a damaged file is set aside and the hive reads as empty.
    const auto before = hive.Read(key, "GameInstallLocation");
    // A write keeps every value that was readable, and reads back.
    hive.Write(key, "Fuzz", std::uint32_t{7});
    // In the first hive seed "Fuzz" is a qword of 18446744073709551615; after the write it must
    // read as the dword 7, with the install location unchanged.
    if (hive.ReadDWord(key, "Fuzz") != 7u || hive.Read(key, "GameInstallLocation") != before) {
        std::abort();
    }
}

}  // namespace

std::vector<std::string> TarneskFuzzSeeds() {
    using namespace std::string_literals;
    // The s suffix on the literals below keeps their zero bytes, which would otherwise end the
    // string early. Each key follows its length in two bytes, low byte first: 7 for "a/B.txt".
    const std::string hash(64, 'a');
    // Header, one record of key "a/B.txt", and a second key differing only in case.
    const std::string cache = "LHDB\x02\0\0\0\x02\0\0\0"s + "\x07\0a/B.txt"s + hash + std::string(8, '\x01') +
                              std::string(8, '\x02') + "\x07\0A/b.TXT"s + hash + std::string(16, '\0');
    // Each seed pairs a selector with content, valid or just past an edge: the last one claims a
    // dword of 4294967296, one more than 32 bits hold.
    return {
        SelectorSeed(HashCacheFile, cache),
        SelectorSeed(HashCacheFile, "LHDB\x02\0\0\0\xff\xff\xff\xff"s),
        SelectorSeed(
            SettingsFile,
            R"({"installPath":"/games/t/","gameClientArchitecture":"x64","preferredAuthMode":"None",)"
            R"("preferredAccountId":"a","language":"de","updateChannel":"beta"})"),
        SelectorSeed(SettingsFile, "\xEF\xBB\xBFnull"),
        SelectorSeed(SettingsFile, "\xFF\xFE{\0}\0"s),
        SelectorSeed(
            RegistryFile,
            R"({"selected":"dev-1","devProfiles":[{"id":"dev-1","name":"Dev","profilePath":"/p"},null]})"),
        SelectorSeed(RegistryFile, "null"),
        SelectorSeed(ReportLimitsFile,
                     R"({"lastAccepted":{"ab":"2019-12-25T00:00:00Z","cd":"0001-01-01T00:00:00Z"},)"
                     R"("accepted":["2019-12-25T00:00:00Z","9999-12-31T23:59:59.9999999Z"]})"),
        SelectorSeed(ReportLimitsFile, R"({"lastAccepted":[],"accepted":{}})"),
        SelectorSeed(
            MarksFile,
            R"({"fuzz":"2019-12-25T00:00:00+14:00","other":"2019-12-24T23:30:00Z","x":"0001-01-01T00:00:00Z"})"),
        SelectorSeed(MarksFile, R"({"fuzz":"9999-12-31T23:59:59Z","fuzz":1})"),
        SelectorSeed(InstallIdFile, " 0F8FAD5B-D9CB-469F-A165-70867728950E\r\n"),
        SelectorSeed(InstallIdFile, "{00000000-0000-0000-0000-000000000000}"),
        SelectorSeed(RegistryHiveFile,
                     R"({"software\\tarnesk": {"gameinstalllocation": {"type": "string", "value": "/g"},)"
                     R"( "Fuzz": {"type": "qword", "value": 18446744073709551615}}, "Other": {}})"),
        SelectorSeed(RegistryHiveFile,
                     R"({"SOFTWARE\\Tarnesk": {"A": {"type": "dword", "value": 4294967296}}})"),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty input has no selector byte, and size - 1 below would wrap around.
    if (size == 0) {
        return 0;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const fs::path folder = FreshDataFolder();
    // The remainder runs from 0 to 6: a first byte of 9 gives 2, the registry file. The KindCount
    // case is never reached and only completes the switch.
    switch (static_cast<Kind>(data[0] % KindCount)) {
        case HashCacheFile:
            HashCache(folder, bytes);
            break;
        case SettingsFile:
            SettingsJson(folder, bytes);
            break;
        case RegistryFile:
            LauncherJson(folder, bytes);
            break;
        case ReportLimitsFile:
            ReportLimits(folder, bytes);
            break;
        case MarksFile:
            Marks(folder, bytes);
            break;
        case InstallIdFile:
            InstallId(folder, bytes);
            break;
        case RegistryHiveFile:
            RegistryHiveJson(folder, bytes);
            break;
        case KindCount:
            break;
    }
    return 0;
}
