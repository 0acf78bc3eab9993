#pragma once
// A scratch folder per fuzz process for targets whose input must sit in a file, removed at exit.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace FuzzScratch {

struct Folder {
    std::filesystem::path path;
    ~Folder() {
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
};

// <memory-backed or temporary folder>/<prefix>-<process id>, made on first use.
inline const std::filesystem::path& FolderPath(const std::string& prefix) {
    static const Folder folder{[&prefix] {
        // Memory-backed when available: every input is written to disk.
        std::error_code error;
        const auto base = std::filesystem::is_directory("/dev/shm", error)
                              ? std::filesystem::path("/dev/shm")
                              : std::filesystem::temp_directory_path();
        auto path = base / (prefix + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path;
    }()};
    return folder.path;
}

// <FolderPath(prefix)>/<name>, emptied: a folder that holds only what one input puts there.
inline std::filesystem::path FreshFolder(const std::string& prefix, const std::string& name) {
    const std::filesystem::path folder = FolderPath(prefix) / name;
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    std::filesystem::create_directories(folder);
    return folder;
}

inline void WriteAll(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace FuzzScratch
