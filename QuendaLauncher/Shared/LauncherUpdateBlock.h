#pragma once
// The records of a launcher build that the operating system refused to run: the block record
// (that build is not offered again for a day) and the parked-channel record (the update
// channel in force before the updater parked it on "dev"). Both live in the per-installation
// data folder of the launcher folder passed in; the launcher and the updater share them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "QuendaLauncher/Base/Clock.h"

namespace QuendaLauncher {

struct LauncherUpdateBlockRecord {
    std::int32_t Win32Code = 0;
    std::chrono::system_clock::time_point RecordedAtUtc;
};

class LauncherUpdateBlock {
public:
    static constexpr std::string_view BlockFileName = "blocked-launcher-update.txt";
    static constexpr std::string_view ParkedFileName = "launcher-update-parked.txt";
    static constexpr std::string_view ParkingChannel = "dev";
    static constexpr std::chrono::hours Lifetime{24};

    // Whether a failed start with this error code means that a policy refused to run the file.
    static bool IsPolicyBlock(std::int32_t code);
    static std::filesystem::path GetPath(const std::filesystem::path& launcherFolder);

    // Replaces the block record; failures are raised.
    static void Record(const std::filesystem::path& launcherFolder, std::string_view buildIdentity,
                       std::int32_t win32Code, IClock& clock);
    // The record for this build when it is younger than a day. An identity without "+" matches
    // the recorded version whatever its build. Never raises.
    static std::optional<LauncherUpdateBlockRecord> TryReadRecent(const std::filesystem::path& launcherFolder,
                                                                  std::string_view buildIdentity,
                                                                  IClock& clock);
    // Deletes the block record; never raises.
    static void Clear(const std::filesystem::path& launcherFolder);

    // Switches settings.json to the "dev" channel and keeps the channel it had in the parked
    // record; false when there is no settings file or it is on "dev" already. Failures are raised.
    static bool Park(const std::filesystem::path& launcherFolder, std::string_view buildIdentity,
                     IClock& clock);
    // Puts a parked channel back (only when settings.json still names "dev") and deletes the
    // parked record; the restored channel, or nothing when there was no record or a step failed
    // (the record then stays for the next start).
    static std::optional<std::string> RestoreParkedChannel(const std::filesystem::path& launcherFolder);

    // Replaces the file through target + ".park.tmp".
    static void WriteAtomically(const std::filesystem::path& path, std::string_view text);

    // yyyy-MM-ddTHH:mm:ss.fffffffZ
    static std::string FormatUtc(std::chrono::system_clock::time_point moment);
};

}  // namespace QuendaLauncher
