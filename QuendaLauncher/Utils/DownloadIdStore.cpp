/*
 * Picks a 32-digit hexadecimal id out of the setup arguments and keeps it as the whole content of
 * one small file. FromArguments, TryRead and Write all pass their text through Normalize, so they
 * agree on a single lower-case form. Write fills a temporary file and then moves it into place
 * without replacing, so an id that is already stored survives. File errors while reading or
 * storing are swallowed, because setup can go on without the id.
 */
#include "QuendaLauncher/Utils/DownloadIdStore.h"

#include <fmt/format.h>

#include <algorithm>

#include "QuendaLauncher/Platform/Descriptor.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/Guid.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kIdLength = 32;

}  // namespace

std::optional<std::string> DownloadIdStore::Normalize(std::optional<std::string_view> text) {
    if (!text || text->size() != kIdLength) {
        return std::nullopt;
    }
    std::string id(*text);
    for (char& c : id) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return std::nullopt;
        }
    }
    return id;
}

std::optional<std::string> DownloadIdStore::FromArguments(const std::vector<std::string>& arguments) {
    // The flag may stand anywhere in the list; without it an id is ignored silently, with no log
    // line.
    if (std::find(arguments.begin(), arguments.end(), "--setup-source") == arguments.end()) {
        return std::nullopt;
    }
    const auto option = std::find(arguments.begin(), arguments.end(), "--download-id");
    if (option == arguments.end()) {
        return std::nullopt;
    }
    if (option + 1 == arguments.end()) {
        Logger::Warning("Ignored --download-id without a value");
        return std::nullopt;
    }
    std::optional<std::string> id = Normalize(*(option + 1));
    if (!id) {
        // The value itself stays out of the log: it is outside text and not an id.
        Logger::Warning(
            fmt::format("Ignored a --download-id that is not 32 hexadecimal digits ({} characters)",
                        (option + 1)->size()));
    }
    return id;
}

std::optional<std::string> DownloadIdStore::TryRead(const fs::path& folder) {
    try {
        const fs::path file = folder / std::string(FileName);
        Platform::Descriptor fd = Platform::OpenFile(file, Platform::OpenMode::Read);
        // One byte more than an id, so that a longer file shows: an id followed by a newline reads
        // as 33 bytes and is refused, not cut to its first 32.
        char buffer[kIdLength + 1];
        const std::size_t got = Platform::ReadSome(fd.Get(), buffer, sizeof buffer, file);
        if (got != kIdLength) {
            return std::nullopt;
        }
        return Normalize(std::string_view(buffer, got));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void DownloadIdStore::Write(const fs::path& folder, std::string_view id) {
    const std::optional<std::string> normalized = Normalize(id);
    if (!normalized) {
        return;
    }
    const fs::path target = folder / std::string(FileName);
    // Sits in the target's own folder so that the move need not cross file systems; the random
    // part keeps setups running at once apart.
    const fs::path temporary = folder / ("." + std::string(FileName) + "-" + Guid::New().ToCompactString());
    try {
        Platform::CreateDirectories(folder);
        std::error_code error;
        // An error while looking counts as present, which leaves a doubtful target alone. This
        // check only saves work: the move below decides a race.
        if (fs::exists(target, error) || error) {
            return;
        }
        Platform::WriteNewFile(temporary, *normalized, /*exclusive=*/true);
        // Without replacing: when two setups race, the first id stored wins.
        Platform::MoveNoReplace(temporary, target);
        Platform::FlushDirectory(folder);
    } catch (const std::exception&) {
        // A missing download id never blocks setup.
    }
    try {
        // Clears what a failed write or a lost race leaves behind.
        Platform::RemoveFile(temporary);
    } catch (const std::exception&) {
    }
}

}  // namespace QuendaLauncher
