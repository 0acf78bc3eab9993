#pragma once
// The updater's options as the launcher passes them: exact option names, each taking the argument
// after it, a later occurrence replacing an earlier one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace QuendaUpdater {

struct UpdaterCommandLine {
    // Kept as written: a bad value fails the run only once the log is open.
    std::optional<std::string> Pid;
    std::optional<std::string> Source;
    std::optional<std::string> Target;
    std::string RelaunchArgs;
    std::optional<std::string> RemoveFolder;

    // The arguments after the program name. An option in the last position has no value and is
    // ignored; anything that is not an option is skipped.
    static UpdaterCommandLine Parse(const std::vector<std::string>& arguments);
};

// A decimal 32-bit process id, white space around it and a sign allowed. Fails with
// QuendaLauncher::InvalidDataError when the text is not one.
std::int32_t ParseProcessId(const std::string& text);

}  // namespace QuendaUpdater
