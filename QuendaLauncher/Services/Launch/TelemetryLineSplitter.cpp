/*
 * Collects bytes in pending_ until a line end and hands the line on; this state lasts between Feed
 * calls, so a line may arrive in pieces.
 */
#include "QuendaLauncher/Services/Launch/TelemetryLineSplitter.h"

#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace {

constexpr std::string_view Utf8Mark = "\xEF\xBB\xBF";

}  // namespace

void TelemetryLineSplitter::Feed(std::string_view bytes, const LineHandler& onLine) {
    for (const char c : bytes) {
        // Counts across Feed calls, so a mark cut between two reads is still recognised.
        const std::size_t position = seen_++;
        if (position < Utf8Mark.size() && pending_.size() == position && c == Utf8Mark[position]) {
            pending_.push_back(c);
            if (position + 1 == Utf8Mark.size()) {
                pending_.clear();
            }
            continue;
        }
        if (c == '\n' || c == '\r') {
            EndLine(onLine);
            continue;
        }
        if (dropping_) {
            continue;
        }
        // With a cap of 4, "abcd" passes and the fifth byte drops the line; dropping_ then
        // swallows the rest up to the next line end.
        if (pending_.size() >= maxLineBytes_) {
            Logger::Info("Dropping a game telemetry line longer than " + std::to_string(maxLineBytes_) +
                         " bytes");
            pending_.clear();
            pending_.shrink_to_fit();
            dropping_ = true;
            continue;
        }
        pending_.push_back(c);
    }
}

void TelemetryLineSplitter::Finish(const LineHandler& onLine) {
    EndLine(onLine);
}

void TelemetryLineSplitter::EndLine(const LineHandler& onLine) {
    // A carriage return and line feed pair ends one line; the empty line between them is skipped
    // by the reader as every blank line is.
    if (!dropping_ && !pending_.empty()) {
        // Moved out first, so pending_ is already empty if the handler throws. The handler's view
        // is valid only during the call.
        const std::string line = std::move(pending_);
        pending_.clear();
        onLine(line);
    }
    pending_.clear();
    dropping_ = false;
}

}  // namespace QuendaLauncher
