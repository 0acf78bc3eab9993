// Reading zips in place with libzip, over the file layer's own stream.
#pragma once

#include <zip.h>

#include <filesystem>
#include <memory>
#include <string_view>

namespace QuendaLauncher {

struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipReader = std::unique_ptr<zip_t, ZipDiscard>;
using ZipEntryReader = std::unique_ptr<zip_file_t, ZipFileClose>;

// Opens the zip for reading. zip_fdopen would dup() the descriptor and lose its close-on-exec
// flag, so a process started meanwhile would hold the zip open; libzip reads our own stream.
// Raises InvalidDataError "<what> is not a readable zip: <reason>" when libzip refuses it, and
// the file layer's error when the file cannot be opened.
ZipReader OpenZipForReading(const std::filesystem::path& path, std::string_view what);

}  // namespace QuendaLauncher
