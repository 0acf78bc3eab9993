#pragma once
// Named byte resources compiled into the program (translation tables and similar data).

#include <optional>
#include <span>
#include <string_view>

namespace QuendaLauncher {

struct EmbeddedResource {
    std::string_view Name;
    std::string_view Bytes;
};

// Every resource embedded in this program, in the order they were declared to the build.
std::span<const EmbeddedResource> EmbeddedResources();

// The bytes of the resource with exactly this name, or nothing.
inline std::optional<std::string_view> FindEmbeddedResource(std::string_view name) {
    for (const auto& resource : EmbeddedResources()) {
        if (resource.Name == name) {
            return resource.Bytes;
        }
    }
    return std::nullopt;
}

}  // namespace QuendaLauncher
