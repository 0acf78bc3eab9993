/*
 * Turns the updater's raw arguments into named options and, as a separate later step, the process
 * id text into a number. Parse validates nothing, so a bad id surfaces only when the caller passes
 * it to ParseProcessId.
 */
#include "QuendaUpdater/UpdaterCommandLine.h"

#include <charconv>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaUpdater {

UpdaterCommandLine UpdaterCommandLine::Parse(const std::vector<std::string>& arguments) {
    UpdaterCommandLine result;
    // Comparing i + 1 with the size keeps an empty list from underflowing and guarantees a value
    // at i + 1.
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        const std::string& value = arguments[i + 1];
        if (name == "--pid") {
            result.Pid = value;
        } else if (name == "--source") {
            result.Source = value;
        } else if (name == "--target") {
            result.Target = value;
        } else if (name == "--relaunch-args") {
            result.RelaunchArgs = value;
        } else if (name == "--remove-folder") {
            result.RemoveFolder = value;
        } else {
            continue;
        }
        // Steps over the value, so in "--pid --source x" the text "--source" is the id and not an
        // option.
        ++i;
    }
    return result;
}

std::int32_t ParseProcessId(const std::string& text) {
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isSpace(text[begin])) {
        ++begin;
    }
    while (end > begin && isSpace(text[end - 1])) {
        --end;
    }
    // from_chars takes a minus sign but no plus sign.
    if (begin < end && text[begin] == '+' && (end - begin == 1 || text[begin + 1] != '-')) {
        ++begin;
    }
    std::int32_t value = 0;
    const auto [at, error] = std::from_chars(text.data() + begin, text.data() + end, value);
    // "12x" stops short of the end and 2147483648 sets the error.
    if (begin == end || error != std::errc{} || at != text.data() + end) {
        throw QuendaLauncher::InvalidDataError("The --pid value is not a 32-bit decimal integer: \"" +
                                               QuendaLauncher::BoundForMessage(text, 64) + "\".");
    }
    return value;
}

}  // namespace QuendaUpdater
