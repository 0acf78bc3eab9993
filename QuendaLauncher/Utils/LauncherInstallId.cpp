#include "QuendaLauncher/Utils/LauncherInstallId.h"

#include <mutex>
#include <optional>

#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/Failures.h"
#include "QuendaLauncher/Utils/Guid.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/Text.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMaxFileSize = 64;

std::optional<std::string> TryRead(const fs::path& file) {
    try {
        std::error_code error;
        if (!fs::is_regular_file(fs::symlink_status(file, error)) || error) {
            return std::nullopt;
        }
        const std::string content = Platform::ReadFile(file, kMaxFileSize);
        const auto guid = Guid::Parse(Trim(content));
        if (!guid || guid->IsEmpty()) {
            return std::nullopt;
        }
        return guid->ToString();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool Exists(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

}  // namespace

std::string LauncherInstallId::ReadOrCreate(const fs::path& dataRoot) {
    try {
        const fs::path folder = dataRoot / "analytics";
        const fs::path file = folder / "installation-id";
        if (auto id = TryRead(file)) {
            return *id;
        }
        if (Exists(file)) {
            // Keep the damaged file for inspection and start a fresh id in its place.
            try {
                const fs::path aside = SetAside(file, "damaged");
                Logger::Warning("Launcher install id file was damaged and was set aside as " +
                                aside.filename().string());
            } catch (const std::exception& failure) {
                Logger::Debug(std::string("Launcher install id file could not be set aside: ") +
                              failure.what());
            }
        }
        Platform::CreateDirectories(folder);
        const std::string id = Guid::New().ToString();
        // Publish the id whole: a reader in another process never sees a half-written file.
        const fs::path temporary = TemporarySiblingOf(file);
        try {
            Platform::WriteNewFile(temporary, id, /*exclusive=*/true);
            Platform::MoveNoReplace(temporary, file);
            Platform::FlushDirectory(folder);
            return id;
        } catch (const IoError&) {
            try {
                Platform::RemoveFile(temporary);
            } catch (...) {
            }
            // Another process created it first, or it cannot be stored: use theirs, or ours unstored.
            if (auto stored = TryRead(file)) {
                return *stored;
            }
            return id;
        }
    } catch (const std::exception& failure) {
        Logger::Debug(std::string("Launcher install id unavailable: ") + failure.what());
        return {};
    }
}

std::string LauncherInstallId::Get() {
    static std::mutex mutex;
    static std::optional<std::string> cached;
    std::lock_guard lock(mutex);
    if (!cached) {
        try {
            cached = ReadOrCreate(LauncherUserDataPaths::GetRoot(LauncherUserDataPaths::LauncherDirectory()));
        } catch (const std::exception& failure) {
            Logger::Debug(std::string("Launcher install id unavailable: ") + failure.what());
            cached = std::string();
        }
    }
    return *cached;
}

std::string LauncherInstallId::GetReportingId(std::string_view deviceId) {
    if (!IsBlank(deviceId)) {
        return std::string(deviceId);
    }
    const std::string id = Get();
    return id.empty() ? std::string() : "install-" + id;
}

}  // namespace QuendaLauncher
