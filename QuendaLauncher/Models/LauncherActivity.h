#pragma once
// What the launcher's main view publishes for the background services of the process (the
// tracker heartbeat): the smoothed download speed of the running transfer and whether the game
// is installed. Owned by the composition root; written on the UI thread, read from any thread.

#include <atomic>
#include <cstdint>

namespace QuendaLauncher {

struct LauncherActivity {
    // Whole bytes per second; 0 while no transfer is measured.
    std::atomic<std::int64_t> DownloadBytesPerSecond{0};
    std::atomic<bool> GameInstalled{false};
};

}  // namespace QuendaLauncher
