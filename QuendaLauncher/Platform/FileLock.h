#pragma once
// An exclusive lock on a lock file, held across processes while the object lives. A lock
// whose holder died is released by the system, so it never blocks for ever.

#include <filesystem>

namespace QuendaLauncher::Platform {

class FileLock {
public:
    // Creates the lock file when missing and waits until the lock is free.
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

}  // namespace QuendaLauncher::Platform
