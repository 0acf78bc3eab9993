#include "QuendaLauncher/Utils/LauncherInstallId.h"

#include <mutex>
#include <optional>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileLock.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/Guid.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMaxFileSize = 64;

enum class StoredId { Missing, Valid, Damaged, Unreadable };

// What the id file holds. Only content that is there and wrong counts as damaged: a file that
// merely could not be read this time keeps its id.
StoredId TryRead(const fs::path& file, std::string& id) {
    std::error_code error;
    const auto status = fs::symlink_status(file, error);
    if (status.type() == fs::file_type::not_found) {
        return StoredId::Missing;
    }
    if (error) {
        return StoredId::Unreadable;
    }
    if (!fs::is_regular_file(status)) {
        return StoredId::Damaged;
    }
    std::string content;
    try {
        content = Platform::ReadFile(file, kMaxFileSize);
    } catch (const InvalidDataError&) {
        return StoredId::Damaged;  // larger than any id
    } catch (const std::exception&) {
        return StoredId::Unreadable;
    }
    const auto guid = Guid::Parse(Trim(content));
    if (!guid || guid->IsEmpty()) {
        return StoredId::Damaged;
    }
    id = guid->ToString();
    return StoredId::Valid;
}

// The id of the folder's file, and whether it is the stored one (false: made up for this call
// because the file could not be read or written).
struct ResolvedId {
    std::string Id;
    bool Stored = false;
};

ResolvedId Resolve(const fs::path& folder) {
    const fs::path file = folder / "installation-id";
    std::string id;
    if (TryRead(file, id) == StoredId::Valid) {
        return {id, true};
    }
    // Launcher processes of one installation decide on the id one at a time.
    std::optional<Platform::FileLock> lock;
    try {
        Platform::CreateDirectories(folder, Platform::FileAccess::Private);
        lock.emplace(folder / "installation-id.lock");
    } catch (const LauncherError& failure) {
        Logger::Debug(std::string("Launcher install id cannot be stored: ") + failure.what());
        return {Guid::New().ToString(), false};
    }
    switch (TryRead(file, id)) {
        case StoredId::Valid:
            return {id, true};
        case StoredId::Unreadable:
            Logger::Debug("Launcher install id file could not be read; using an unsaved id");
            return {Guid::New().ToString(), false};
        case StoredId::Damaged:
            // Keep the damaged file for inspection and start a fresh id in its place.
            try {
                const fs::path aside = SetAside(file, "damaged");
                Logger::Warning("Launcher install id file was damaged and was set aside as " +
                                aside.filename().string());
            } catch (const LauncherError& failure) {
                Logger::Debug(std::string("Launcher install id file could not be set aside: ") +
                              failure.what());
                return {Guid::New().ToString(), false};
            }
            break;
        case StoredId::Missing:
            break;
    }
    id = Guid::New().ToString();
    // Publish the id whole, so a reader never sees a half-written file.
    const fs::path temporary = TemporarySiblingOf(file);
    try {
        Platform::WriteNewFile(temporary, id, /*exclusive=*/true, Platform::FileAccess::Private);
        Platform::MoveNoReplace(temporary, file);
        Platform::FlushDirectory(folder);
    } catch (const IoError& failure) {
        try {
            Platform::RemoveFile(temporary);
        } catch (...) {
        }
        Logger::Debug(std::string("Launcher install id could not be saved: ") + failure.what());
        return {id, false};
    }
    return {id, true};
}

}  // namespace

std::string LauncherInstallId::ReadOrCreate(const fs::path& dataRoot) {
    try {
        return Resolve(dataRoot / "analytics").Id;
    } catch (const std::exception& failure) {
        Logger::Debug(std::string("Launcher install id unavailable: ") + failure.what());
        return {};
    }
}

std::optional<std::string> LauncherInstallId::ReadOrCreateStored(const fs::path& analyticsFolder) {
    try {
        ResolvedId resolved = Resolve(analyticsFolder);
        if (resolved.Stored) {
            return std::move(resolved.Id);
        }
    } catch (const std::exception& failure) {
        Logger::Debug(std::string("Launcher install id unavailable: ") + failure.what());
    }
    return std::nullopt;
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
