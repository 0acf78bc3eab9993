#pragma once
// A translation whose English key holds numbered placeholders ("Downloading {0} of {1}"): it
// matches whole texts that have the key's literal text around any pieces and puts those pieces
// into the translation.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QuendaLauncher {

class TranslationTemplate {
public:
    // A template for a key with at least one placeholder ("{n}" or "{n:format}"), else nothing.
    static std::optional<TranslationTemplate> Create(std::string_view key, std::string translation);

    // The translation with each placeholder replaced by the piece the text holds in its place,
    // or nothing when the text does not match the key as a whole. Each first placeholder of a
    // number takes the shortest piece (at least one character) that lets the rest match; a
    // repeated number must hold the same piece again.
    std::optional<std::string> TryApply(std::string_view text) const;

    // The length of the key written as the equivalent anchored regular expression, in UTF-16
    // code units: "^", escaped literals, "(?<pN>.+?)" or "\k<pN>" per placeholder, "$". Longer
    // templates are tried first.
    std::size_t PatternLength() const { return patternLength_; }

private:
    struct Slot {
        std::size_t Group;
        bool Repeat;
    };

    TranslationTemplate() = default;

    // Pieces around the slots: literals_.size() == slots_.size() + 1.
    std::vector<std::string> literals_;
    std::vector<Slot> slots_;
    std::vector<std::string> groupNumbers_;
    std::string translation_;
    std::size_t patternLength_ = 0;
    bool hasRepeats_ = false;

    friend class TemplateMatch;
};

}  // namespace QuendaLauncher
