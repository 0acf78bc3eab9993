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

constexpr std::size_t kBlockSize = 1 << 20;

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
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return false;
        }
        if (count == 0) {
            return true;
        }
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
    if (pkx) {
        try {
            pkx_ = OpenForDigest(*pkx);
        } catch (...) {
            ::close(main_);
            throw;
        }
    }
    thread_ = std::jthread([this](std::stop_token token) { Run(std::move(token)); });
}

PckWrittenDigester::~PckWrittenDigester() {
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

std::optional<PckWrittenDigests> PckWrittenDigester::Take() {
    if (thread_.joinable()) {
        thread_.join();
    }
    return std::move(result_);
}

void PckWrittenDigester::Run(std::stop_token token) {
    try {
        PckWrittenDigests digests;
        struct stat info {};
        if (::fstat(main_, &info) != 0) {
            return;
        }
        digests.MainStamp = StampOf(info);
        if (pkx_ >= 0) {
            if (::fstat(pkx_, &info) != 0) {
                return;
            }
            digests.PkxStamp = StampOf(info);
        }
        std::vector<std::uint8_t> block(kBlockSize);
        const Digest combined = NewDigest();
        const Digest main = NewDigest();
        if (!DigestFile(main_, block, main.get(), combined.get(), token)) {
            return;
        }
        digests.MainHash = FinishHex(main.get());
        if (pkx_ >= 0) {
            const Digest pkx = NewDigest();
            if (!DigestFile(pkx_, block, pkx.get(), combined.get(), token)) {
                return;
            }
            digests.PkxHash = FinishHex(pkx.get());
        }
        digests.CombinedHash = FinishHex(combined.get());
        result_ = std::move(digests);
    } catch (...) {
        // Only a report is lost: the reader digests the files itself.
    }
}

}  // namespace Quenda::Data::Pck
