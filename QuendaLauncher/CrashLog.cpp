/*
 * Turns the exception that ends the process into one text block and appends such blocks, stamped
 * with the local time, to a file in the logs folder.
 */
#include "QuendaLauncher/CrashLog.h"

#include <fmt/format.h>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher::CrashLog {

std::string FatalText(const std::exception_ptr& failure) {
    std::string type;
    std::string code;
    std::string message;
    std::string chain;
    if (failure) {
        // An exception_ptr cannot be inspected directly; rethrowing it lets the handlers below
        // sort it by type.
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            type = FailureTypeName(error);
            code = fmt::format("{:08X}", FailureHResult(error));
            message = error.what();
            for (const std::string& line : DescribeChain(error)) {
                chain += chain.empty() ? line : "\n" + line;
            }
        } catch (...) {
            type = "UnknownException";
            code = fmt::format("{:08X}", 0x80004005u);
        }
    }
    return "[FATAL] Unhandled: " + type + " 0x" + code + ": " + message + "\n" + chain;
}

void Append(const std::filesystem::path& logsFolder, std::string_view message) noexcept {
    try {
        Platform::CreateDirectories(logsFolder, Platform::FileAccess::Private);
        // The first 19 characters are date, space and time (10 + 1 + 8), which cuts the
        // milliseconds off the stamp.
        std::string entry = "\n[" + LocalTimestamp().substr(0, 19) + "] ";
        entry += message;
        entry += "\n";
        Platform::AppendToFile(logsFolder / FileName, entry, Platform::FileAccess::Private);
    } catch (...) {
        // Nothing is left to tell about a crash log that cannot be written.
    }
}

}  // namespace QuendaLauncher::CrashLog
