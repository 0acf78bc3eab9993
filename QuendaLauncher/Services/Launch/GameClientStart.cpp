/*
 * Turns a launch request and the player's optional runner text into one platform process start.
 * Start and ProgramFor split the stored text and look up its first word in the same way, so both
 * name the same kind of program; Start then builds the command, logs it with passwords masked and
 * passes it to the process starter. The runner text is split at each call and not at construction,
 * so malformed text raises its error there.
 */
#include "QuendaLauncher/Services/Launch/GameClientStart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Launch/GameClientContract.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

// One fixed mark, so the log shows neither the length of a password nor whether it was empty.
constexpr std::string_view Redacted = "***";

// Splitting and redaction share this test; a line break is no blank, so it does not end a password
// value.
bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// stat follows links, so a link to a program counts; the regular-file test turns down folders,
// which usually carry the execute bit too.
bool IsExecutableFile(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// One pass with two pieces of state: quote holds the open quote character (0 outside quotes), so
// the other kind is plain text inside it, and inWord tells an empty word from no word. For
// example, wine "a b"c gives the two words wine and a bc.
std::vector<std::string> GameClientRunner::SplitWords(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (const char c : text) {
        // Tested before the quote state, so quoting does not let a control character through. The
        // cast matters where char is signed: bytes of non-ASCII text would be negative and look
        // like control characters.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
            throw ArgumentError("The client runner command holds a control character.", "runner");
        }
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else {
                word += c;
            }
        } else if (IsBlank(c)) {
            if (inWord) {
                words.push_back(std::move(word));
                // A moved-from string has unspecified content, so it is cleared before the next
                // word is gathered.
                word.clear();
                inWord = false;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
            // Set by the quote itself, so a pair of quotes with nothing between them still yields
            // an empty word.
            inWord = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quote != 0) {
        throw ArgumentError("The client runner command has an unclosed quote.", "runner");
    }
    if (inWord) {
        words.push_back(std::move(word));
    }
    return words;
}

std::vector<std::string> GameClientRunner::Resolve(std::vector<std::string> words,
                                                   std::string_view searchPath) {
    // A first word with a slash anywhere, even a relative path, is kept as written.
    if (words.empty() || words.front().find('/') != std::string::npos) {
        return words;
    }
    // Walks the entries between colons; the last one ends at the text's size, and begin then
    // passes the size and ends the loop. With "/usr/bin:/bin" (13 characters) the entries span 0
    // to 8 and 9 to 13, and begin becomes 14. Relative entries are skipped like empty ones.
    for (std::size_t begin = 0; begin <= searchPath.size();) {
        const std::size_t end = std::min(searchPath.find(':', begin), searchPath.size());
        const std::string_view folder = searchPath.substr(begin, end - begin);
        // An empty entry would mean the current folder, which a command must never be taken from.
        if (!folder.empty() && folder.front() == '/') {
            const fs::path candidate = fs::path(folder) / words.front();
            if (IsExecutableFile(candidate)) {
                words.front() = candidate.string();
                // The first folder that holds the program wins, so the order of the entries
                // matters.
                break;
            }
        }
        begin = end + 1;
    }
    return words;
}

Platform::ProcessStartInfo BuildClientProcessStart(const GameProcessStartInfo& start,
                                                   const std::vector<std::string>& runner) {
    if (start.UseShellExecute) {
        throw ArgumentError("The game client is started directly, never through the shell.", "start");
    }
    Platform::ProcessStartInfo info;
    info.WorkingDirectory = start.WorkingDirectory;
    info.Environment = start.Environment;
    if (runner.empty()) {
        info.Program = start.ExecutablePath;
        info.Arguments = start.Arguments;
        return info;
    }
    // With the runner words wine and -x, the client /g/c.exe and its argument a, the program is
    // wine and its arguments are -x, /g/c.exe, a.
    info.Program = runner.front();
    info.Arguments.assign(runner.begin() + 1, runner.end());
    info.Arguments.push_back(start.ExecutablePath.string());
    info.Arguments.insert(info.Arguments.end(), start.Arguments.begin(), start.Arguments.end());
    return info;
}

// Copies the text up to and including each prefix, writes the mark, then goes on after the value.
// For example, a pwd:"x y"z b becomes a pwd:*** b.
std::string RedactPasswords(std::string_view text) {
    const std::string_view prefix = GameClientContract::PasswordPrefix;
    std::string result;
    std::size_t at = 0;
    for (;;) {
        std::size_t found = text.find(prefix, at);
        // A match counts only at the start of the text or right after a blank; xpwd:1 is left as
        // it is.
        while (found != std::string_view::npos && found > 0 && !IsBlank(text[found - 1])) {
            found = text.find(prefix, found + 1);
        }
        if (found == std::string_view::npos) {
            result.append(text.substr(at));
            return result;
        }
        const std::size_t valueStart = found + prefix.size();
        result.append(text.substr(at, valueStart - at));
        std::size_t valueEnd = valueStart;
        if (valueEnd < text.size() && (text[valueEnd] == '"' || text[valueEnd] == '\'')) {
            const std::size_t close = text.find(text[valueEnd], valueEnd + 1);
            // An unclosed quote hides everything up to the end of the text, since the end of the
            // value cannot be told.
            valueEnd = close == std::string_view::npos ? text.size() : close + 1;
        }
        // Takes an unquoted value, and also whatever is joined to a closing quote, as SplitWords
        // counts that as the same word.
        while (valueEnd < text.size() && !IsBlank(text[valueEnd])) {
            ++valueEnd;
        }
        result.append(Redacted);
        at = valueEnd;
    }
}

std::string DescribeCommandForLog(const Platform::ProcessStartInfo& start) {
    std::string text = RedactPasswords(start.Program.string());
    for (const std::string& argument : start.Arguments) {
        text += ' ';
        // Masked as a whole: an argument may hold blanks, and redacting pwd:a b as text would stop
        // at the blank and show the b.
        if (argument.starts_with(GameClientContract::PasswordPrefix)) {
            text += std::string(GameClientContract::PasswordPrefix) + std::string(Redacted);
        } else {
            text += RedactPasswords(argument);
        }
    }
    return text;
}

GameClientStarter::GameClientStarter(std::shared_ptr<Platform::IProcessStarter> starter,
                                     std::string runnerCommand, std::string searchPath)
    : starter_(std::move(starter)),
      runnerCommand_(std::move(runnerCommand)),
      searchPath_(std::move(searchPath)) {}

std::int32_t GameClientStarter::Start(const GameProcessStartInfo& start) {
    const std::vector<std::string> runner =
        GameClientRunner::Resolve(GameClientRunner::SplitWords(runnerCommand_), searchPath_);
    const Platform::ProcessStartInfo info = BuildClientProcessStart(start, runner);
    // Logged before the start, so a start the system refuses still leaves its command in the log.
    Logger::Info("Starting game client: " + BoundForMessage(DescribeCommandForLog(info), 2048));
    return starter_->Start(info);
}

// Looks the program up afresh in the file system and raises ArgumentError for a runner text that
// cannot be split, just as Start does.
std::filesystem::path GameClientStarter::ProgramFor(const GameProcessStartInfo& start) const {
    const std::vector<std::string> runner =
        GameClientRunner::Resolve(GameClientRunner::SplitWords(runnerCommand_), searchPath_);
    return runner.empty() ? start.ExecutablePath : std::filesystem::path(runner.front());
}

}  // namespace QuendaLauncher
