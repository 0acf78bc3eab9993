/*
 * Passes the command line on unchanged and returns the program's result as the exit code.
 */
#include "QuendaLauncher/Program.h"

int main(int argc, char** argv) {
    return QuendaLauncher::Program::Main(argc, argv);
}
