#pragma once
// A named mutex of the user's session: an exclusive lock on "<name>.lock" in the session
// objects folder. The system releases the lock when its holder dies, so a mutex that a crashed
// process abandoned is simply acquired by the next one.

#include <filesystem>
#include <string>
#include <string_view>

namespace QuendaLauncher::Platform {

class NamedMutex {
public:
    // Opens or creates the mutex, not owned. The name is letters, digits, '_', '-' and '.'
    // (ArgumentError otherwise); failures of the folder or file are raised as IoError or
    // AccessDeniedError.
    explicit NamedMutex(std::string_view name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Takes the mutex without waiting; false while another holder has it. Taking a mutex this
    // object already holds succeeds.
    bool TryAcquire();
    void Release();
    bool IsHeld() const { return held_; }

    const std::filesystem::path& LockFile() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool held_ = false;
};

// Whether a name can name a session object (mutex or pipe): 1 to 100 letters, digits, '_',
// '-' and '.', and not "." or "..".
bool IsValidSessionObjectName(std::string_view name);

}  // namespace QuendaLauncher::Platform
