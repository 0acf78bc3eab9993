// The launcher's small text records as a player's disk may hold them: the block record of a
// refused launcher build, the parked-channel record with the settings it restores, the launcher
// version texts, the build-id file beside the launcher, the legacy "version" file of a game
// folder and the stored download id. The first byte picks the reader, the rest is its input.
// Every reader gives a value or nothing (or refuses with a launcher failure where it raises),
// and what it gives holds the reader's own promises.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Services/Install/LegacyVersionToManifestMigration.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherVersionDiscovery.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherVersionText.h"
#include "QuendaLauncher/Shared/LauncherUpdateBlock.h"
#include "QuendaLauncher/Utils/DownloadIdStore.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "QuendaLauncher/Utils/TextEncoding.h"
#include "tests/fuzz/FuzzFailures.h"
#include "tests/fuzz/FuzzScratch.h"
#include "tests/fuzz/FuzzSeeds.h"

namespace {

using namespace QuendaLauncher;
namespace fs = std::filesystem;
using FuzzFailures::ReadOrRefuse;
using FuzzFailures::Require;

// The selectors of the readers, in the order the target runs them.
enum Kind : char { BlockRecord, ParkedRecord, VersionTexts, BuildIdFile, LegacyVersionFile, DownloadIdFile };

const fs::path& Scratch() {
    return FuzzScratch::FolderPath("launcher-records-fuzz");
}

// A launcher folder whose data folder holds nothing yet.
fs::path FreshLauncher() {
    static const Platform::ScopedKnownFolderRoot root{Scratch() / "home"};
    std::error_code error;
    fs::remove_all(Scratch() / "home", error);
    fs::remove_all(Scratch() / "launcher", error);
    const fs::path launcher = Scratch() / "launcher";
    fs::create_directories(LauncherUserDataPaths::GetRoot(launcher));
    return launcher;
}

ManualClock& Clock() {
    static ManualClock clock;
    return clock;
}

void Block(std::string_view bytes) {
    const fs::path launcher = FreshLauncher();
    FuzzScratch::WriteAll(LauncherUpdateBlock::GetPath(launcher), bytes);
    for (std::string_view identity : {"1.0.26", "1.0.26+b8"}) {
        const auto record = LauncherUpdateBlock::TryReadRecent(launcher, identity, Clock());
        if (record) {
            // The times the launcher shows for a block: when it was recorded and when it ends.
            (void)LauncherUpdateBlock::FormatUtc(record->RecordedAtUtc);
            Require(record->RecordedAtUtc + LauncherUpdateBlock::Lifetime > Clock().UtcNow());
        }
    }
    // What is recorded for a build is found again for it.
    const std::string identity(Trim(bytes.substr(0, bytes.find_first_of("\r\n"))));
    if (!identity.empty()) {
        LauncherUpdateBlock::Record(launcher, identity, 4551, Clock());
        const auto recorded = LauncherUpdateBlock::TryReadRecent(launcher, identity, Clock());
        Require(recorded && recorded->Win32Code == 4551 && recorded->RecordedAtUtc == Clock().UtcNow());
    }
}

// The input is the parked record, then a NUL, then settings.json (none without a NUL).
void Parked(std::string_view bytes) {
    const fs::path launcher = FreshLauncher();
    const fs::path data = LauncherUserDataPaths::GetRoot(launcher);
    const fs::path parked = data / LauncherUpdateBlock::ParkedFileName;
    const fs::path settings = data / "settings.json";
    const std::size_t split = bytes.find('\0');
    FuzzScratch::WriteAll(parked, bytes.substr(0, split));
    std::string before;
    if (split != std::string_view::npos) {
        before = bytes.substr(split + 1);
        FuzzScratch::WriteAll(settings, before);
    }
    const auto restored = LauncherUpdateBlock::RestoreParkedChannel(launcher);
    // A restored channel removes the record; one that could not be restored keeps it.
    Require(fs::exists(parked) == !restored);
    const std::string after = fs::exists(settings) ? FuzzScratch::ReadAll(settings) : std::string();
    if (!restored) {
        Require(after == before);
        return;
    }
    // Parking again either refuses, leaving everything, or parks on the development channel.
    const auto parkedAgain =
        ReadOrRefuse([&] { return LauncherUpdateBlock::Park(launcher, "1.0.26+b8", Clock()); });
    if (!parkedAgain || !*parkedAgain) {
        Require(!fs::exists(parked) && (!fs::exists(settings) || FuzzScratch::ReadAll(settings) == after));
        return;
    }
    Require(fs::exists(parked) && FuzzScratch::ReadAll(settings).find("\"dev\"") != std::string::npos);
    Require(LauncherUpdateBlock::RestoreParkedChannel(launcher).has_value());
}

// The input is two version texts separated by a NUL.
void Versions(std::string_view bytes) {
    const std::size_t split = std::min(bytes.find('\0'), bytes.size());
    const std::string_view a = bytes.substr(0, split);
    const std::string_view b = split < bytes.size() ? bytes.substr(split + 1) : std::string_view("1.0.25");
    for (std::string_view text : {a, b}) {
        (void)LauncherVersionText::IsVersionLike(text);
        const auto parsed = LauncherVersionText::TryParseVersion(text);
        Require(parsed.has_value() ==
                ReadOrRefuse([&] { return LauncherVersionText::ParseVersion(text); }).has_value());
        const std::string shown = LauncherVersionText::FormatVersion(text);
        Require(parsed || shown == text);
    }
    // A build is never both newer and older than another.
    Require(!(LauncherVersionText::IsNewerVersion(a, b) && LauncherVersionText::IsNewerVersion(b, a)));
    Require(!LauncherVersionText::IsNewerVersion(a, a));
}

void BuildId(std::string_view bytes) {
    const fs::path folder = Scratch() / "build";
    fs::create_directories(folder);
    FuzzScratch::WriteAll(folder / "buildid.txt", bytes);
    for (std::string_view product : {"1.0.26", "1.0.26+b7", ""}) {
        const LauncherIdentity identity = LauncherIdentity::Read(product, folder);
        Require(!identity.Version.empty());
        // The build id comes from the file only when it names the same version.
        if (identity.BuildId && product.find('+') == std::string_view::npos && !product.empty()) {
            const std::string_view trimmed = Trim(bytes);
            Require(trimmed.starts_with(std::string(product) + "+") &&
                    *identity.BuildId == trimmed.substr(product.size() + 1));
        }
    }
}

void LegacyVersion(std::string_view bytes) {
    const fs::path game = Scratch() / "game";
    fs::create_directories(game);
    FuzzScratch::WriteAll(game / LegacyVersionToManifestMigration::LegacyFileName, bytes);
    std::optional<std::int32_t> saved;
    GameInstallationMigrationContext context;
    context.GamePath = game;
    context.ManifestPath = game / "game.manifest";
    context.SaveManifest = [&](std::int32_t version, std::int32_t, std::int64_t) {
        saved = version;
        return std::optional<GameInstallationState>();
    };
    context.MakeState = [&](bool installed, std::int32_t version) {
        return GameInstallationState{game, context.ManifestPath, installed, version, false};
    };
    const auto state = LegacyVersionToManifestMigration().TryMigrate(context);
    Require(state.has_value() == saved.has_value());
    if (state) {
        Require(state->Version > 0 && state->Version == *saved &&
                LegacyVersionToManifestMigration::ParseLegacyVersion(JsonDocumentText(bytes)) == saved);
    }
}

void DownloadId(std::string_view bytes) {
    const fs::path folder = Scratch() / "analytics";
    fs::create_directories(folder);
    FuzzScratch::WriteAll(folder / DownloadIdStore::FileName, bytes);
    const auto id = DownloadIdStore::TryRead(folder);
    if (id) {
        Require(id->size() == 32 && std::all_of(id->begin(), id->end(), [](char c) {
                    return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
                }));
    }
    // A stored id, good or bad, is never replaced.
    DownloadIdStore::Write(folder, "0123456789abcdef0123456789ABCDEF");
    Require(FuzzScratch::ReadAll(folder / DownloadIdStore::FileName) == bytes);
}

}  // namespace

