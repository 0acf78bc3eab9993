#pragma once
// Retries one file operation of the updater while another program holds the file for a moment:
// input/output and access-denied failures are retried with growing pauses, anything else is not.

#include <functional>
#include <string>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaUpdater/UpdaterLog.h"

namespace QuendaUpdater {

// Runs operation up to attempts times; the pause after failed attempt n is n × 500 ms. Each retry
// and a late success are logged under name. The failure of the last attempt, and any failure of
// another kind, is raised at once.
void RetryFileOp(const std::function<void()>& operation, const std::string& name, int attempts,
                 UpdaterLog& log, QuendaLauncher::IClock& clock);

}  // namespace QuendaUpdater
