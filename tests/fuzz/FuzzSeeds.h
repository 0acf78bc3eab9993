#pragma once
// Seeds a fuzz target can offer in code, beside the files in its corpus folder. Define
// TarneskFuzzSeeds() in the target to provide them; targets without it have only files.

#include <string>
#include <vector>

std::vector<std::string> TarneskFuzzSeeds();
