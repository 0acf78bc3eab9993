#pragma once
// The journal of an append into a container's live files: what must be written back to undo the
// append (the first bytes and the lengths of the files, and for a split archive the metadata
// region set aside). A plain record; the patch service's journals write and read its file.

#include <cstdint>
#include <optional>
#include <string>

#include "QuendaLauncher/Models/JsonContract.h"

namespace QuendaLauncher {

struct PckInPlaceTransactionJournal {
    Json::String livePckPath;
    Json::Lenient<std::int64_t> originalLength;
    Json::Lenient<std::string> safeHeaderBase64;  // the first bytes of the .pck
    Json::Lenient<bool> hasPkx;
    Json::String pkxPath;
    Json::Lenient<std::int64_t> pkxOriginalLength;
    Json::Lenient<std::uint32_t> metadataOffset;
    Json::String metadataBackupPath;

    friend bool operator==(const PckInPlaceTransactionJournal&,
                           const PckInPlaceTransactionJournal&) = default;
};
TARNESK_JSON_RECORD(PckInPlaceTransactionJournal);

}  // namespace QuendaLauncher
