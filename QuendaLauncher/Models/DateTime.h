#pragma once
// A date and time as the JSON records carry it: a clock reading in 100-nanosecond ticks since
// 0001-01-01T00:00:00 and what that reading is relative to (UTC, a fixed offset, or nothing),
// so that a value read from a document is written back in the same form.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace QuendaLauncher {

enum class DateTimeKind : std::uint8_t {
    Unspecified,  // written without a zone designator
    Utc,          // written with "Z"
    Offset,       // a local reading at OffsetMinutes from UTC, written with "+hh:mm" or "-hh:mm"
};

struct DateTime {
    static constexpr std::int64_t TicksPerSecond = 10'000'000;
    static constexpr std::int64_t MaxTicks = 3'155'378'975'999'999'999;  // 9999-12-31T23:59:59.9999999

    std::int64_t Ticks = 0;
    DateTimeKind Kind = DateTimeKind::Unspecified;
    std::int16_t OffsetMinutes = 0;

    // 0001-01-01T00:00:00 of unspecified kind: the default of every date field.
    static DateTime MinValue() { return {}; }
    static DateTime FromUtc(std::chrono::system_clock::time_point moment);

    // The reading moved to UTC for Offset values; the reading itself otherwise.
    std::int64_t UtcTicks() const;
    // UtcTicks as a point of the system clock, held to the span of stored times beyond it
    // (StoredTimeSpan, Base/StoredTime.h), so that arithmetic on a date read from a file fits.
    std::chrono::system_clock::time_point ToUtcTimePoint() const;

    // Extended ISO 8601: yyyy-MM-ddTHH:mm:ss, then a fraction of up to seven digits only when
    // there is one (trailing zeros removed), then the zone designator of the kind.
    std::string ToIso8601() const;

    // Accepts a date alone, or a date, "T", hours and minutes, optional seconds and fraction, and
    // an optional "Z" or numeric offset; no value for anything else or a date out of range.
    static std::optional<DateTime> ParseIso8601(std::string_view text);

    friend bool operator==(const DateTime&, const DateTime&) = default;
};

// A local reading with the offset from UTC it belongs to; always written with "+hh:mm" or
// "-hh:mm" (offset zero as "+00:00", never "Z"). Two values name the same moment when their
// UtcTicks are equal, whatever their offsets.
struct DateTimeOffset {
    std::int64_t Ticks = 0;  // the local reading, in DateTime ticks
    std::int16_t OffsetMinutes = 0;

    // 0001-01-01T00:00:00+00:00: the default of every such field.
    static DateTimeOffset MinValue() { return {}; }
    static DateTimeOffset FromUtc(std::chrono::system_clock::time_point moment);

    std::int64_t UtcTicks() const {
        return Ticks - std::int64_t{OffsetMinutes} * 60 * DateTime::TicksPerSecond;
    }

    std::string ToIso8601() const;

    // The forms DateTime::ParseIso8601 takes: "Z" is offset zero, a numeric offset is kept, and
    // a reading without either is taken in the local time zone of this machine.
    static std::optional<DateTimeOffset> ParseIso8601(std::string_view text);

    friend bool operator==(const DateTimeOffset&, const DateTimeOffset&) = default;
};

}  // namespace QuendaLauncher
