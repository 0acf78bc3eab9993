// The baseline of bench_verify: a plain program that inflates and SHA-256s entries on every core.
//   bench_verify_baseline <streams file>
// The file (little-endian): u32 entry count, then per entry u64 offset, u32 stored length, u32
// content size, u8 compressed (a zlib stream when 1, the content as is when 0) and the expected
// 32-byte digest; the stored bytes follow at their offsets. One thread per processor takes the
// next entry, reads its stored bytes with pread, inflates them with zlib and hashes them with
// OpenSSL; any digest that differs from the expected one fails the run.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct Entry {
    std::uint64_t Offset;
    std::uint32_t StoredLength;
    std::uint32_t Size;
    bool Compressed;
    std::array<unsigned char, 32> Digest;
};

constexpr std::size_t kRecordLength = 8 + 4 + 4 + 1 + 32;

template <typename T>
T Little(const unsigned char* bytes) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<T>(bytes[i]) << (8 * i);
    }
    return value;
}

bool ReadAt(int fd, unsigned char* into, std::size_t length, std::uint64_t offset) {
    while (length > 0) {
        const ssize_t got = pread(fd, into, length, static_cast<off_t>(offset));
        if (got <= 0) {
            return false;
        }
        into += got;
        length -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <streams file>\n", argv[0]);
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY);
    unsigned char head[4];
    if (fd < 0 || !ReadAt(fd, head, 4, 0)) {
        std::perror(argv[1]);
        return 2;
    }
    const auto count = Little<std::uint32_t>(head);
    std::vector<unsigned char> table(std::size_t{count} * kRecordLength);
    if (!ReadAt(fd, table.data(), table.size(), 4)) {
        std::fprintf(stderr, "%s: the index is cut short\n", argv[1]);
        return 2;
    }
    std::vector<Entry> entries(count);
    std::size_t largestStored = 1;
    std::size_t largestSize = 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        const unsigned char* record = table.data() + std::size_t{i} * kRecordLength;
        Entry& entry = entries[i];
        entry.Offset = Little<std::uint64_t>(record);
        entry.StoredLength = Little<std::uint32_t>(record + 8);
        entry.Size = Little<std::uint32_t>(record + 12);
        entry.Compressed = record[16] != 0;
        std::memcpy(entry.Digest.data(), record + 17, 32);
        largestStored = std::max<std::size_t>(largestStored, entry.StoredLength);
        largestSize = std::max<std::size_t>(largestSize, entry.Size);
    }

    std::atomic<std::size_t> next{0};
    std::atomic<int> failures{0};
    const auto work = [&] {
        // Each thread's buffers fit the largest entry from the start and are never filled first.
        const std::unique_ptr<unsigned char[]> stored(new unsigned char[largestStored]);
        const std::unique_ptr<unsigned char[]> content(new unsigned char[largestSize]);
        for (std::size_t i = next++; i < entries.size(); i = next++) {
            const Entry& entry = entries[i];
            if (!ReadAt(fd, stored.get(), entry.StoredLength, entry.Offset)) {
                ++failures;
                continue;
            }
            const unsigned char* bytes = stored.get();
            if (entry.Compressed) {
                uLongf length = entry.Size;
                if (uncompress(content.get(), &length, stored.get(), entry.StoredLength) != Z_OK ||
                    length != entry.Size) {
                    ++failures;
                    continue;
                }
                bytes = content.get();
            }
            std::array<unsigned char, 32> digest{};
            unsigned int digestLength = 0;
            if (EVP_Digest(bytes, entry.Size, digest.data(), &digestLength, EVP_sha256(), nullptr) != 1 ||
                digest != entry.Digest) {
                ++failures;
            }
        }
    };
    std::vector<std::thread> threads;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < cores; ++t) {
        threads.emplace_back(work);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    close(fd);
    if (failures > 0) {
        std::fprintf(stderr, "%d of %u entries failed\n", failures.load(), count);
        return 1;
    }
    return 0;
}
