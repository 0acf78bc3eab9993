/*
 * Keeps a short list of recently handled items and supplies the spinner frame and shortened paths
 * for showing progress. AddRecentItem stores texts already shortened by ShortenPath.
 */
#include "QuendaLauncher/ViewModels/Runtime/ProgressActivity.h"

#include <algorithm>
#include <array>

#include "QuendaLauncher/Base/Text.h"

namespace QuendaLauncher {

namespace {

constexpr std::array<std::string_view, 4> SpinnerFrames = {"◐", "◓", "◑", "◒"};

std::size_t Columns(char32_t codePoint) {
    return codePoint >= U'\u2E80' ? 2 : 1;
}

}  // namespace

void ProgressActivity::AddRecentItem(std::string_view text) {
    if (text.empty()) {
        return;
    }
    std::string item = ShortenPath(text);
    // Only the newest item is compared, after shortening, so an older one may appear again.
    if (!items_.empty() && items_.back() == item) {
        return;
    }
    items_.push_back(std::move(item));
    // Each call adds at most one item, so removing the oldest one restores the limit.
    if (items_.size() > maximumItems_) {
        items_.erase(items_.begin());
    }
}

std::string ProgressActivity::GetSpinnerFrame(std::int64_t elapsedMilliseconds, bool stopped) {
    if (stopped) {
        return {};
    }
    // Negative times count as 0, and the frames repeat: step 5 gives 5 % 4 = 1, the second frame.
    const std::int64_t frame = (std::max<std::int64_t>(elapsedMilliseconds, 0) / SpinnerFrameMilliseconds) %
                               static_cast<std::int64_t>(SpinnerFrames.size());
    return std::string(SpinnerFrames[static_cast<std::size_t>(frame)]);
}

std::string ProgressActivity::ShortenPath(std::string_view text) {
    std::string path(text);
    std::replace(path.begin(), path.end(), '\\', '/');

    // The start of every character, so that the tail is walked from the end.
    std::vector<std::pair<std::size_t, char32_t>> characters;
    for (std::size_t offset = 0; offset < path.size();) {
        const Utf8Char decoded = DecodeUtf8At(path, offset);
        characters.emplace_back(offset, decoded.CodePoint);
        offset += decoded.Length;
    }
    std::size_t columns = 0;
    std::size_t tailStart = path.size();
    for (auto character = characters.rbegin(); character != characters.rend(); ++character) {
        const std::size_t width = Columns(character->second);
        // Whole characters are kept from the end, so a two-column one that no longer fits is
        // dropped, not split. A path of exactly PathColumns stays whole; the "…" is not counted in
        // that limit.
        if (columns + width > PathColumns) {
            return "…" + path.substr(tailStart);
        }
        columns += width;
        tailStart = character->first;
    }
    return path;
}

}  // namespace QuendaLauncher
