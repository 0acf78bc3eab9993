#pragma once
// Reading records in tests: the record itself, or the message of the read error.

#include <stdexcept>
#include <string>
#include <string_view>

#include "QuendaLauncher/Models/JsonContract.h"
#include "QuendaLauncher/Utils/Failures.h"

namespace QuendaLauncher::Testing {

template <class T>
T ReadRecord(std::string_view text) {
    auto record = P2PJsonContext::Deserialize<T>(text);
    if (!record) {
        throw std::logic_error("the document was null");
    }
    return std::move(*record);
}

// The message of the read error, or "" when the document was read.
template <class T>
std::string ReadError(std::string_view text) {
    try {
        P2PJsonContext::Deserialize<T>(text);
    } catch (const InvalidDataError& failure) {
        return failure.what();
    }
    return {};
}

}  // namespace QuendaLauncher::Testing
