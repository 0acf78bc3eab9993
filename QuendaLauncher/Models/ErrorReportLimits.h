#pragma once
// What the error reporting service keeps of its limits across a restart: when each failure (by the
// SHA-256 of its key) was last reported, and the times of the reports in the rolling window.

#include <vector>

#include "QuendaLauncher/Models/DateTime.h"
#include "QuendaLauncher/Models/JsonContract.h"

namespace QuendaLauncher {

struct ErrorReportLimits {
    Json::Map<DateTime> lastAccepted;
    std::vector<DateTime> accepted;

    friend bool operator==(const ErrorReportLimits&, const ErrorReportLimits&) = default;
};
TARNESK_JSON_RECORD(ErrorReportLimits);

}  // namespace QuendaLauncher
