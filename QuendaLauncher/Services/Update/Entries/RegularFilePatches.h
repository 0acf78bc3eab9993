#pragma once
// Regular files brought to a release from the installed copy and a small zstd patch: the
// applier that decodes a patch with the old file as its dictionary, and the gate that bounds
// the patches held in memory at once by count and by bytes.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

namespace QuendaLauncher {

class ZstdPatchApplier {
public:
    using Bytes = std::vector<std::uint8_t>;

    // The largest patched file: the largest byte array the engine holds a file in.
    static constexpr std::int64_t MaxPatchedFileBytes = 2147483591;
    // Patches made against files up to 2 GiB need a window this wide.
    static constexpr int WindowLogMax = 31;

    // The new file's bytes, exactly expectedSize long, decoded from `patch` with `oldFile` as
    // its dictionary. Raises DamagedDataError when expectedSize is out of range or the patch
    // produces fewer bytes, and InvalidDataError with the library's message when the patch
    // does not decode into that many bytes (corrupt, wrong dictionary, or longer output).
    static Bytes Apply(std::span<const std::uint8_t> oldFile, std::span<const std::uint8_t> patch,
                       std::int64_t expectedSize);

    // Bytes held while one patch is applied: the old file, the patch and the new file (the
    // window lives in the new file's buffer, as decoding goes straight into it).
    static std::uint64_t MemoryNeeded(std::int64_t oldSize, std::int64_t patchSize, std::int64_t newSize);
};

// Admits patches while fewer than MaxInFlight run and the bytes they hold stay within the
// budget, so that a release of large files cannot exhaust memory. A patch that alone needs more
// than the whole budget is admitted only when nothing else is in flight.
class PatchMemoryBudget {
public:
    struct Options {
        int MaxInFlight = 8;
        std::uint64_t BudgetBytes = std::uint64_t{4} << 30;
    };

    // Holds one admitted patch's share until it goes.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();

    private:
        friend class PatchMemoryBudget;
        Lease(PatchMemoryBudget* owner, std::uint64_t bytes) : owner_(owner), bytes_(bytes) {}
        void Release();

        PatchMemoryBudget* owner_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    explicit PatchMemoryBudget(Options options);

    // Waits until the patch fits; raises CancelledError when the token asks to stop first.
    Lease Acquire(std::uint64_t bytes, std::stop_token stop);

    int InFlight() const;
    std::uint64_t BytesInFlight() const;

private:
    void Return(std::uint64_t bytes);
    bool Fits(std::uint64_t bytes) const;

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    int inFlight_ = 0;
    std::uint64_t bytesInFlight_ = 0;
};

}  // namespace QuendaLauncher
