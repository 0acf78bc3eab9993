// Checks that every include of the tree's own files follows the rules of a rules file (see
// Layers.txt): which layer may include which, and the order of the sub-folders of a layer.
//
//   LayerCheck <rules file> <top of the tree>
//
// Prints one line per include that breaks a rule, as "<file>:<line>: includes <target>: <rule>",
// then "<n> layer violations"; ends with 1 when there is any, 2 when the rules cannot be read.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Layer {
    std::string Folder;
    std::vector<std::string> Allowed;
};

// The sub-folders of a folder, lowest first.
struct Order {
    std::string Folder;
    std::vector<std::string> Parts;
    bool Stages = false;  // sub-folders may include only the interfaces of the files right in Folder
};

struct Rules {
    std::vector<Layer> Layers;
    std::vector<Order> Orders;
};

bool IsUnder(const std::string& path, const std::string& prefix) {
    if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    // A folder holds what lies below it; a prefix naming a file holds only that file.
    return path.size() == prefix.size() || path[prefix.size()] == '/';
}

std::string Join(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text;
}

std::optional<Rules> ReadRules(const fs::path& file) {
    std::ifstream in(file);
    if (!in) {
        std::cerr << "cannot read " << file << "\n";
        return std::nullopt;
    }
    Rules rules;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (const auto hash = line.find('#'); hash != std::string::npos) {
            line.erase(hash);
        }
        std::istringstream words(line);
        std::string kind;
        std::string folder;
        if (!(words >> kind)) {
            continue;
        }
        if (!(words >> folder)) {
            std::cerr << file.string() << ":" << number << ": a rule names no folder\n";
            return std::nullopt;
        }
        if (!folder.empty() && folder.back() == ':') {
            folder.pop_back();
        }
        std::vector<std::string> names;
        for (std::string name; words >> name;) {
            names.push_back(name);
        }
        if (kind == "layer") {
            rules.Layers.push_back({folder, names});
        } else if (kind == "order" || kind == "stages") {
            rules.Orders.push_back({folder, names, kind == "stages"});
        } else {
            std::cerr << file.string() << ":" << number << ": unknown rule \"" << kind << "\"\n";
            return std::nullopt;
        }
    }
    return rules;
}

// The layer of a file: the one of the longest folder that holds it.
const Layer* LayerOf(const Rules& rules, const std::string& path) {
    const Layer* best = nullptr;
    for (const auto& layer : rules.Layers) {
        if (IsUnder(path, layer.Folder) && (best == nullptr || layer.Folder.size() > best->Folder.size())) {
            best = &layer;
        }
    }
    return best;
}

// Where an include written in a file points, relative to the top; none when it is no file of
// the tree (a system or library header). A path written from the top of one of the rules' own
// folders counts as the tree's even where no such file is, so that the rule, not the build,
// tells of it.
std::optional<std::string> Resolve(const Rules& rules, const fs::path& top, const std::string& file,
                                   const std::string& written) {
    const fs::path besideFile = (top / file).parent_path() / written;
    for (const fs::path& candidate : {besideFile, top / written}) {
        std::error_code error;
        if (fs::is_regular_file(candidate, error)) {
            return fs::relative(fs::weakly_canonical(candidate), fs::weakly_canonical(top)).generic_string();
        }
    }
    const std::string normal = fs::path(written).lexically_normal().generic_string();
    for (const auto& layer : rules.Layers) {
        const std::string root = layer.Folder.substr(0, layer.Folder.find('/'));
        if (IsUnder(normal, root) && normal != root) {
            return normal;
        }
    }
    return std::nullopt;
}

// The sub-folder of order that holds path ("" for a file right in the order's folder); none
// when the order's folder does not hold it.
std::optional<std::string> PartOf(const Order& order, const std::string& path) {
    if (!IsUnder(path, order.Folder) || path.size() == order.Folder.size()) {
        return std::nullopt;
    }
    const std::string rest = path.substr(order.Folder.size() + 1);
    const auto slash = rest.find('/');
    return slash == std::string::npos ? std::string() : rest.substr(0, slash);
}

