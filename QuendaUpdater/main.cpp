// The self-updater: started by the launcher to replace its files or to remove its folder.
#include <string>
#include <vector>

#include "QuendaUpdater/UpdaterProgram.h"

int main(int argc, char** argv) {
    return QuendaUpdater::RunUpdater(std::vector<std::string>(argv + 1, argv + argc));
}
