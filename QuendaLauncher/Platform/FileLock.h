#pragma once
// An exclusive lock on a lock file, held across processes while the object lives. A lock
// whose holder died is released by the system, so it never blocks for ever.

#include <filesystem>
#include <mutex>

namespace QuendaLauncher::Platform {

class FileLock {
public:
    // Creates the lock file when missing and waits until the lock is free.
    explicit FileLock(const std::filesystem::path& path);
    // Takes the lock only when it is free now; Held tells whether it was.
    FileLock(const std::filesystem::path& path, std::try_to_lock_t);
    // The same, and the lock file is removed when the lock is released. A file that its previous
    // holder removed after this one opened it is opened again, so two holders never lock
    // different files of the same name.
    FileLock(const std::filesystem::path& path, std::try_to_lock_t, bool removeOnRelease);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool Held() const { return held_; }

private:
    void Open(const std::filesystem::path& path);
    // Locks with the flags; false when LOCK_NB found the lock taken.
    bool Lock(const std::filesystem::path& path, int flags);

    int fd_ = -1;
    bool held_ = false;
    std::filesystem::path removeOnRelease_;
};

}  // namespace QuendaLauncher::Platform
