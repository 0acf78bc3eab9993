#pragma once
// A launcher package and an older installation of it for the transactional install's tests: files
// the install replaces, one it creates in a new sub-folder, one of the old installation it leaves
// alone, and files the package holds that are not part of it.

#include <filesystem>
#include <map>
#include <string>

#include "fixtures/LauncherTrees.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::Testing {

inline void WriteLauncherPackage(const std::filesystem::path& package) {
    WriteProgram(package / "tarnesk.exe", "new executable");
    WriteText(package / "core.dll", "new core, longer than the old one");
    WriteText(package / "data" / "skin.cfg", "new skin");
    WriteText(package / "lang" / "en.txt", "created in a new folder");
    WriteText(package / "data" / "deep" / "ignored.txt", "too deep for the package");
    WriteText(package / ".installed", "1");
    WriteText(package / ".installed.bak", "not part of the package");
    WriteText(package / ".tarnesk-install-0123" / "new" / "stale.dll", "leftover of an install");
}

inline void WriteOlderInstallation(const std::filesystem::path& launcher) {
    WriteProgram(launcher / "tarnesk.exe", "old executable");
    WriteText(launcher / "core.dll", "old core");
    WriteText(launcher / "keep.txt", "not in the package");
    WriteText(launcher / "data" / "skin.cfg", "old skin");
    WriteText(launcher / ".installed", "old marker");
}

// The launcher folder without the install's own lock and staging folders.
inline std::map<std::string, std::string> InstalledTree(const std::filesystem::path& launcher) {
    std::map<std::string, std::string> tree = TreeOf(launcher);
    std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with(".tarnesk-install"); });
    return tree;
}

// What an install of WriteLauncherPackage makes of a folder that held tree.
inline std::map<std::string, std::string> AfterInstall(std::map<std::string, std::string> tree) {
    tree["tarnesk.exe"] = "new executable";
    tree["core.dll"] = "new core, longer than the old one";
    tree["data/"] = "";
    tree["data/skin.cfg"] = "new skin";
    tree["lang/"] = "";
    tree["lang/en.txt"] = "created in a new folder";
    tree[".installed"] = "1";
    for (const char* file : {"core.dll", "data/skin.cfg", "lang/en.txt", ".installed"}) {
        tree[std::string(file) + " mode"] = "0644";
    }
    tree["tarnesk.exe mode"] = "0755";
    return tree;
}

}  // namespace QuendaLauncher::Testing
