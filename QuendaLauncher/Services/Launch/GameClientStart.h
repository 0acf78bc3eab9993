#pragma once
// Starts the game client, a Windows program, as the player's system runs it: directly, or under
// the runner command the player names in TARNESK_CLIENT_RUNNER (for example "wine"), whose words
// come first, then the client's path, then its arguments. No shell is involved at any point, and
// the command the launch logs never shows a password.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Platform/ProcessStart.h"
#include "QuendaLauncher/Services/Launch/GameProcessStartInfo.h"

namespace QuendaLauncher {

class GameClientRunner {
public:
    static constexpr std::string_view EnvironmentVariable = "TARNESK_CLIENT_RUNNER";

    // The runner's words: blanks (space, tab) separate words, and a part in '...' or "..." keeps
    // its blanks (the quotes are dropped); nothing else is special, so no variable, pattern or
    // escape is ever expanded. Blank text gives no runner. ArgumentError for an unclosed quote or
    // a control character.
    static std::vector<std::string> SplitWords(std::string_view text);

    // The words with the program (the first word) looked up in the folders of PATH when it names
    // no folder, as a command line would find it; a program not found there stays as it is, and
    // its start fails as a missing program.
    static std::vector<std::string> Resolve(std::vector<std::string> words, std::string_view searchPath);
};

// The platform start of the client: the runner's words first when there is a runner, then the
// client's path, then its arguments; the client's folder and environment changes in either case.
// ArgumentError for a start that asks for the shell, which the client is never started through.
Platform::ProcessStartInfo BuildClientProcessStart(const GameProcessStartInfo& start,
                                                   const std::vector<std::string>& runner);

// The text with the value of every "pwd:" word (quoted or not) replaced by "***".
std::string RedactPasswords(std::string_view text);

// The command as the launch logs it: the program and each argument joined by single spaces, an
// argument "pwd:..." shown as "pwd:***" whatever it holds, and passwords redacted in the others.
std::string DescribeCommandForLog(const Platform::ProcessStartInfo& start);

class GameClientStarter {
public:
    // runnerCommand: the player's runner command (the text of TARNESK_CLIENT_RUNNER), blank to
    // start the client directly; searchPath: the folders its program is looked up in (PATH).
    GameClientStarter(std::shared_ptr<Platform::IProcessStarter> starter, std::string runnerCommand,
                      std::string searchPath);

    // Logs the command (redacted) and starts it; returns the process id of what was started
    // (the runner, when there is one). Raises ArgumentError for a runner command that cannot be
    // split, ProcessStartError when the system refuses.
    std::int32_t Start(const GameProcessStartInfo& start);
    // The program Start runs for the start: the runner's, when there is one, else the client.
    std::filesystem::path ProgramFor(const GameProcessStartInfo& start) const;

private:
    std::shared_ptr<Platform::IProcessStarter> starter_;
    std::string runnerCommand_;
    std::string searchPath_;
};

}  // namespace QuendaLauncher
