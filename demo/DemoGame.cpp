// tarnesk_demo_game: writes the demo's sample game, one release of it, into a content folder
// that tarnesk_publish_release then publishes:
//
//   tarnesk_demo_game <client program> <content folder> --version N
//
// The release holds the client program (the stand-in client, under the client's file name), a
// few plain files and two .pck archives. Each release changes the notes, one archive entry and
// the terrain file, and keeps the rest, so an update fetches only what changed.
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "fixtures/PckFixtures.h"

namespace {

namespace fs = std::filesystem;
using PckFixtures::Bytes;
using PckFixtures::ToBytes;

void WriteText(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    PckFixtures::WriteFile(path, ToBytes(text));
}

void WriteRelease(const fs::path& client, const fs::path& content, std::uint32_t version) {
    fs::remove_all(content);
    fs::create_directories(content / "data");
    fs::copy_file(client, content / "ZorazedIviduz.exe");
    const std::string release = std::to_string(version);
    WriteText(content / "notes.txt", "Sample game, release " + release + ".\n");
    WriteText(content / "data" / "settings.ini", "[display]\nwidth=1280\nheight=720\n");
    PckFixtures::WriteFile(content / "data" / "terrain.bin", PckFixtures::Noise(2 << 20, version));

    PckFixtures::FixtureArchive world;
    world.Entries.push_back({"maps\\start.map", ToBytes("start map of release " + release + "\n")});
    world.Entries.push_back({"maps\\town.map", ToBytes(std::string(64 << 10, 't'))});
    world.Entries.push_back({"textures\\sky.dds", PckFixtures::Noise(256 << 10, 1)});
    PckFixtures::WriteArchive(content / "data" / "world.pck", world);

    PckFixtures::FixtureArchive sounds;
    sounds.Entries.push_back({"music\\theme.ogg", PckFixtures::Noise(512 << 10, 2)});
    sounds.Entries.push_back({"effects\\bell.wav", PckFixtures::Noise(32 << 10, 3)});
    PckFixtures::WriteArchive(content / "data" / "sounds.pck", sounds);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 || std::string_view(argv[3]) != "--version") {
        std::cerr << "usage: tarnesk_demo_game <client program> <content folder> --version N\n";
        return 2;
    }
    try {
        const unsigned long version = std::stoul(argv[4]);
        WriteRelease(argv[1], argv[2], static_cast<std::uint32_t>(version));
    } catch (const std::exception& failure) {
        std::cerr << "tarnesk_demo_game: " << failure.what() << "\n";
        return 1;
    }
    return 0;
}