int PositionIn(const Order& order, const std::string& part) {
    const auto found = std::find(order.Parts.begin(), order.Parts.end(), part);
    return found == order.Parts.end() ? -1 : static_cast<int>(found - order.Parts.begin());
}

bool IsInterfaceHeader(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    return name.size() > 3 && name[0] == 'I' && name[1] >= 'A' && name[1] <= 'Z' &&
           fs::path(path).extension() == ".h";
}

// Why an include from file to target breaks a rule; none when it keeps them all.
std::optional<std::string> Violation(const Rules& rules, const std::string& file, const std::string& target) {
    const Layer* layer = LayerOf(rules, file);
    if (layer == nullptr) {
        return std::nullopt;
    }
    const bool allowed = IsUnder(target, layer->Folder) ||
                         std::any_of(layer->Allowed.begin(), layer->Allowed.end(),
                                     [&](const std::string& prefix) { return IsUnder(target, prefix); });
    if (!allowed) {
        std::vector<std::string> may{layer->Folder};
        may.insert(may.end(), layer->Allowed.begin(), layer->Allowed.end());
        return layer->Folder + " may include only " + Join(may);
    }
    for (const auto& order : rules.Orders) {
        const auto from = PartOf(order, file);
        const auto to = PartOf(order, target);
        if (!from || !to || *from == *to) {
            continue;
        }
        if (from->empty()) {
            continue;  // the top of a folder uses its parts
        }
        const int fromAt = PositionIn(order, *from);
        if (fromAt < 0) {
            return order.Folder + "/" + *from + " is in no place of the order of " + order.Folder;
        }
        if (to->empty()) {
            if (order.Stages && !IsInterfaceHeader(target)) {
                return "a stage of " + order.Folder + " includes of its top only the interfaces (I*.h)";
            }
            if (!order.Stages) {
                return order.Folder + "/" + *from + " includes a file right in " + order.Folder;
            }
            continue;
        }
        const int toAt = PositionIn(order, *to);
        if (toAt < 0) {
            return order.Folder + "/" + *to + " is in no place of the order of " + order.Folder;
        }
        if (toAt > fromAt) {
            return order.Folder + "/" + *from + " comes before " + order.Folder + "/" + *to +
                   " in the order " + Join(order.Parts);
        }
    }
    return std::nullopt;
}

// The file written in an #include line, quoted or in angle brackets; none for any other line.
std::optional<std::string> IncludeOf(const std::string& line) {
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] != '#') {
        return std::nullopt;
    }
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos || line.compare(at, 7, "include") != 0) {
        return std::nullopt;
    }
    at = line.find_first_not_of(" \t", at + 7);
    if (at == std::string::npos || (line[at] != '"' && line[at] != '<')) {
        return std::nullopt;
    }
    const char close = line[at] == '"' ? '"' : '>';
    const auto end = line.find(close, at + 1);
    if (end == std::string::npos) {
        return std::nullopt;
    }
    return line.substr(at + 1, end - at - 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: LayerCheck <rules file> <top of the tree>\n";
        return 2;
    }
    const auto rules = ReadRules(argv[1]);
    if (!rules) {
        return 2;
    }
    const fs::path top = argv[2];
    std::vector<std::string> files;
    for (const auto& layer : rules->Layers) {
        const fs::path folder = top / layer.Folder;
        if (!fs::is_directory(folder)) {
            continue;
        }
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const auto extension = entry.path().extension();
            if (entry.is_regular_file() && (extension == ".h" || extension == ".cpp")) {
                files.push_back(fs::relative(entry.path(), top).generic_string());
            }
        }
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());

    int violations = 0;
    for (const auto& file : files) {
        std::ifstream in(top / file);
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            const auto written = IncludeOf(line);
            if (!written) {
                continue;
            }
            const auto target = Resolve(*rules, top, file, *written);
            if (!target) {
                continue;
            }
            if (const auto why = Violation(*rules, file, *target)) {
                std::cout << file << ":" << number << ": includes " << *target << ": " << *why << "\n";
                ++violations;
            }
        }
    }
    std::cout << violations << " layer violations\n";
    return violations == 0 ? 0 : 1;
}
