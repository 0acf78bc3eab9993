#pragma once
// Shared pieces of the archive service and save tests: fixture archives, providers and the
// check that a file on disk holds exactly a given set of entries.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "Quenda.Data.Pck/PckArchiveService.h"
#include "Quenda.Data.Pck/PckText.h"
#include "fixtures/PckFixtures.h"

namespace PckSaveTests {

using Contents = std::map<std::string, PckFixtures::Bytes>;  // inner path -> content

inline PckFixtures::FixtureArchive FixtureOf(const Contents& contents) {
    PckFixtures::FixtureArchive archive;
    for (const auto& [path, content] : contents) {
        archive.Entries.push_back({path, content});
    }
    return archive;
}

// What the archive on disk holds, read through the library's reader.
inline Contents ReadAll(const std::filesystem::path& pck, const std::optional<PckFixtures::Bytes>& key = {}) {
    using namespace Quenda::Data::Pck;
    PckArchiveInfo info = PckArchiveReader::Open(pck);
    if (key) {
        info.ContentKey = *key;
    }
    Contents contents;
    for (const auto& entry : info.Entries) {
        contents[entry.Path] = PckArchiveReader::ReadContent(info, entry);
    }
    return contents;
}

inline Quenda::Data::Pck::PckContentProvider ProviderOf(const Contents& contents) {
    return [contents](const std::string& path, std::stop_token) -> std::optional<Quenda::Data::Pck::Bytes> {
        const auto found = contents.find(path);
        if (found == contents.end()) {
            return std::nullopt;
        }
        return found->second;
    };
}

inline std::vector<std::string> KeysOf(const Contents& contents) {
    std::vector<std::string> keys;
    for (const auto& [path, content] : contents) {
        keys.push_back(path);
    }
    return keys;
}

// Files beside the archive other than its own parts.
inline std::vector<std::string> Leftovers(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        const auto name = item.path().filename().string();
        const auto ext = item.path().extension().string();
        if (ext != ".pck" && ext != ".pkx") {
            names.push_back(name);
        } else if (name.find(".tmp.") != std::string::npos) {
            names.push_back(name);
        }
    }
    return names;
}

}  // namespace PckSaveTests
