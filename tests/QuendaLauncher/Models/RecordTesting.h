#pragma once
// Reading records in tests: the record itself, or the message of the read error.

#include <stdexcept>
#include <string>
#include <string_view>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Models/JsonContract.h"

namespace QuendaLauncher::Testing {

// Well-formed values for records' checked members: a content hash (SHA-256 of nothing) and a peer id.
inline const std::string kHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline const std::string kPeerId = "0f8fad5b-d9cb-469f-a165-70867728950e";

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
