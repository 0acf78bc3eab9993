/*
 * Checks two things about patched files: that a zstd patch made against an old file rebuilds the
 * new one at exactly the expected size, and that a memory budget admits patches by count and by
 * bytes. The patch tests generate repeatable noise, compress the new bytes with the old ones as
 * prefix, and hand the result to the applier. The budget tests mostly ask for admission with a
 * token that is already stopped, so a refusal shows as a cancellation instead of a hang; the last
 * one uses real threads for the waiting path. Leases sit in optionals, so resetting one returns
 * its share at a chosen moment.
 */
#include "QuendaLauncher/Services/Update/Entries/RegularFilePatches.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Repeatable noise from a 32-bit generator that wraps on overflow; the top byte of each state
// becomes the output. The same seed gives the same bytes, and they hardly compress, so a small
// patch can only come from matches in the prefix.
Bytes Content(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    for (auto& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    return bytes;
}

// A patch as releases carry it: `next` compressed with `previous` as its prefix.
Bytes MakePatch(const Bytes& previous, const Bytes& next) {
    // The unique_ptr frees the context on the throw below as well as on return.
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1);
    // The prefix is referenced, not copied, and counts for the next compression only, so
    // `previous` must stay alive until ZSTD_compress2 returns.
    ZSTD_CCtx_refPrefix(context.get(), previous.data(), previous.size());
    // The bound covers the worst case, so the output fits; the resize after compression cuts it to
    // the real length.
    Bytes patch(ZSTD_compressBound(next.size()));
    const auto size = ZSTD_compress2(context.get(), patch.data(), patch.size(), next.data(), next.size());
    if (ZSTD_isError(size)) {
        throw std::runtime_error(ZSTD_getErrorName(size));
    }
    patch.resize(size);
    return patch;
}

// Members initialise in declaration order: New reads Old, and Patch reads both, so they must not
// be reordered. New is Old with 5,000 bytes replaced at offset 100,000 and 777 appended, 200,777
// bytes in all.
struct PatchPair {
    Bytes Old = Content(200000, 1);
    Bytes New = [this] {
        Bytes next = Old;
        const Bytes changed = Content(5000, 2);
        std::copy(changed.begin(), changed.end(), next.begin() + 100000);
        next.insert(next.end(), changed.begin(), changed.begin() + 777);
        return next;
    }();
    Bytes Patch = MakePatch(Old, New);
};

TEST(ZstdPatchApplierTest, RebuildsTheNewFileFromTheOldOneAndASmallPatch) {
    const PatchPair pair;
    // The limit is 20,077 bytes. The changed noise alone costs about 5,000, while 200,777 bytes of
    // noise without the prefix would stay near full size.
    ASSERT_LT(pair.Patch.size(), pair.New.size() / 10);
    EXPECT_EQ(ZstdPatchApplier::Apply(pair.Old, pair.Patch, static_cast<std::int64_t>(pair.New.size())),
              pair.New);
}

