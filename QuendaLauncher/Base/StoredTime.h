#pragma once
// Wall-clock times that come from outside the process (a record in a file, a file's own stamp)
// are held to a span of the clock before any arithmetic is done on them, so that a damaged or
// hostile value can never overflow the clock's counts.

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace QuendaLauncher {

// The span either side of the system clock's epoch that stored times are held to: half of what
// the clock can count, about the years 1824 to 2116. The difference of any two such times, or of
// one and now, then fits the clock, and a time far off in either direction stays far off.
inline constexpr std::chrono::system_clock::duration StoredTimeSpan =
    std::chrono::system_clock::duration::max() / 2;

// The stored time of that many seconds and nanoseconds since 1970-01-01 UTC, held to StoredTimeSpan.
std::chrono::system_clock::time_point StoredTimeOf(std::int64_t seconds, std::int64_t nanoseconds);

// A file's time (as std::filesystem gives it) as a stored time: the file system may hold any
// time at all, far outside what the system clock counts.
std::chrono::system_clock::time_point StoredTimeOf(std::filesystem::file_time_type time);

// The same stored time in 100-ns ticks since 0001-01-01 UTC, as the launcher's file stamps count
// time: held to the years 0001 to 9999 that the stamps can name.
std::int64_t StoredTicksOf(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace QuendaLauncher
