/*
 * Maps log entries and their batch to JSON, shortens messages as entries are made, and creates
 * session ids.
 */
#include "QuendaLauncher/Models/RemoteLogBatch.h"

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Utils/Guid.h"

namespace QuendaLauncher {

TARNESK_JSON_CONTRACT(RemoteLogEntry, JsonField(RemoteLogEntry, level), JsonField(RemoteLogEntry, message),
                      JsonField(RemoteLogEntry, timestamp))

TARNESK_JSON_CONTRACT(RemoteLogBatch, JsonField(RemoteLogBatch, version), JsonField(RemoteLogBatch, peerId),
                      JsonField(RemoteLogBatch, sessionId), JsonField(RemoteLogBatch, deviceId),
                      JsonField(RemoteLogBatch, logs))

RemoteLogEntry RemoteLogEntry::Make(std::string_view level, std::string_view message,
                                    std::int64_t timestamp) {
    // The limit counts UTF-16 units but substr needs a byte offset, hence the conversion: 600
    // ASCII letters are cut to 500 bytes, while 500 two-byte characters keep all 1000.
    return RemoteLogEntry{std::string(level),
                          std::string(message.substr(0, Utf16Offset(message, MaxMessageCharacters))),
                          timestamp};
}

std::string NewLogSessionId() {
    return Guid::New().ToCompactString().substr(0, 16);
}

}  // namespace QuendaLauncher
