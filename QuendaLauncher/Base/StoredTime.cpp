#include "QuendaLauncher/Base/StoredTime.h"

#include <algorithm>

namespace QuendaLauncher {

std::chrono::system_clock::time_point StoredTimeOf(std::int64_t seconds, std::int64_t nanoseconds) {
    // A second short of the span, so that the nanoseconds added stay inside it.
    constexpr std::int64_t limit =
        std::chrono::duration_cast<std::chrono::seconds>(StoredTimeSpan).count() - 1;
    const auto since = std::chrono::seconds(std::clamp(seconds, -limit, limit)) +
                       std::chrono::nanoseconds(std::clamp<std::int64_t>(nanoseconds, 0, 999'999'999));
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

std::chrono::system_clock::time_point StoredTimeOf(std::filesystem::file_time_type time) {
    using std::chrono::duration_cast;
    using std::chrono::nanoseconds;
    using std::chrono::seconds;
    // The file clock counts from an epoch of its own: its distance from the system clock's and
    // the time's own count are each within range in whole seconds, and so is their sum.
    const std::int64_t epoch =
        duration_cast<seconds>(
            std::chrono::file_clock::to_sys(std::filesystem::file_time_type{}).time_since_epoch())
            .count();
    const nanoseconds since = duration_cast<nanoseconds>(time.time_since_epoch());
    std::int64_t whole = duration_cast<seconds>(since).count();
    std::int64_t rest = (since - duration_cast<nanoseconds>(seconds(whole))).count();
    if (rest < 0) {
        whole -= 1;
        rest += 1'000'000'000;
    }
    return StoredTimeOf(epoch + whole, rest);
}

std::int64_t StoredTicksOf(std::int64_t seconds, std::int64_t nanoseconds) {
    // 0001-01-01T00:00:00 and 9999-12-31T23:59:59 in seconds from 1970-01-01, and the ticks of
    // 1970-01-01 since 0001-01-01.
    constexpr std::int64_t first = -62'135'596'800;
    constexpr std::int64_t last = 253'402'300'799;
    constexpr std::int64_t unixEpochTicks = 621'355'968'000'000'000;
    return unixEpochTicks + std::clamp(seconds, first, last) * 10'000'000 +
           std::clamp<std::int64_t>(nanoseconds, 0, 999'999'999) / 100;
}

}  // namespace QuendaLauncher
