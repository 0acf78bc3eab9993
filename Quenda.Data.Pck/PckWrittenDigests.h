#pragma once
// SHA-256 digests of the files a full save wrote, taken on a thread of their own while the save
// checks and commits them, so that whoever reports the written archive need not read it again.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace Quenda::Data::Pck {

// What tells one file's content from another's at a path: device, inode, length and last write.
struct PckFileStamp {
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    std::int64_t Size = 0;
    std::int64_t ModifiedNanoseconds = 0;

    // The stamp of the file at path, or none when there is no such file.
    static std::optional<PckFileStamp> Of(const std::filesystem::path& path);

    friend bool operator==(const PckFileStamp&, const PckFileStamp&) = default;
};

struct PckWrittenDigests {
    PckFileStamp MainStamp;
    std::optional<PckFileStamp> PkxStamp;  // none when the save wrote no .pkx
    std::string MainHash;                  // lower-case hexadecimal
    std::optional<std::string> PkxHash;
    std::string CombinedHash;  // the main file followed by the .pkx

    friend bool operator==(const PckWrittenDigests&, const PckWrittenDigests&) = default;
};

// Digests finished files: opened and stamped when it is made (so that renames afterwards do not
// matter) and read on its own thread, so that a save need not wait for its report. Destroying it
// stops the reading.
class PckWrittenDigester {
public:
    using Done = std::function<void(const std::optional<PckWrittenDigests>&)>;

    PckWrittenDigester(const std::filesystem::path& main, const std::optional<std::filesystem::path>& pkx);
    // One whose digests are known already.
    explicit PckWrittenDigester(PckWrittenDigests known);
    ~PckWrittenDigester();
    PckWrittenDigester(const PckWrittenDigester&) = delete;
    PckWrittenDigester& operator=(const PckWrittenDigester&) = delete;

    // The files as they were when it was made.
    const PckFileStamp& MainStamp() const { return mainStamp_; }
    const std::optional<PckFileStamp>& PkxStamp() const { return pkxStamp_; }

    // Waits for the digests; none when the files could not be read or the reading was stopped.
    std::optional<PckWrittenDigests> Wait();
    bool IsDone();
    // Runs done with the digests once they are there: at once on the calling thread when they
    // are, else on the reading thread when it finishes (it must not destroy this object). One
    // callback is kept; a later one replaces it.
    void WhenDone(Done done);

private:
    void Run(std::stop_token token);
    // The digests of both files; none when a read fails or the stop is requested.
    std::optional<PckWrittenDigests> ReadDigests(const std::stop_token& token);
    void Finish(std::optional<PckWrittenDigests> result);

    int main_ = -1;
    int pkx_ = -1;
    PckFileStamp mainStamp_;
    std::optional<PckFileStamp> pkxStamp_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::optional<PckWrittenDigests> result_;
    Done whenDone_;
    std::jthread thread_;
};

}  // namespace Quenda::Data::Pck
