#pragma once
// What a view shows of an operation besides its figures: the last few items it worked on (paths
// shortened to a fixed width) and a spinner that turns every 150 ms while the operation runs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace QuendaLauncher {

class ProgressActivity {
public:
    // Display columns a shortened path takes at most, besides its leading ellipsis.
    static constexpr std::size_t PathColumns = 42;
    static constexpr std::int64_t SpinnerFrameMilliseconds = 150;

    explicit ProgressActivity(std::size_t maximumItems) : maximumItems_(maximumItems) {}

    // Oldest first; the owner may empty it.
    std::vector<std::string>& RecentItems() { return items_; }
    const std::vector<std::string>& RecentItems() const { return items_; }

    // Appends the shortened text unless it is empty or repeats the last item; the oldest item goes
    // when there are more than the maximum.
    void AddRecentItem(std::string_view text);

    // Empty when stopped; else one of four frames, the next every 150 ms of elapsed time.
    static std::string GetSpinnerFrame(std::int64_t elapsedMilliseconds, bool stopped);
    // "/" for every "\"; a text wider than PathColumns (a character from U+2E80 on counts two
    // columns) becomes "…" and the longest tail that fits.
    static std::string ShortenPath(std::string_view text);

private:
    std::size_t maximumItems_;
    std::vector<std::string> items_;
};

}  // namespace QuendaLauncher
