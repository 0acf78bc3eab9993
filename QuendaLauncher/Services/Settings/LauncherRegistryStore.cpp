#include "QuendaLauncher/Services/Settings/LauncherRegistryStore.h"

#include <cstdint>
#include <string>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/SafePath.h"
#include "QuendaLauncher/Utils/TextEncoding.h"

namespace QuendaLauncher {

namespace {

// A profile registry is a few hundred bytes; anything near this is not one.
constexpr std::uintmax_t kMaxRegistryBytes = 4u << 20;

}  // namespace

LauncherRegistryStore::LauncherRegistryStore()
    : LauncherRegistryStore(LauncherUserDataPaths::GetRoot(LauncherUserDataPaths::LauncherDirectory())) {}

LauncherRegistryStore::LauncherRegistryStore(const std::filesystem::path& dataRoot)
    : path_(dataRoot / FileName) {}

LauncherRegistry LauncherRegistryStore::Load() const {
    try {
        std::string bytes;
        try {
            bytes = Platform::ReadFile(path_, kMaxRegistryBytes);
        } catch (const NotFoundError&) {
            return LauncherRegistry{};
        }
        auto registry = P2PJsonContext::Deserialize<LauncherRegistry>(JsonDocumentText(bytes));
        if (!registry) {
            throw InvalidDataError("The launcher profile registry is empty.");
        }
        // A profile's id becomes part of its cache file names (servers-<id>.json), so it must be
        // one file-name component and cannot lead out of the data folder.
        for (const DevProfileEntry& entry : Json::Items(registry->devProfiles)) {
            CheckFileNameComponent(Json::Text(entry.id));
        }
        return std::move(*registry);
    } catch (const std::exception& failure) {
        Logger::Error("Launcher profiles could not be read from " + path_.filename().string(), &failure);
        throw IoError("Your launcher profiles could not be read. The profile file has been preserved.",
                      std::current_exception());
    }
}

}  // namespace QuendaLauncher
