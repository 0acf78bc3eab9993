#pragma once
// Runs a flow of a view model (a coroutine lambda returning Task<>) on the UI thread until it
// ends, processing events meanwhile; what it raised comes back as its message.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <string>

#include "QuendaLauncher/ViewModels/Runtime/Task.h"
#include "fixtures/ProcessEvents.h"

namespace QuendaLauncher::Testing {

template <class Flow>
std::string RunToEnd(Flow flow) {
    bool done = false;
    std::string raised;
    flow().Start([&](std::exception_ptr error) {
        try {
            if (error) {
                std::rethrow_exception(error);
            }
        } catch (const std::exception& failure) {
            raised = failure.what();
        }
        done = true;
    });
    EXPECT_TRUE(ProcessEventsUntil([&] { return done; }, std::chrono::seconds(60)));
    return raised;
}

}  // namespace QuendaLauncher::Testing
