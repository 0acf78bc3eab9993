#pragma once
// Seeds a fuzz target can offer in code, beside the files in its corpus folder. Define
// TarneskFuzzSeeds() in the target to provide them; targets without it have only files.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

std::vector<std::string> TarneskFuzzSeeds();

// A seed of a target whose first byte picks the parser: the selector, then the content.
inline std::string SelectorSeed(char selector, std::string_view content) {
    return std::string(1, selector) + std::string(content);
}

// Runs the reader that the input's first byte picks (the byte modulo their count, so selector 0
// is the first) on the rest of the input; an empty input runs none.
using FuzzReader = void (*)(std::string_view content);
inline void RunSelectedReader(const std::uint8_t* data, std::size_t size,
                              std::initializer_list<FuzzReader> readers) {
    if (size == 0) {
        return;
    }
    readers.begin()[data[0] % readers.size()](
        std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
}
