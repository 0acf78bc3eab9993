#pragma once
// The call stack where a launcher failure was raised, kept as frame addresses and turned into
// text only when a log or an error report asks for it.

#include <string>
#include <vector>

namespace QuendaLauncher {

class StackTrace {
public:
    StackTrace() = default;

    // The frames of the caller's stack, without the innermost skipFrames frames (and this one).
    static StackTrace Capture(int skipFrames = 0);

    bool Empty() const { return frames_.empty(); }

    // One line per frame, innermost first: "at " + the function's name (or the module and
    // offset when the symbol is unknown) + " in " + the module's file name.
    std::string ToString() const;

private:
    std::vector<void*> frames_;
};

}  // namespace QuendaLauncher
