#pragma once
// The .pck/.pkx on-disk format: fixed values, the key table of the algorithm ids, the records
// of the index, and the coding of stored bytes shared by the reader and the writer.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Quenda::Data::Pck {

using Bytes = std::vector<std::uint8_t>;

// Allocates like std::allocator but leaves grown elements uninitialised: for buffers that are
// written before they are read, where zeroing would be a wasted pass over the memory (and would
// touch pages that the output never reaches).
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
// An output buffer of the compressor.
using OutputBuffer = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

inline constexpr std::uint32_t HeadGuard = 0x4DCA23EF;
inline constexpr std::uint32_t HeadGuard2 = 0x56A089B7;
inline constexpr std::uint32_t HeadSize = 12;
inline constexpr std::uint32_t TrailerSize = 280;
inline constexpr std::uint32_t DescriptionSize = 252;
inline constexpr std::uint32_t InnerPathSize = 260;
inline constexpr std::uint32_t EntryRecordSize = 276;
inline constexpr std::uint32_t EntryRecordSize64 = 288;
inline constexpr std::uint32_t TrailerSize64 = 288;
inline constexpr std::uint32_t Version = 0x20002;
inline constexpr std::uint32_t Version64 = 0x20003;
inline constexpr std::uint32_t FlagAes = 0x40000000;
inline constexpr std::uint32_t FlagLegacyXor = 0x80000000;
inline constexpr std::uint32_t OverflowLimit = 0x7FFFFF00;
inline constexpr std::string_view DefaultDescription = "Tarnesk File Package.";

// The four values an algorithm id fixes.
struct PckKeys {
    std::uint32_t Guard0 = 0;
    std::uint32_t Guard1 = 0;
    std::uint32_t Key1 = 0;
    std::uint32_t Key2 = 0;
    bool operator==(const PckKeys&) const = default;
};

// The recognised ids, in the order they are tried.
inline constexpr std::array<int, 8> AlgorithmIds = {0, 11, 101, 111, 112, 121, 131, 161};

// The id whose guard pair matches, or none.
std::optional<int> FindAlgorithmId(std::uint32_t guard0, std::uint32_t guard1);
// The guards of a recognised id (every id's guards are known).
PckKeys GuardsOf(int algorithmId);
// The full key values of an id, or none for ids whose keys this library does not know (only
// ids 0 and 111 have known keys; the others are recognised by their guards and refused).
std::optional<PckKeys> KeysOf(int algorithmId);

// Key 1 widened with its sign, as 64-bit entry-table offsets are coded with it.
inline std::uint64_t WidenKey1(std::uint32_t key1) {
    return key1 | ((key1 & 0x80000000u) != 0 ? 0xFFFFFFFF00000000ull : 0);
}

// The message of an archive whose keys cannot be used.
std::string UnknownKeysMessage(std::uint32_t guard0, std::uint32_t guard1, int algorithmId, bool version64);

// The 32-byte AES record of one entry.
struct PckFileEntryAes {
    std::array<std::uint8_t, 12> Nonce{};
    std::array<std::uint8_t, 16> Tag{};
    std::uint8_t Encrypted = 0;
    std::array<std::uint8_t, 3> Reserved{};

    static constexpr std::size_t RecordSize = 32;
    static PckFileEntryAes Parse(std::span<const std::uint8_t, RecordSize> bytes);
    std::array<std::uint8_t, RecordSize> Serialize() const;
    bool operator==(const PckFileEntryAes&) const = default;
};

// Decodes stored bytes to an expected length: plain when they have no zlib header and are long
// enough, else zlib, else raw deflate, else the bytes cut or zero-extended. Never fails for
// corrupt data; fails as invalid data only when the expected length cannot be produced (it
// exceeds what any deflate stream of this length can hold).
Bytes DecodeStoredBytes(std::span<const std::uint8_t> stored, std::uint32_t expected);
// The same without a copy: the result is either the first `expected` stored bytes or the start
// of `buffer`, which is grown when too small and otherwise reused.
std::span<const std::uint8_t> DecodeStoredBytesInto(std::span<const std::uint8_t> stored,
                                                    std::uint32_t expected, Bytes& buffer);

// zlib stream with header 78 01, fastest raw deflate, Adler-32 big-endian.
Bytes CompressZlib(std::span<const std::uint8_t> content);
// Like CompressZlib, but none when the result would not be strictly shorter than the content
// (the entry is then stored plain); stops early once that is certain.
std::optional<Bytes> CompressIfSmaller(std::span<const std::uint8_t> content);
// The same into `out`, reusing its memory; false (and `out` unspecified) when stored plain.
bool CompressIfSmaller(std::span<const std::uint8_t> content, OutputBuffer& out);
// Whether a zlib stream can be an entry's stored bytes for content of `size` bytes as it is:
// it is shorter than the content (else the entry reads as plain) and begins with a zlib header
// that readers recognise.
bool IsStorableZlibStream(std::span<const std::uint8_t> stream, std::uint64_t size);
// The content of a whole zlib stream that must inflate to exactly `size` bytes and end there;
// fails as invalid data otherwise.
Bytes InflateZlibExactly(std::span<const std::uint8_t> stream, std::uint32_t size);
std::uint32_t Adler32(std::span<const std::uint8_t> bytes);
std::uint32_t Crc32(std::span<const std::uint8_t> bytes);

// Little-endian field access.
inline std::uint32_t ReadU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t ReadU64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(ReadU32(p)) | static_cast<std::uint64_t>(ReadU32(p + 4)) << 32;
}
inline void WriteU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace Quenda::Data::Pck
