#pragma once
// The launcher program's entry: start-up, the work of this run, and an orderly end.

namespace QuendaLauncher {

class Program {
public:
    // Returns the process exit code.
    static int Run(int argc, char** argv);
};

}  // namespace QuendaLauncher
