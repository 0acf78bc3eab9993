/*
 * Computes SHA-256 digests of a written archive's main file and optional pkx file on a background
 * thread. The constructor opens the files and records their stamps, and Run then reads them,
 * closes them and publishes the result through Finish. Wait blocks for that result, while WhenDone
 * registers a callback for it; the mutex guards the result, the done flag and the callback. An
 * empty result means that reading failed or was stopped.
 */
#include "PckWrittenDigests.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "PckStreams.h"

namespace Quenda::Data::Pck {
namespace {

// One mebibyte, 1,048,576 bytes, per read; both files share a single block of this size.
constexpr std::size_t kBlockSize = 1 << 20;

// Device and inode identify the file; size and modification time reveal a change to it. The time
// is in nanoseconds: 5 s and 250 ns become 5,000,000,250.
PckFileStamp StampOf(const struct stat& info) {
    return PckFileStamp{
        static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
        static_cast<std::int64_t>(info.st_size),
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

using Digest = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Digest NewDigest() {
    Digest digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
        throw std::bad_alloc();
    }
    return digest;
}

// Ends the digest, so it can be called once per context. Each byte becomes two lowercase digits,
// which makes 64 characters for SHA-256.
std::string FinishHex(EVP_MD_CTX* digest) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest, value, &length);
    return fmt::format("{:02x}", fmt::join(value, value + length, ""));
}

// Reads the whole file from its start into its own digest and the combined one; false when a
// read fails or the stop is requested.
bool DigestFile(int fd, std::vector<std::uint8_t>& block, EVP_MD_CTX* own, EVP_MD_CTX* combined,
                const std::stop_token& token) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    for (off_t offset = 0;;) {
        if (token.stop_requested()) {
            return false;
        }
        const ssize_t count = ::pread(fd, block.data(), block.size(), offset);
        // An interrupted read consumed nothing, so it is repeated at the same offset.
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return false;
        }
        if (count == 0) {
            return true;
        }
        // A read may return fewer bytes than the block holds, so only the count received is hashed
        // and added to the offset.
        EVP_DigestUpdate(own, block.data(), static_cast<std::size_t>(count));
        EVP_DigestUpdate(combined, block.data(), static_cast<std::size_t>(count));
        offset += count;
    }
}

int OpenForDigest(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ThrowFileError(path, errno, "open");
    }
    return fd;
}

}  // namespace

std::optional<PckFileStamp> PckFileStamp::Of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return StampOf(info);
}

PckWrittenDigester::PckWrittenDigester(const std::filesystem::path& main,
                                       const std::optional<std::filesystem::path>& pkx) {
    main_ = OpenForDigest(main);
    // The destructor does not run when a constructor throws, so the descriptors opened so far are
    // closed here by hand.
    try {
        if (pkx) {
            pkx_ = OpenForDigest(*pkx);
        }
        // The stamp comes from the open descriptor and not the path, so it describes the very file
        // that is read even if the path is replaced meanwhile.
        const auto stampOf = [](int fd, const std::filesystem::path& path) {
            struct stat info {};
            if (::fstat(fd, &info) != 0) {
                ThrowFileError(path, errno, "stat");
            }
            return StampOf(info);
        };
        mainStamp_ = stampOf(main_, main);
        if (pkx_ >= 0) {
            pkxStamp_ = stampOf(pkx_, *pkx);
        }
    } catch (...) {
        for (const int fd : {main_, pkx_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        throw;
    }
    // Started last, because the thread uses the descriptors and stamps without a lock.
    thread_ = std::jthread([this](std::stop_token token) { Run(std::move(token)); });
}

// For digests already known: no thread starts, Wait returns at once and WhenDone calls back
// immediately.
PckWrittenDigester::PckWrittenDigester(PckWrittenDigests known)
    : mainStamp_(known.MainStamp), pkxStamp_(known.PkxStamp), done_(true), result_(std::move(known)) {}

PckWrittenDigester::~PckWrittenDigester() {
    // The reading stops before the files it reads are closed (when it has not closed them).
    thread_.request_stop();
    if (thread_.joinable()) {
        thread_.join();
    }
    for (const int fd : {main_, pkx_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

std::optional<PckWrittenDigests> PckWrittenDigester::Wait() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [this] { return done_; });
    return result_;
}

bool PckWrittenDigester::IsDone() {
    std::lock_guard lock(mutex_);
    return done_;
}

// The callback runs on the reading thread if the work is still going on, otherwise on the caller's
// before this returns. There is one slot, so a second registration before the end replaces the
// first.
void PckWrittenDigester::WhenDone(Done done) {
    std::unique_lock lock(mutex_);
    if (!done_) {
        whenDone_ = std::move(done);
        return;
    }
    const std::optional<PckWrittenDigests> result = result_;
    // Released before the call, so that the callback may use this object's locking methods without
    // deadlock.
    lock.unlock();
    done(result);
}

void PckWrittenDigester::Finish(std::optional<PckWrittenDigests> result) {
    Done done;
    {
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
        done_ = true;
        // Taken under the same lock that sets done_, so a callback registered at this moment is
        // either picked up here or called by WhenDone itself, never lost.
        done = std::move(whenDone_);
    }
    finished_.notify_all();
    if (done) {
        done(result_);  // result_ no longer changes
    }
}

std::optional<PckWrittenDigests> PckWrittenDigester::ReadDigests(const std::stop_token& token) {
    PckWrittenDigests digests;
    digests.MainStamp = mainStamp_;
    digests.PkxStamp = pkxStamp_;
    std::vector<std::uint8_t> block(kBlockSize);
    // Runs on across both files, main first, so it equals the digest of the two joined together.
    // Without a pkx file it is the same as the main hash.
    const Digest combined = NewDigest();
    const Digest main = NewDigest();
    if (!DigestFile(main_, block, main.get(), combined.get(), token)) {
        return std::nullopt;
    }
    digests.MainHash = FinishHex(main.get());
    if (pkx_ >= 0) {
        const Digest pkx = NewDigest();
        if (!DigestFile(pkx_, block, pkx.get(), combined.get(), token)) {
            return std::nullopt;
        }
        digests.PkxHash = FinishHex(pkx.get());
    }
    digests.CombinedHash = FinishHex(combined.get());
    return digests;
}

void PckWrittenDigester::Run(std::stop_token token) {
    std::optional<PckWrittenDigests> result;
    try {
        result = ReadDigests(token);
    } catch (...) {
        // Only a report is lost.
    }
    // Closed as soon as they are read: the last hold on files that were replaced or removed
    // meanwhile frees their space, which is this thread's work, not the next user's.
    for (int* fd : {&main_, &pkx_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    try {
        // Reached after a failure or a stop as well, since otherwise Wait would block forever.
        Finish(std::move(result));
    } catch (...) {
        // A callback's failure stays on this thread.
    }
}

}  // namespace Quenda::Data::Pck
