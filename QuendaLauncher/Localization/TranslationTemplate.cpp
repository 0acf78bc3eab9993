/*
 * Matches a finished text against a key with numbered placeholders and carries the captured pieces
 * over into the translation. Create splits the key once into literals and slots, where a slot
 * either captures a new group or repeats an earlier one. TryApply then runs a fresh TemplateMatch
 * for each text, so the template itself does not change while matching. Groups, numbers and pieces
 * share one index: the piece at position g belongs to the number at position g of groupNumbers_.
 */
#include "QuendaLauncher/Localization/TranslationTemplate.h"

#include "QuendaLauncher/Base/Text.h"

#include <algorithm>
#include <utility>

namespace QuendaLauncher {

namespace {

struct Placeholder {
    std::size_t Begin;
    std::size_t End;
    // Decimal digits without leading zeros, so "{0}" and "{00}" are the same number.
    std::string Number;
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Every "{n}" or "{n:format}" (the format holds no '}') from left to right, not overlapping.
std::vector<Placeholder> FindPlaceholders(std::string_view text) {
    std::vector<Placeholder> found;
    std::size_t i = 0;
    while ((i = text.find('{', i)) != std::string_view::npos) {
        std::size_t digitsEnd = i + 1;
        while (digitsEnd < text.size() && IsDigit(text[digitsEnd])) {
            ++digitsEnd;
        }
        // Stays npos unless a complete placeholder is found; "{}", "{x}" and an unclosed "{0" all
        // remain literal text.
        std::size_t end = std::string_view::npos;
        if (digitsEnd > i + 1 && digitsEnd < text.size()) {
            if (text[digitsEnd] == '}') {
                end = digitsEnd + 1;
            } else if (text[digitsEnd] == ':') {
                // The first '}' closes the format, so "{0:{1}" is a single placeholder with the
                // number 0.
                if (const auto close = text.find('}', digitsEnd + 1); close != std::string_view::npos) {
                    end = close + 1;
                }
            }
        }
        // Moves on by one character only, so that in "{{0}}" the second brace still starts a
        // placeholder.
        if (end == std::string_view::npos) {
            ++i;
            continue;
        }
        std::string_view digits = text.substr(i + 1, digitsEnd - i - 1);
        while (digits.size() > 1 && digits.front() == '0') {
            digits.remove_prefix(1);
        }
        found.push_back({i, end, std::string(digits)});
        i = end;
    }
    return found;
}

// Characters that a regular-expression escape of literal text prefixes with a backslash (line
// breaks, tabs and form feeds become "\n", "\t" … which is the same length).
bool IsEscapedInPattern(char c) {
    constexpr std::string_view escaped = "\\*+?|{[()^$.# \t\n\r\f";
    return escaped.find(c) != std::string_view::npos;
}

// Counts UTF-16 units, not bytes, and one more for each escaped character: "a (b)" has 5
// characters, of which the space and both parentheses are escaped, which gives 8.
std::size_t EscapedPatternLength(std::string_view literal) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < literal.size();) {
        const std::size_t bytes = DecodeUtf8At(literal, i).Length;
        length += bytes == 4 ? 2 : 1;  // a supplementary character is a surrogate pair
        if (bytes == 1 && IsEscapedInPattern(literal[i])) {
            ++length;
        }
        i += bytes;
    }
    return length;
}

}  // namespace

// One attempt to match a text: a backtracking walk over the slots that tries the shorter piece
// first. Without repeated numbers, whether the rest matches from a slot and position does not
// depend on earlier pieces, so failures are remembered to keep long texts from going exponential.
class TemplateMatch {
public:
    TemplateMatch(const TranslationTemplate& pattern, std::string_view text)
        : pattern_(pattern), text_(text) {}

    bool Run() {
        const std::string& first = pattern_.literals_.front();
        const std::string& last = pattern_.literals_.back();
        // The extra 1 is the least that a slot can hold. The size test also keeps the first and
        // last literal from matching the same characters: for "a{0}a" the text "a" starts and ends
        // correctly but is too short.
        if (text_.size() < first.size() + last.size() + 1 || !text_.starts_with(first) ||
            !text_.ends_with(last)) {
            return false;
        }
        pieces_.assign(pattern_.groupNumbers_.size(), {});
        // With a repeated number the outcome also depends on the pieces captured so far, so a
        // remembered failure could wrongly rule out another attempt. An empty failed_ switches the
        // memory off. A single slot has nothing to backtrack over.
        if (!pattern_.hasRepeats_ && pattern_.slots_.size() > 1) {
            failed_.assign(pattern_.slots_.size() * (text_.size() + 1), false);
        }
        return MatchFrom(0, first.size());
    }

    const std::vector<std::string_view>& Pieces() const { return pieces_; }

private:
    // The literal before the slot has matched up to position.
    bool MatchFrom(std::size_t slot, std::size_t position) {
        // Reached only when the last slot is a repeat, as a capturing last slot finishes in
        // MatchSlot. The repeated piece may end before the text does, hence the check.
        if (slot == pattern_.slots_.size()) {
            return position == text_.size();
        }
        // One row per slot with text_.size() + 1 columns, since a position may equal the size. For
        // a text of 10 bytes, slot 1 at position 4 is entry 1 * 11 + 4 = 15.
        const std::size_t memo = slot * (text_.size() + 1) + position;
        if (!failed_.empty() && failed_[memo]) {
            return false;
        }
        const bool matched = MatchSlot(slot, position);
        if (!matched && !failed_.empty()) {
            failed_[memo] = true;
        }
        return matched;
    }

