// The client's server-selection files, the launcher's route and device caches, and the wrapped
// list format as a player's disk or a hostile file may hold them: the first byte picks the input,
// the rest is its content. Reads give a value or nothing, never fail; the project.ini edit gives
// new bytes or refuses with a launcher failure, and repeated edits settle; a repair over
// any damaged files leaves them so that a second repair writes nothing.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/ServerProfile.h"
#include "QuendaLauncher/Services/GameClient/ProjectIniServerSection.h"
#include "QuendaLauncher/Services/GameClient/ServerSelectionService.h"
#include "QuendaLauncher/Services/Launch/DeviceFingerprintService.h"
#include "QuendaLauncher/Services/Servers/GameRouteService.h"
#include "QuendaLauncher/Services/Servers/ServerListCipher.h"
#include "tests/fixtures/MarkedUtf16.h"
#include "tests/fuzz/FuzzFailures.h"
#include "tests/fuzz/FuzzScratch.h"
#include "tests/fuzz/FuzzSeeds.h"

namespace {

using namespace QuendaLauncher;
namespace fs = std::filesystem;
using QuendaLauncher::Testing::MarkedUtf16;

enum Kind : char { ProjectIni, RouteCache, DeviceCache, WrappedList, SelectionFiles, KindCount };

ServerProfile Profile() {
    ServerProfile profile = ServerProfile::BuiltIn().front();
    profile.GameServerAddress = "29030:game.example.net";
    profile.AdditionalServers = {{"Second", "29031:second.example.net"}};
    return profile;
}

}  // namespace

std::vector<std::string> TarneskFuzzSeeds() {
    const std::string route =
        "{\"address\":\"29030:route.example.net\",\"class\":\"trusted\","
        "\"receivedAt\":\"2026-01-02T03:04:05Z\"}";
    return {
        SelectorSeed(ProjectIni, MarkedUtf16("[server]\r\nHost=old\r\nPort=1\r\nName=x\r\n")),
        SelectorSeed(ProjectIni, "\xEF\xBB\xBF; c\n[Other]\nHost=keep\n [Server] \n  HOST =x\n=odd\n"),
        SelectorSeed(ProjectIni, "[Server]\r\nName=\xC4\xE3\r\n[server]\r\nPort=2\r"),
        SelectorSeed(RouteCache, MarkedUtf16(route)),
        SelectorSeed(RouteCache, ServerListCipher::Encrypt(MarkedUtf16(route))),
        // Stamps at both ends of the calendar, beyond what the system clock counts.
        SelectorSeed(RouteCache, MarkedUtf16("{\"address\":\"29030:route.example.net\",\"receivedAt\":"
                                             "\"0001-01-01T00:00:00Z\"}")),
        SelectorSeed(RouteCache, MarkedUtf16("{\"address\":\"29030:route.example.net\",\"receivedAt\":"
                                             "\"9999-12-31T23:59:59.9999999-14:00\"}")),
        SelectorSeed(DeviceCache, "{\"deviceId\":\"dev-1\",\"signalVersion\":3}"),
        SelectorSeed(WrappedList,
                     ServerListCipher::Encrypt(MarkedUtf16("Tarnesk\r\nTarnesk\t29030:h:1\t1\r\n"))),
        SelectorSeed(SelectionFiles,
                     MarkedUtf16("[Server]\r\nCurrentServerAddress=29031:second.example.net\r\n")),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto kind = static_cast<Kind>(data[0] % KindCount);
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const fs::path& folder = FuzzScratch::FolderPath("fuzz-server-selection");
    switch (kind) {
        case ProjectIni: {
            const auto edited = FuzzFailures::ReadOrRefuse(
                [&] { return SetProjectIniServer(bytes, "29030:game.example.net"); });
            // Repeated edits with the same address settle: a stray CR before a line end can make
            // the first edit's output a CR LF file, which the second edit then writes with CR LF
            // throughout; after that nothing changes.
            if (edited) {
                const std::string second = SetProjectIniServer(*edited, "29030:game.example.net");
                if (SetProjectIniServer(second, "29030:game.example.net") != second) {
                    std::abort();
                }
            }
            break;
        }
        case RouteCache: {
            FuzzScratch::WriteAll(folder / "game-route.json", bytes);
            ManualClock clock;
            GameRouteService routes(folder / "game-route.json", nullptr, clock);
            const std::string address = routes.ResolveAddress("29030:default.example.net");
            if (address != "29030:default.example.net" && !GameRouteService::IsValidAddress(address)) {
                std::abort();
            }
            break;
        }
        case DeviceCache: {
            FuzzScratch::WriteAll(folder / "device.json", bytes);
            DeviceFingerprintService device(folder / "device.json");
            (void)device.GetDeviceIdForLaunch();
            break;
        }
        case WrappedList: {
            std::string plain;
            const bool unwrapped = ServerListCipher::TryDecrypt(bytes, plain);
            std::string again;
            if (!ServerListCipher::TryDecrypt(ServerListCipher::Encrypt(bytes), again) !=
                    !(bytes.size() >= 2 && bytes.starts_with("\xFF\xFE")) ||
                (again.starts_with("\xFF\xFE") && again != bytes)) {
                std::abort();  // wrapping any content unwraps to it exactly when it is marked text
            }
            (void)unwrapped;
            break;
        }
        case SelectionFiles: {
            const fs::path game = folder / "game";
            fs::remove_all(game);
            fs::create_directories(game / "userdata" / "server");
            for (std::string_view file :
                 {ServerSelectionService::CurrentServerFile, ServerSelectionService::ServerListFile,
                  ServerSelectionService::TextServerListFile}) {
                FuzzScratch::WriteAll(game / fs::path(file), bytes);
            }
            ManualClock clock;
            ServerSelectionService service(clock, nullptr);
            for (bool encrypted : {false, true}) {
                service.EnsureServerSelection(game, Profile(), std::nullopt, encrypted, false, std::nullopt);
                if (service.EnsureServerSelection(game, Profile(), std::nullopt, encrypted, false,
                                                  std::nullopt) != ServerSelectionRepairResult{}) {
                    std::abort();
                }
            }
            break;
        }
        case KindCount:
            break;
    }
    return 0;
}
