/*
 * Checks, shortens and places chunk hashes, and tests bytes against them. RelativePath refuses any
 * hash that IsValid rejects before it builds a path from it.
 */
#include "QuendaLauncher/Services/Chunks/IChunkSource.h"

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/SafePath.h"

namespace QuendaLauncher {

std::string_view SourceTypeName(SourceType type) {
    switch (type) {
        case SourceType::Cdn:
            return "Cdn";
        case SourceType::P2P:
            return "P2P";
    }
    return "Unknown";
}

namespace ChunkHash {

bool IsValid(std::string_view hash) {
    return NormalizeContentHash(hash).has_value();
}

std::string_view Short(std::string_view hash) {
    // A hash shorter than eight characters comes back whole. The view points into the caller's
    // text, which must outlive it.
    return hash.substr(0, 8);
}

std::string Folder(std::string_view hash) {
    // Text under two characters has no prefix to take and maps to "00".
    return hash.size() >= 2 ? ToLowerAscii(hash.substr(0, 2)) : std::string("00");
}

std::string RelativePath(std::string_view hash) {
    if (!IsValid(hash)) {
        throw ArgumentError("Invalid chunk hash: " + BoundForMessage(hash, 80), "hash");
    }
    return Folder(hash) + "/" + std::string(hash);
}

std::string Sha256HexOf(const std::vector<std::uint8_t>& data) {
    return Sha256Hex(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

bool Matches(std::string_view hash, const std::vector<std::uint8_t>& data) {
    // Sources may be asked with an upper-case hash, so the digests are compared without regard to
    // case.
    return EqualsIgnoringAsciiCase(Sha256HexOf(data), hash);
}

}  // namespace ChunkHash

}  // namespace QuendaLauncher
