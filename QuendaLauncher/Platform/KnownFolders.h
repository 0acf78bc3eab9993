#pragma once
// The user's known folders. On this platform the local application data folder is the XDG
// data home and the temporary folder is $TMPDIR; tests move both under one root.

#include <filesystem>
#include <optional>

namespace QuendaLauncher::Platform {

// $XDG_DATA_HOME, else ~/.local/share; empty when neither can be found. Not created here.
std::filesystem::path LocalApplicationData();

// $TMPDIR, else /tmp.
std::filesystem::path TempDirectory();

// While the object lives, LocalApplicationData is <root>/local and TempDirectory is <root>/temp
// (tests only), then the previous setting returns. An empty root makes the local application data folder
// unknown.
class ScopedKnownFolderRoot {
public:
    explicit ScopedKnownFolderRoot(std::filesystem::path root);
    ~ScopedKnownFolderRoot();
    ScopedKnownFolderRoot(const ScopedKnownFolderRoot&) = delete;
    ScopedKnownFolderRoot& operator=(const ScopedKnownFolderRoot&) = delete;

private:
    std::optional<std::filesystem::path> previous_;
};

}  // namespace QuendaLauncher::Platform
