#pragma once
// The body by which selected log lines are posted to the service: one batch of at most 50
// entries, oldest first, with the launcher version and the ids of this run and installation.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Models/JsonContract.h"

namespace QuendaLauncher {

struct RemoteLogEntry {
    static constexpr std::size_t MaxMessageCharacters = 500;

    Json::String level = std::string();  // "Debug", "Info", "Warning" or "Error"
    Json::String message = std::string();
    std::int64_t timestamp = 0;  // Unix seconds at which the entry was queued

    // An entry with the message cut to its first 500 characters (UTF-16 units, never splitting
    // a character).
    static RemoteLogEntry Make(std::string_view level, std::string_view message, std::int64_t timestamp);

    friend bool operator==(const RemoteLogEntry&, const RemoteLogEntry&) = default;
};
TARNESK_JSON_RECORD(RemoteLogEntry);

struct RemoteLogBatch {
    static constexpr std::size_t MaxEntries = 50;

    Json::String version = std::string();
    Json::String peerId = std::string();  // the log session id, as sessionId
    Json::String sessionId = std::string();
    Json::String deviceId = std::string();
    Json::List<RemoteLogEntry> logs = std::vector<RemoteLogEntry>();

    friend bool operator==(const RemoteLogBatch&, const RemoteLogBatch&) = default;
};
TARNESK_JSON_RECORD(RemoteLogBatch);

// A new log session id: the first 16 of the 32 lower-case hexadecimal digits of a new GUID.
std::string NewLogSessionId();

}  // namespace QuendaLauncher
