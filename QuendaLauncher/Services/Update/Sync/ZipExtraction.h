#pragma once
// Extraction of the wanted files of a regular install package (a zip) into the client folder.
// The zip names its own entries and sizes, so neither is trusted: every entry name must stay
// inside the client folder, an entry must declare the size the snapshot expects, and no more
// than that size is ever read from it.

#include <filesystem>
#include <map>
#include <set>
#include <stop_token>
#include <string>

#include "QuendaLauncher/Models/InstallSnapshot.h"
#include "QuendaLauncher/Services/Update/Sources/ReleaseMetadata.h"

namespace QuendaLauncher {

class IHashService;

// The files to take from a package by "/" path, ignoring case.
using PackageFileMap = std::map<std::string, InstallArchiveFileEntry, IgnoringCaseLess>;

namespace ZipExtraction {

// Writes each expected entry to "<target>.package.tmp", checks its length and SHA-256 and moves it
// over the target. InvalidDataError for an unsafe entry name, a size or hash other than the
// expected one, a damaged entry, or an expected file the zip lacks; files already moved stay.
void ExtractPackageFiles(const std::filesystem::path& zip, const PackageFileMap& expected,
                         const std::filesystem::path& clientFolder, IHashService& hashes,
                         std::stop_token token);

}  // namespace ZipExtraction
}  // namespace QuendaLauncher
