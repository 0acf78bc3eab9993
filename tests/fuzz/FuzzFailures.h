#pragma once
// What a fuzz target accepts as a parser's refusal: one of the launcher's own failures, also as
// the cause that a service's wrapping failure carries. Anything else aborts, so the driver and
// libFuzzer report it.

#include <cstdlib>
#include <exception>
#include <optional>

#include "QuendaLauncher/Base/Failures.h"

namespace FuzzFailures {

// A promise of the code under test that the input broke: a finding.
inline void Require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

// What the read gives, or nothing when it refused with a launcher failure; any other exception
// is a finding.
template <class Read>
auto ReadOrRefuse(Read&& read) -> std::optional<decltype(read())> {
    try {
        return read();
    } catch (const QuendaLauncher::LauncherError&) {
        return std::nullopt;
    } catch (...) {
        std::abort();
    }
}

// A service's failure that wraps what went wrong: the cause, when there is one, is the
// launcher's own too.
inline void RequireLauncherCause(const QuendaLauncher::LauncherError& failure) {
    if (!failure.Inner()) {
        return;
    }
    try {
        std::rethrow_exception(failure.Inner());
    } catch (const QuendaLauncher::LauncherError&) {
    } catch (...) {
        std::abort();
    }
}

}  // namespace FuzzFailures
