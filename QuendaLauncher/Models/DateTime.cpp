/*
 * Converts between system clock moments, tick counts and ISO 8601 text. Ticks hold the reading as
 * written and the offset is subtracted only when UTC is asked for, so a parsed value can be
 * written back with the same zone form. DateTime::ParseIso8601 does the reading for both types;
 * DateTimeOffset then fills in a missing zone with this machine's offset at that reading. Both
 * parsers give no value when the moment in UTC falls outside years 1 to 9999.
 */
#include "QuendaLauncher/Models/DateTime.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "QuendaLauncher/Base/StoredTime.h"

namespace QuendaLauncher {
namespace {

using namespace std::chrono;

constexpr std::int64_t kSecondsPerDay = 86'400;
// Days from 0001-01-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr std::int64_t kDaysBeforeUnixEpoch = 719'162;

// Reads exactly `count` decimal digits at `at`.
std::optional<int> Digits(std::string_view text, std::size_t at, std::size_t count) {
    // Refuses a field that runs past the end, so a successful read also proves that the characters
    // before it exist; ParseIso8601 relies on this when it looks at separators.
    if (at + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

DateTime DateTime::FromUtc(system_clock::time_point moment) {
    // The cast drops whatever is finer than a tick; the sum below then moves the origin from 1970
    // to year 1.
    const auto sinceEpoch =
        duration_cast<duration<std::int64_t, std::ratio<1, TicksPerSecond>>>(moment.time_since_epoch());
    return DateTime{kDaysBeforeUnixEpoch * kSecondsPerDay * TicksPerSecond + sinceEpoch.count(),
                    DateTimeKind::Utc, 0};
}

system_clock::time_point DateTime::ToUtcTimePoint() const {
    using Ticks = duration<std::int64_t, std::ratio<1, TicksPerSecond>>;
    const Ticks sinceEpoch(UtcTicks() - kDaysBeforeUnixEpoch * kSecondsPerDay * TicksPerSecond);
    // The system clock counts finer than ticks and reaches only a few centuries either way; a
    // date read from a file is held to the span of stored times, so that arithmetic on it fits.
    const Ticks limit = duration_cast<Ticks>(StoredTimeSpan);
    return system_clock::time_point(
        duration_cast<system_clock::duration>(std::clamp(sinceEpoch, -limit, limit)));
}

std::int64_t DateTime::UtcTicks() const {
    if (Kind == DateTimeKind::Offset) {
        // 12:00 at +02:00 has OffsetMinutes 120, so 72,000,000,000 ticks come off and 10:00 is
        // left.
        return Ticks - std::int64_t{OffsetMinutes} * 60 * TicksPerSecond;
    }
    return Ticks;
}

std::string DateTime::ToIso8601() const {
    // Ticks can be set to anything, so the clamp keeps the year within four digits and the
    // remainders below from going negative.
    const std::int64_t ticks = std::clamp<std::int64_t>(Ticks, 0, MaxTicks);
    const std::int64_t totalSeconds = ticks / TicksPerSecond;
    const std::int64_t fraction = ticks % TicksPerSecond;
    const sys_days day{days{totalSeconds / kSecondsPerDay - kDaysBeforeUnixEpoch}};
    const year_month_day date{day};
    const std::int64_t secondOfDay = totalSeconds % kSecondsPerDay;
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                   secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
    if (fraction != 0) {
        std::string digits = fmt::format("{:07}", fraction);
        // 500,000 ticks print as "0500000" and become "05": the leading zero carries the place
        // value and must stay. The fraction is not zero here, so a digit to stop at is always
        // found.
        digits.erase(digits.find_last_not_of('0') + 1);
        text += '.';
        text += digits;
    }
    if (Kind == DateTimeKind::Utc) {
        text += 'Z';
    } else if (Kind == DateTimeKind::Offset) {
        // The sign is written apart from the size, since -30 minutes divided by 60 gives hour 0
        // and would lose it; -90 gives "-01:30".
        const int minutes = OffsetMinutes < 0 ? -OffsetMinutes : OffsetMinutes;
        text += fmt::format("{}{:02}:{:02}", OffsetMinutes < 0 ? '-' : '+', minutes / 60, minutes % 60);
    }
    return text;
}

std::optional<DateTime> DateTime::ParseIso8601(std::string_view text) {
    const auto yearValue = Digits(text, 0, 4);
    const auto monthValue = Digits(text, 5, 2);
    const auto dayValue = Digits(text, 8, 2);
    // The digit checks come first: a day that was read means at least ten characters, so indexes 4
    // and 7 exist.
    if (!yearValue || !monthValue || !dayValue || text[4] != '-' || text[7] != '-' || *yearValue < 1) {
        return std::nullopt;
    }
    const year_month_day date{year{*yearValue}, month{static_cast<unsigned>(*monthValue)},
                              day{static_cast<unsigned>(*dayValue)}};
    // Two digits can still name no real day, such as month 13 or February 30.
    if (!date.ok()) {
        return std::nullopt;
    }
    std::int64_t seconds =
        (sys_days{date}.time_since_epoch().count() + kDaysBeforeUnixEpoch) * kSecondsPerDay;
    std::int64_t fraction = 0;
    DateTime result;
    std::size_t at = 10;
    if (at < text.size()) {
        const auto hours = Digits(text, 11, 2);
        const auto minutes = Digits(text, 14, 2);
        if (text[at] != 'T' || !hours || !minutes || text[13] != ':' || *hours > 23 || *minutes > 59) {
            return std::nullopt;
        }
        seconds += *hours * 3600 + *minutes * 60;
        at = 16;
        if (at < text.size() && text[at] == ':') {
            const auto secondsValue = Digits(text, at + 1, 2);
            if (!secondsValue || *secondsValue > 59) {
                return std::nullopt;
            }
            seconds += *secondsValue;
            at += 3;
            if (at < text.size() && text[at] == '.') {
                std::size_t digits = 0;
                for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
                    // Digits past the seventh are finer than a tick: they are counted but dropped
                    // without rounding, and more than 16 of them are refused.
                    if (digits < 7) {
                        fraction = fraction * 10 + (text[at] - '0');
                    }
                }
                if (digits == 0 || digits > 16) {
                    return std::nullopt;
                }
                // Scales a short fraction to ticks: ".5" is read as 5 with one digit, and six more
                // zeros make 5,000,000.
                for (; digits < 7; ++digits) {
                    fraction *= 10;
                }
            }
        }
        // With neither "Z" nor a sign the kind stays Unspecified, which DateTimeOffset later
        // resolves to local time.
        if (at < text.size() && text[at] == 'Z') {
            result.Kind = DateTimeKind::Utc;
            ++at;
        } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            const auto offsetHours = Digits(text, at + 1, 2);
            const auto offsetMinutes = Digits(text, at + 4, 2);
            // Offsets reach 14:00 at most, so "+14:00" passes and "+14:01" does not. Both digit
            // reads precede the look at the colon, which proves that its index exists.
            if (!offsetHours || !offsetMinutes || text[at + 3] != ':' || *offsetMinutes > 59 ||
                *offsetHours * 60 + *offsetMinutes > 14 * 60) {
                return std::nullopt;
            }
            const int offset = *offsetHours * 60 + *offsetMinutes;
            result.Kind = DateTimeKind::Offset;
            result.OffsetMinutes = static_cast<std::int16_t>(text[at] == '-' ? -offset : offset);
            at += 6;
        }
        // Anything left after the zone, or after the time when there is no zone, makes the whole
        // text invalid.
        if (at != text.size()) {
            return std::nullopt;
        }
    }
    result.Ticks = seconds * TicksPerSecond + fraction;
    // A valid reading can still leave the range once moved to UTC: 0001-01-01T00:00+01:00 would
    // fall an hour before tick 0.
    if (result.Ticks > MaxTicks || result.UtcTicks() < 0 || result.UtcTicks() > MaxTicks) {
        return std::nullopt;
    }
    return result;
}

DateTimeOffset DateTimeOffset::FromUtc(system_clock::time_point moment) {
    return DateTimeOffset{DateTime::FromUtc(moment).Ticks, 0};
}

std::string DateTimeOffset::ToIso8601() const {
    // The kind is fixed to Offset, which is why offset zero comes out as "+00:00".
    return DateTime{Ticks, DateTimeKind::Offset, OffsetMinutes}.ToIso8601();
}

namespace {

// The offset of this machine's time zone, in minutes, at a local wall-clock reading.
std::int16_t LocalOffsetMinutesAt(std::int64_t ticks) {
    // The wall reading is first treated as if it were UTC, to split it into calendar fields.
    // mktime then reads the same fields as local time, and the difference between the two is the
    // offset: 12:00 in a zone two hours ahead gives 10:00 UTC, so 7,200 seconds or 120 minutes.
    const std::int64_t wallSeconds = ticks / DateTime::TicksPerSecond - kDaysBeforeUnixEpoch * kSecondsPerDay;
    const auto wall = static_cast<std::time_t>(wallSeconds);
    std::tm fields{};
    if (::gmtime_r(&wall, &fields) == nullptr) {
        return 0;
    }
    // gmtime_r leaves this at 0, meaning no daylight saving time; -1 makes mktime decide by the
    // date.
    fields.tm_isdst = -1;
    const std::time_t moment = std::mktime(&fields);
    if (moment == static_cast<std::time_t>(-1)) {
        return 0;
    }
    const std::int64_t offset = (wallSeconds - static_cast<std::int64_t>(moment)) / 60;
    // Held to the same 14 hours that the parser accepts for a written offset.
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(offset, -14 * 60, 14 * 60));
}

}  // namespace

std::optional<DateTimeOffset> DateTimeOffset::ParseIso8601(std::string_view text) {
    const auto parsed = DateTime::ParseIso8601(text);
    if (!parsed) {
        return std::nullopt;
    }
    DateTimeOffset result{parsed->Ticks, 0};
    switch (parsed->Kind) {
        case DateTimeKind::Utc:
            break;
        case DateTimeKind::Offset:
            result.OffsetMinutes = parsed->OffsetMinutes;
            break;
        case DateTimeKind::Unspecified:
            result.OffsetMinutes = LocalOffsetMinutesAt(parsed->Ticks);
            break;
    }
    // DateTime::ParseIso8601 has already checked written zones; this catches a local offset that
    // pushes a reading near either end out of range.
    if (result.UtcTicks() < 0 || result.UtcTicks() > DateTime::MaxTicks) {
        return std::nullopt;
    }
    return result;
}

}  // namespace QuendaLauncher
