/*
 * Checks how Signal calls its handlers: in connection order, with the emitted arguments, and while
 * handlers or other threads change the list. Connect returns a connection for Disconnect, and the
 * tests record calls in a list or counter to compare after emitting. A handler removed during an
 * emit is not reached later in that emit, and one added during it waits for the next.
 */
#include "QuendaLauncher/Utils/Signal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace QuendaLauncher {
namespace {
using testing::ElementsAre;

TEST(Signal, CallsHandlersInConnectionOrderWithTheArguments) {
    Signal<const std::string&, int> signal;
    std::vector<std::string> calls;
    signal.Connect([&](const std::string& text, int n) { calls.push_back("a:" + text + std::to_string(n)); });
    const auto b = signal.Connect([&](const std::string& text, int) { calls.push_back("b:" + text); });
    signal.Emit("x", 1);
    signal.Disconnect(b);
    signal.Disconnect(b);      // twice is harmless
    signal.Disconnect(12345);  // so is an unknown connection
    signal.Emit("y", 2);
    EXPECT_THAT(calls, ElementsAre("a:x1", "b:x", "a:y2"));
}

TEST(Signal, EmitWithoutHandlers) {
    Signal<int> signal;
    signal.Emit(1);
    // Leaves the signal empty again, so the second Emit meets a list that has been used.
    signal.Disconnect(signal.Connect([](int) {}));
    signal.Emit(2);
}

TEST(Signal, HandlerDisconnectingDuringEmit) {
    Signal<> signal;
    std::vector<std::string> calls;
    // The handlers capture these by reference before Connect has returned; they run only on Emit,
    // when both are set.
    Signal<>::Connection self = 0;
    Signal<>::Connection later = 0;
    // The later handler uses an object its owner releases when it disconnects.
    auto owned = std::make_unique<std::string>("later");
    self = signal.Connect([&] {
        calls.push_back("self");
        signal.Disconnect(self);
    });
    signal.Connect([&] {
        calls.push_back("closer");
        signal.Disconnect(later);
        // An emit that walked a copied list without checking for disconnection would still call
        // the later handler, which would then record its other text.
        owned.reset();
    });
    later = signal.Connect([&] { calls.push_back(owned ? *owned : "ran after its owner released it"); });
    signal.Connect([&] { calls.push_back("last"); });

    signal.Emit();
    signal.Emit();
    EXPECT_THAT(calls, ElementsAre("self", "closer", "last", "closer", "last"));
}

TEST(Signal, HandlerConnectingAnotherRunsItFromTheNextEmit) {
    Signal<int> signal;
    std::vector<std::string> calls;
    bool connected = false;
    signal.Connect([&](int n) {
        calls.push_back("first" + std::to_string(n));
        // Without the flag, each emit would connect one more handler.
        if (!connected) {
            connected = true;
            signal.Connect([&](int m) { calls.push_back("added" + std::to_string(m)); });
        }
    });
    signal.Emit(1);
    signal.Emit(2);
    EXPECT_THAT(calls, ElementsAre("first1", "first2", "added2"));
}

TEST(Signal, ConcurrentEmitConnectAndDisconnect) {
    Signal<int> signal;
    std::atomic<long> total{0};
    signal.Connect([&](int n) { total += n; });
    std::atomic<bool> done{false};
    std::vector<std::thread> emitters;
    for (int t = 0; t < 4; ++t) {
        emitters.emplace_back([&] {
            while (!done) {
                signal.Emit(1);
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        // This handler adds 0, so the total depends on the first handler alone however the threads
        // interleave.
        signal.Disconnect(signal.Connect([&](int) { total += 0; }));
    }
    done = true;
    for (auto& emitter : emitters) {
        emitter.join();
    }
    // The emitters have been joined, so exactly one more call shows the first handler is still
    // connected, and only once.
    const long before = total;
    signal.Emit(1);
    EXPECT_EQ(total, before + 1);
}

}  // namespace
}  // namespace QuendaLauncher
