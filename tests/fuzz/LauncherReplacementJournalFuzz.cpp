// The journal of a launcher replacement as a stopped updater, a disk fault or another program may
// leave it. A read gives a journal or refuses with the launcher's own failure, and every path a
// journal it gives names lies inside the launcher folder, since a recovery acts on those paths.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "QuendaLauncher/Shared/LauncherReplacementJournal.h"
#include "tests/fuzz/FuzzFailures.h"
#include "tests/fuzz/FuzzScratch.h"
#include "tests/fuzz/FuzzSeeds.h"

namespace {

using QuendaLauncher::LauncherReplacementJournal;
namespace fs = std::filesystem;

bool Inside(const fs::path& folder, const fs::path& path) {
    const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != ".." && !relative.is_absolute();
}

}  // namespace

std::vector<std::string> TarneskFuzzSeeds() {
    return {
        "launcher-replacement-journal 1\ntarget tarnesk.exe\nbackup tarnesk.exe.backup\nexecutable-moved\n"
        "entry 0 copy core.dll\nfolder data/fonts\nentry 1 none data/fonts/a.ttf\ncommitted\n",
        "launcher-replacement-journal 1\nentry 0 none ../outside.dll\n",
        "launcher-replacement-journal 1\nentry 1 copy skipped.dll\n"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path folder = FuzzScratch::FolderPath("replacement-journal-fuzz") / "launcher";
    const fs::path store = folder / LauncherReplacementJournal::StoreFolderName;
    fs::create_directories(store);
    FuzzScratch::WriteAll(store / LauncherReplacementJournal::FileName,
                          std::string_view(reinterpret_cast<const char*>(data), size));
    const auto journal = FuzzFailures::ReadOrRefuse([&] { return LauncherReplacementJournal::Load(folder); });
    if (!journal || !*journal) {
        return 0;
    }
    for (std::size_t index = 0; index < (*journal)->Entries().size(); ++index) {
        const auto& entry = (*journal)->Entries()[index];
        if (entry.Index != index || !Inside(folder, entry.Path)) {
            std::abort();
        }
    }
    for (const auto& created : (*journal)->CreatedFolders()) {
        if (!Inside(folder, created)) {
            std::abort();
        }
    }
    if ((*journal)->ExecutableMoved() &&
        (!Inside(folder, *(*journal)->Target()) || !Inside(folder, *(*journal)->Backup()))) {
        std::abort();
    }
    return 0;
}
