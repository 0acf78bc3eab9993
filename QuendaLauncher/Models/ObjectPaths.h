#pragma once
// Outside text of the release records turned into the keys the launcher uses: object paths under
// the update origin's game tree and content hashes. Every such value passes the safe path gate.

#include <string>
#include <string_view>

namespace QuendaLauncher {

// A source path given by a record: "\" turned into "/", leading "/" dropped, then checked by
// NormalizeRelativePath. InvalidDataError "Unsafe source path: <value>" (the reason as its inner
// failure) otherwise.
std::string CleanObjectPath(std::string_view sourcePath);

// The lower-case form of a content hash of either case; InvalidDataError
// "Invalid payload hash: <value>" unless it is exactly 64 hexadecimal characters.
std::string ContentHashKey(std::string_view hash);

// "<prefix>/<first two hash characters>/<hash>" with the hash in lower case.
std::string HashObjectPath(std::string_view prefix, std::string_view hash);

}  // namespace QuendaLauncher
