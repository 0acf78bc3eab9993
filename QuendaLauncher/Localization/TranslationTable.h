#pragma once
// Reads a translation table: one JSON object whose member names are English texts and whose
// string values are their translations.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QuendaLauncher {

struct TranslationTableReadResult {
    // In document order; a later duplicate replaces the value of the earlier one in its place.
    std::vector<std::pair<std::string, std::string>> Entries;
    // Why reading stopped early; the entries read before that are kept.
    std::optional<std::string> Error;
};

// Skips comments and members whose value is not a string (nested objects and arrays whole) and
// accepts trailing commas.
TranslationTableReadResult ReadTranslationTable(std::string_view json);

}  // namespace QuendaLauncher
