#pragma once
// The launcher's palette: 25 named colours, dark backgrounds, light text over blue-grey
// secondary text and a cyan accent.

#include "QuendaLauncher/Themes/ResourceDictionary.h"

namespace QuendaLauncher::Colors {

// Fills the dictionary with the palette's colours, each under its key, in the palette's order.
void Build(ResourceDictionary& dictionary);

}  // namespace QuendaLauncher::Colors