TEST(ZstdPatchApplierTest, RefusesWhatDoesNotDecodeToExactlyTheExpectedSize) {
    const PatchPair pair;
    const auto size = static_cast<std::int64_t>(pair.New.size());
    Bytes corrupt = pair.Patch;
    corrupt.resize(corrupt.size() / 2);

    struct Case {
        const char* Name;
        const Bytes& Patch;
        std::int64_t Expected;
        bool Damaged;  // DamagedDataError of our own, else the library's failure
        std::string Text;
    };
    // One byte too little room makes the library itself fail, while ten bytes too many decodes
    // well and is caught by comparing 200,777 with 200,787. The library's wording after "zstd: "
    // is not pinned.
    const Case cases[] = {
        {"negative size", pair.Patch, -1, true, "Unsupported patched file size: -1"},
        {"beyond a byte array", pair.Patch, 2147483592, true, "Unsupported patched file size: 2147483592"},
        {"output shorter", pair.Patch, size + 10, true,
         "Patch produced " + std::to_string(size) + " bytes, expected " + std::to_string(size + 10)},
        {"output longer", pair.Patch, size - 1, false, "zstd: "},
        {"truncated patch", corrupt, size, false, "zstd: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto work = [&] { ZstdPatchApplier::Apply(pair.Old, c.Patch, c.Expected); };
        if (c.Damaged) {
            EXPECT_THAT(work, ThrowsMessage<DamagedDataError>(Eq(c.Text)));
        } else {
            EXPECT_THAT(work, ThrowsMessage<InvalidDataError>(HasSubstr(c.Text)));
        }
    }
}

// Admission decided without waiting: a token that already asks to stop turns "would wait" into
// a cancellation.
bool AdmitsNow(PatchMemoryBudget& budget, std::uint64_t bytes,
               std::optional<PatchMemoryBudget::Lease>& lease) {
    std::stop_source stopped;
    // The stop comes before Acquire, so an Acquire that has to wait ends in CancelledError. The
    // throw happens before emplace runs, which leaves `lease` as it was.
    stopped.request_stop();
    try {
        lease.emplace(budget.Acquire(bytes, stopped.get_token()));
        return true;
    } catch (const CancelledError&) {
        return false;
    }
}

TEST(PatchMemoryBudgetTest, BoundsPatchesInFlightByCountAndByBytes) {
    PatchMemoryBudget budget({.MaxInFlight = 3, .BudgetBytes = 100});
    // Declared after the budget, so leases still held at the end are destroyed before it.
    std::optional<PatchMemoryBudget::Lease> a, b, c, d;

    ASSERT_TRUE(AdmitsNow(budget, 60, a));
    // 60 + 41 is 101, one over; 60 + 30 + 10 below fills the 100 exactly and is admitted.
    EXPECT_FALSE(AdmitsNow(budget, 41, b)) << "the bytes would pass the budget";
    ASSERT_TRUE(AdmitsNow(budget, 30, b));
    ASSERT_TRUE(AdmitsNow(budget, 10, c));
    // Asking for zero bytes leaves the count as the sole ground for refusal.
    EXPECT_FALSE(AdmitsNow(budget, 0, d)) << "three already in flight";
    EXPECT_EQ(budget.InFlight(), 3);
    EXPECT_EQ(budget.BytesInFlight(), 100u);

    // Gives back both 60 bytes and a slot, so the next request for 60 brings the total to 100
    // again.
    a.reset();
    EXPECT_EQ(budget.BytesInFlight(), 40u);
    EXPECT_TRUE(AdmitsNow(budget, 60, d));
}

TEST(PatchMemoryBudgetTest, APatchLargerThanTheBudgetRunsAloneRatherThanNever) {
    PatchMemoryBudget budget({.MaxInFlight = 8, .BudgetBytes = 100});
    std::optional<PatchMemoryBudget::Lease> small, large, other;

    ASSERT_TRUE(AdmitsNow(budget, 1, small));
    EXPECT_FALSE(AdmitsNow(budget, 500, large));
    small.reset();
    // 500 is admitted against a budget of 100 because nothing else is in flight; with one byte
    // held it was refused.
    ASSERT_TRUE(AdmitsNow(budget, 500, large));
    EXPECT_FALSE(AdmitsNow(budget, 1, other)) << "nothing joins a patch that holds more than the budget";
}

TEST(PatchMemoryBudgetTest, AWaitingPatchStartsWhenAnotherFinishesAndStopsWhenCancelled) {
    PatchMemoryBudget budget({.MaxInFlight = 1, .BudgetBytes = 100});
    auto first = std::make_optional(budget.Acquire(50, {}));

    // The waiter may reach Acquire before or after the reset; both orders must pass. The join
    // returning is the real check, since a missed wake-up would hang here.
    std::jthread waiter([&] { auto lease = budget.Acquire(50, {}); });
    first.reset();
    waiter.join();
    EXPECT_EQ(budget.InFlight(), 0);

    auto held = budget.Acquire(50, {});
    std::stop_source cancel;
    bool wasCancelled = false;
    std::jthread cancelled([&] {
        try {
            budget.Acquire(50, cancel.get_token());
        } catch (const CancelledError&) {
            wasCancelled = true;
        }
    });
    // The request may land before the thread calls Acquire or during its wait. `held` keeps the
    // one slot, so both end in cancellation, and the join makes the plain bool readable here.
    cancel.request_stop();
    cancelled.join();
    EXPECT_TRUE(wasCancelled);
    // Only `held` is counted: a cancelled wait must not leave a slot taken.
    EXPECT_EQ(budget.InFlight(), 1);
}

}  // namespace
}  // namespace QuendaLauncher
