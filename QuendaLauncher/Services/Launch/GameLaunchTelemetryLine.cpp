/*
 * Gives the field map its key order and looks fields up by it.
 */
#include "QuendaLauncher/Services/Launch/GameLaunchTelemetryLine.h"

#include <algorithm>

namespace QuendaLauncher {

namespace {

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// Folds both sides byte by byte, so "Stage" and "STAGE" are one key; bytes outside A to Z compare
// as they stand.
bool TelemetryKeyLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return LowerAscii(x) < LowerAscii(y); });
}

std::string GameLaunchTelemetryLine::Field(std::string_view key) const {
    const auto found = Fields.find(key);
    return found == Fields.end() ? std::string() : found->second;
}

}  // namespace QuendaLauncher
