#pragma once
// The check a release manifest passes before a verification opens any file it names: a
// manifest comes from the update sources, and its paths, hashes and sizes decide which files of
// the machine are read and what ends up in the hash cache.

#include "QuendaLauncher/Models/ChunkManifest.h"

namespace QuendaLauncher {

// Fails with InvalidDataError, naming the first offending entry, when a regular file, a
// container or an inner file has a path that is not a safe relative path (empty, absolute, "..",
// a drive, a device name ...), a hash that is not 64 hexadecimal digits, or a negative size.
void CheckManifestForVerification(const ChunkManifest& manifest);

}  // namespace QuendaLauncher