    bool MatchSlot(std::size_t slot, std::size_t position) {
        const auto& current = pattern_.slots_[slot];
        const std::string& next = pattern_.literals_[slot + 1];
        const std::string_view rest = text_.substr(position);
        if (current.Repeat) {
            // The group's first slot lies further left, so its piece is already set for the
            // current attempt.
            const std::string_view piece = pieces_[current.Group];
            if (!rest.starts_with(piece) || !rest.substr(piece.size()).starts_with(next)) {
                return false;
            }
            return MatchFrom(slot + 1, position + piece.size() + next.size());
        }
        if (rest.empty()) {
            return false;
        }
        // The smallest piece is one whole UTF-8 character, so a multi-byte character is not cut.
        const std::size_t shortest = position + DecodeUtf8At(text_, position).Length;
        std::string_view& piece = pieces_[current.Group];
        if (slot + 1 == pattern_.slots_.size()) {
            // Anchored at the end: the last literal was checked up front, so only one piece fits.
            const std::size_t end = text_.size() - next.size();
            // Without this check the piece could be empty or run into the last literal.
            if (end < shortest) {
                return false;
            }
            piece = text_.substr(position, end - position);
            return true;
        }
        // Two adjacent placeholders have no literal to search for, so the piece grows character by
        // character. "{0}{1}" on "abc" gives "a" and "bc".
        if (next.empty()) {
            for (std::size_t end = shortest;; end += DecodeUtf8At(text_, end).Length) {
                piece = text_.substr(position, end - position);
                if (MatchFrom(slot + 1, end)) {
                    return true;
                }
                if (end == text_.size()) {
                    return false;
                }
            }
        }
        // Each occurrence of the next literal is a possible end, nearest first. For "Downloading
        // {0} of {1}" and "Downloading 3 of 10", slot 0 starts at 12 and finds " of " at 13, so
        // its piece is "3"; slot 1 starts at 17 and takes "10".
        for (auto end = text_.find(next, shortest); end != std::string_view::npos;
             end = text_.find(next, end + 1)) {
            piece = text_.substr(position, end - position);
            if (MatchFrom(slot + 1, end + next.size())) {
                return true;
            }
        }
        return false;
    }

    const TranslationTemplate& pattern_;
    std::string_view text_;
    // Indexed by group. The views point into the text, which must outlive them, and a failed Run
    // can leave pieces from abandoned attempts.
    std::vector<std::string_view> pieces_;
    std::vector<bool> failed_;
};

std::optional<TranslationTemplate> TranslationTemplate::Create(std::string_view key,
                                                               std::string translation) {
    const auto placeholders = FindPlaceholders(key);
    if (placeholders.empty()) {
        return std::nullopt;
    }
    TranslationTemplate result;
    result.translation_ = std::move(translation);
    result.patternLength_ = 2;  // "^" and "$"
    std::size_t literalStart = 0;
    // Each round stores the literal before the placeholder, even an empty one, and the tail
    // follows after the loop. "Downloading {0} of {1}" yields three literals and the length 2 + 13
    // + 10 + 6 + 10 + 0 = 41.
    for (const auto& placeholder : placeholders) {
        const std::string_view literal = key.substr(literalStart, placeholder.Begin - literalStart);
        result.literals_.emplace_back(literal);
        result.patternLength_ += EscapedPatternLength(literal);
        const auto known =
            std::find(result.groupNumbers_.begin(), result.groupNumbers_.end(), placeholder.Number);
        const bool repeat = known != result.groupNumbers_.end();
        if (repeat) {
            result.slots_.push_back({static_cast<std::size_t>(known - result.groupNumbers_.begin()), true});
            result.hasRepeats_ = true;
            result.patternLength_ += 5 + placeholder.Number.size();  // "\k<p" n ">"
        } else {
            result.slots_.push_back({result.groupNumbers_.size(), false});
            result.groupNumbers_.push_back(placeholder.Number);
            result.patternLength_ += 9 + placeholder.Number.size();  // "(?<p" n ">.+?)"
        }
        literalStart = placeholder.End;
    }
    const std::string_view last = key.substr(literalStart);
    result.literals_.emplace_back(last);
    result.patternLength_ += EscapedPatternLength(last);
    return result;
}

std::optional<std::string> TranslationTemplate::TryApply(std::string_view text) const {
    TemplateMatch match(*this, text);
    if (!match.Run()) {
        return std::nullopt;
    }
    std::string result;
    std::size_t copied = 0;
    // The translation may reorder, repeat or omit placeholders: "{1} / {0}" with the pieces "3"
    // and "10" becomes "10 / 3". A format is not applied; the piece goes in as it stood in the
    // text.
    for (const auto& placeholder : FindPlaceholders(translation_)) {
        result.append(translation_, copied, placeholder.Begin - copied);
        const auto group = std::find(groupNumbers_.begin(), groupNumbers_.end(), placeholder.Number);
        if (group != groupNumbers_.end()) {
            result.append(match.Pieces()[static_cast<std::size_t>(group - groupNumbers_.begin())]);
        } else {
            // A number that the key does not have stays in the result as written, braces included.
            result.append(translation_, placeholder.Begin, placeholder.End - placeholder.Begin);
        }
        copied = placeholder.End;
    }
    result.append(translation_, copied);
    return result;
}

}  // namespace QuendaLauncher
