#pragma once
// SHA-256 digests of the files a full save wrote, taken on a thread of their own while the save
// checks and commits them, so that whoever reports the written archive need not read it again.

#include <cstdint>
#include <filesystem>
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
};

// Digests finished files: opened when it is made (so that renames afterwards do not matter) and
// read on its own thread. Destroying it stops the thread.
class PckWrittenDigester {
public:
    PckWrittenDigester(const std::filesystem::path& main, const std::optional<std::filesystem::path>& pkx);
    ~PckWrittenDigester();
    PckWrittenDigester(const PckWrittenDigester&) = delete;
    PckWrittenDigester& operator=(const PckWrittenDigester&) = delete;

    // Waits for the digests; none when the files could not be read.
    std::optional<PckWrittenDigests> Take();

private:
    void Run(std::stop_token token);

    int main_ = -1;
    int pkx_ = -1;
    std::optional<PckWrittenDigests> result_;
    std::jthread thread_;
};

}  // namespace Quenda::Data::Pck
