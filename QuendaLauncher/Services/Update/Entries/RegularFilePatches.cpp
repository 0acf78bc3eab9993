/*
 * Decodes a zstd patch with the old file as its dictionary, and limits how many patches and bytes
 * are held at once. Apply keeps nothing between calls. The budget keeps two counters under one
 * mutex: Acquire waits until Fits agrees, raises them and hands out a Lease, and the end of the
 * Lease calls Return, which lowers them and wakes the waiters. A Lease points to its budget, so
 * the budget must outlive it.
 */
#include "QuendaLauncher/Services/Update/Entries/RegularFilePatches.h"

#include <fmt/format.h>
#define ZSTD_STATIC_LINKING_ONLY  // loading the dictionary by reference
#include <zstd.h>

#include <memory>
#include <string>
#include <utility>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {

namespace {

using ContextPtr = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;

// zstd returns a count or an error code in the same size_t; a count passes through, so calls can
// be wrapped in place.
std::size_t CheckZstd(std::size_t result) {
    if (ZSTD_isError(result)) {
        throw InvalidDataError(fmt::format("zstd: {}", ZSTD_getErrorName(result)));
    }
    return result;
}

// A plain conversion would turn -1 into the largest 64-bit number and ask for an impossible share.
std::uint64_t NonNegative(std::int64_t value) {
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

ZstdPatchApplier::Bytes ZstdPatchApplier::Apply(std::span<const std::uint8_t> oldFile,
                                                std::span<const std::uint8_t> patch,
                                                std::int64_t expectedSize) {
    // Checked before the result buffer is allocated from this number.
    if (expectedSize < 0 || expectedSize > MaxPatchedFileBytes) {
        throw DamagedDataError(fmt::format("Unsupported patched file size: {}", expectedSize));
    }
    ContextPtr context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!context) {
        throw InvalidDataError("zstd: could not create a decompression context");
    }
    CheckZstd(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, WindowLogMax));
    // By reference: the old file is already in memory and a copy would double what a large
    // patch holds.
    CheckZstd(ZSTD_DCtx_loadDictionary_advanced(context.get(), oldFile.data(), oldFile.size(), ZSTD_dlm_byRef,
                                                ZSTD_dct_auto));

    Bytes result(static_cast<std::size_t>(expectedSize));
    // The dictionary was loaded by reference, so oldFile must stay alive and unchanged until this
    // returns.
    const auto produced = CheckZstd(
        ZSTD_decompressDCtx(context.get(), result.data(), result.size(), patch.data(), patch.size()));
    if (produced != result.size()) {
        throw DamagedDataError(fmt::format("Patch produced {} bytes, expected {}", produced, expectedSize));
    }
    return result;
}

std::uint64_t ZstdPatchApplier::MemoryNeeded(std::int64_t oldSize, std::int64_t patchSize,
                                             std::int64_t newSize) {
    return NonNegative(oldSize) + NonNegative(patchSize) + NonNegative(newSize);
}

// The source is left without an owner, so each share is returned once.
PatchMemoryBudget::Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

PatchMemoryBudget::Lease& PatchMemoryBudget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // The share held so far goes back before the new one is taken over.
        Release();
        owner_ = std::exchange(other.owner_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

PatchMemoryBudget::Lease::~Lease() {
    Release();
}

void PatchMemoryBudget::Lease::Release() {
    if (owner_ != nullptr) {
        std::exchange(owner_, nullptr)->Return(std::exchange(bytes_, 0));
    }
}

PatchMemoryBudget::PatchMemoryBudget(Options options) : options_(options) {
    if (options_.MaxInFlight < 1) {
        throw ArgumentError("At least one patch must be allowed in flight.", "MaxInFlight");
    }
}

// The caller must hold mutex_. Testing bytes against the budget first keeps the subtraction from
// wrapping: with 3 of 4 GiB in use, 1 more fits (3 <= 4 - 1) and 2 do not.
bool PatchMemoryBudget::Fits(std::uint64_t bytes) const {
    if (inFlight_ == 0) {
        return true;
    }
    return inFlight_ < options_.MaxInFlight && bytes <= options_.BudgetBytes &&
           bytesInFlight_ <= options_.BudgetBytes - bytes;
}

PatchMemoryBudget::Lease PatchMemoryBudget::Acquire(std::uint64_t bytes, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // The wait gives back the last answer of Fits, so a patch that fits is admitted even after a
    // stop request.
    if (!changed_.wait(lock, stop, [&] { return Fits(bytes); })) {
        throw CancelledError();
    }
    ++inFlight_;
    bytesInFlight_ += bytes;
    return Lease(this, bytes);
}

void PatchMemoryBudget::Return(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        --inFlight_;
        bytesInFlight_ -= bytes;
    }
    // All waiters are woken because they ask for different sizes, and a single one woken might
    // still not fit.
    changed_.notify_all();
}

int PatchMemoryBudget::InFlight() const {
    std::lock_guard lock(mutex_);
    return inFlight_;
}

std::uint64_t PatchMemoryBudget::BytesInFlight() const {
    std::lock_guard lock(mutex_);
    return bytesInFlight_;
}

}  // namespace QuendaLauncher