std::vector<std::string> TarneskFuzzSeeds() {
    using namespace std::string_literals;
    return {
        SelectorSeed(BlockRecord, "1.0.26+b8\r\n2026-01-02T03:04:05.1234567Z\r\n4551\r\n"),
        SelectorSeed(BlockRecord, "1.0.26\n9999-12-31T23:59:59.9999999Z\n-1"),
        SelectorSeed(BlockRecord, "1.0.26\n0001-01-01T00:00:00+14:00\n2147483648"),
        SelectorSeed(ParkedRecord,
                     "beta\n1.0.26+b8\n2026-01-02T03:04:05.0000000Z\0"
                     "{\"launcherUpdateChannel\":\"dev\",\"volume\":0.5,\"names\":[\"a\"]}"s),
        SelectorSeed(ParkedRecord, "\xC3\x28\n\0{\"launcherUpdateChannel\":\"dev\"}"s),
        SelectorSeed(ParkedRecord, " \n\0{\"launcherUpdateChannel\":7}"s),
        SelectorSeed(VersionTexts,
                     "1.0.25+b7\0"
                     "1.0.26-beta"s),
        SelectorSeed(VersionTexts,
                     "2147483648.1\0"
                     "1.2.3.4.5"s),
        SelectorSeed(BuildIdFile, "\xEF\xBB\xBF 1.0.26+b9 \r\n"),
        SelectorSeed(BuildIdFile, "1.0.26+"),
        SelectorSeed(LegacyVersionFile, " +42\r\n"),
        SelectorSeed(LegacyVersionFile,
                     "\xFF\xFE"
                     "7\0"s),
        SelectorSeed(LegacyVersionFile, "-2147483649"),
        SelectorSeed(DownloadIdFile, "0123456789ABCDEF0123456789abcdef"),
        SelectorSeed(DownloadIdFile, "0123456789abcdef0123456789abcdef\n"),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunSelectedReader(data, size, {Block, Parked, Versions, BuildId, LegacyVersion, DownloadId});
    return 0;
}
