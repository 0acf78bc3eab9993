#pragma once
// Cuts the byte stream of a telemetry connection into lines. A line ends at a line feed, a
// carriage return or both; a line longer than the cap is dropped whole, so a client that never
// ends its line cannot make the launcher hold more than the cap.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace QuendaLauncher {

class TelemetryLineSplitter {
public:
    static constexpr std::size_t DefaultMaxLineBytes = 64 * 1024;
    using LineHandler = std::function<void(std::string_view line)>;

    explicit TelemetryLineSplitter(std::size_t maxLineBytes = DefaultMaxLineBytes)
        : maxLineBytes_(maxLineBytes) {}

    // Calls onLine for every line the bytes complete, without its line end. A UTF-8 byte-order
    // mark at the start of the stream is not part of the first line.
    void Feed(std::string_view bytes, const LineHandler& onLine);
    // The stream ended: a last line without line end still counts.
    void Finish(const LineHandler& onLine);

private:
    void EndLine(const LineHandler& onLine);

    std::size_t maxLineBytes_;
    std::string pending_;
    bool dropping_ = false;
    std::size_t seen_ = 0;
};

}  // namespace QuendaLauncher
