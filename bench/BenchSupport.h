#pragma once
// Timing and reporting shared by the benchmark programs.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace Bench {

// Seconds taken by the work; the best of `repeats` runs.
double TimeBest(const std::function<void()>& work, int repeats = 3);

// Runs a shell command and returns its seconds (best of `repeats`); fails loudly on a non-zero exit.
double TimeCommand(const std::string& command, int repeats = 3);

// Prints "ratio <name> <ours/baseline> <ours>s <baseline>s".
void PrintRatio(std::string_view name, double ours, double baseline);

// A fresh scratch folder for the benchmark's data, removed at exit.
std::filesystem::path ScratchDirectory();

}  // namespace Bench
