// The log appends each entry synchronously (open, append, close). Compares writing entries
// through the log with a shell loop that appends the same number of lines one by one.
#include <fmt/format.h>

#include "BenchSupport.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Utils/Logger.h"

using namespace QuendaLauncher;

int main() {
    constexpr int kLines = 20000;
    const auto scratch = Bench::ScratchDirectory();
    Platform::ScopedKnownFolderRoot root(scratch / "home");

    int run = 0;
    const double ours = Bench::TimeBest([&] {
        LogWriter writer;
        writer.Initialize(LogLevel::Info, LogLocation{scratch / fmt::format("launcher{}", run++)});
        for (int i = 0; i < kLines; ++i) {
            writer.Log(LogLevel::Info, "Downloaded chunk 0123456789abcdef of release 1.2.3",
                       std::source_location::current());
        }
    });
    const double baseline =
        Bench::TimeCommand(fmt::format("bash -c 'f={}/baseline.log; rm -f \"$f\"; for ((i=0;i<{};i++)); do "
                                       "printf \"[12:00:00.000] [S1] [INFO ] Downloaded chunk "
                                       "0123456789abcdef of release 1.2.3\\r\\n\" >> \"$f\"; "
                                       "done'",
                                       scratch.string(), kLines));
    Bench::PrintRatio("logger", ours, baseline);
    return 0;
}
