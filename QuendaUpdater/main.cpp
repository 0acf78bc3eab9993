// The self-updater is started by the launcher with the files to replace; on its own it has
// nothing to do.
#include <cstdio>

int main() {
    std::fputs("TarneskUpdater: started without an update to apply; run the launcher instead.\n", stderr);
    return 1;
}
