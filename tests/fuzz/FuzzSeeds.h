#pragma once
// Seeds a fuzz target can offer in code, beside the files in its corpus folder. Define
// TarneskFuzzSeeds() in the target to provide them; targets without it have only files.

#include <string>
#include <string_view>
#include <vector>

std::vector<std::string> TarneskFuzzSeeds();

// A seed of a target whose first byte picks the parser: the selector, then the content.
inline std::string SelectorSeed(char selector, std::string_view content) {
    return std::string(1, selector) + std::string(content);
}
