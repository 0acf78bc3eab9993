#pragma once
// The launcher's brushes: 24 colour brushes that follow a colour of the palette (each named
// after its colour with "Brush" appended, TitleBarBrush after TitleBarBackground), five linear
// gradients and one picture brush.

#include "QuendaLauncher/Themes/ResourceDictionary.h"

namespace QuendaLauncher::Brushes {

// Fills the dictionary with the recipes of the brushes, in their order: each brush is built on
// its first lookup and shared from then on. A colour brush finds its colour where the dictionary
// is merged, so the palette must be merged into the same resources.
void Build(ResourceDictionary& dictionary);

}  // namespace QuendaLauncher::Brushes
