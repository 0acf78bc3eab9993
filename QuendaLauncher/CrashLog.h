#pragma once
// What a failure that ends the process leaves behind: its text, as the log and the crash log
// give it, and the crash log beside the launcher's log.

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace QuendaLauncher::CrashLog {

inline constexpr std::string_view FileName = "crash.log";

// "[FATAL] Unhandled: <type> 0x<HRESULT, 8 upper-case digits>: <message>\n<each failure of its
// cause chain on a line>"; every part is empty when there is no failure.
std::string FatalText(const std::exception_ptr& failure);

// Appends "\n[<local time yyyy-MM-dd HH:mm:ss>] <message>\n" to crash.log in logsFolder, making
// the folder when it is missing. Never fails: the process is ending anyway.
void Append(const std::filesystem::path& logsFolder, std::string_view message) noexcept;

}  // namespace QuendaLauncher::CrashLog
