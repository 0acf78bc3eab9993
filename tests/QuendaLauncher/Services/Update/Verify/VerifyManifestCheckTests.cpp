/*
 * Checks the gate that a release manifest passes before verification uses its paths, sizes and
 * hashes. One manifest with a file, an archive and an inner file is accepted as it stands; each
 * refusal case then takes a new copy, spoils a single field through a small accessor and expects
 * InvalidDataError. Because the base manifest is accepted, a refusal can only come from the
 * spoiled field.
 */
#include "QuendaLauncher/Services/Update/Verify/VerifyManifestCheck.h"

#include <gtest/gtest.h>

#include <functional>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {
namespace {

const std::string GoodHash(64, 'a');

// The accepted shape is deliberately uneven: the file path uses a backslash and an upper-case
// hash, the archive path a forward slash, and the inner path starts with a separator. A stricter
// check that refused any of these would fail the acceptance test.
ChunkManifest GoodManifest() {
    ChunkManifest manifest;
    FileEntry file;
    file.path = "bin\\game.exe";
    file.size = 10;
    file.hash = std::string(64, 'A');
    manifest.files = std::vector<FileEntry>{file};
    PckContainerEntry container;
    container.path = "ridazar/models.pck";
    container.archiveSize = 100;
    container.archiveHash = GoodHash;
    PckInnerFileEntry inner;
    inner.innerPath = "\\models\\a.ski";
    inner.size = 3;
    inner.hash = GoodHash;
    container.files = std::vector<PckInnerFileEntry>{inner};
    manifest.pckContainers = std::vector<PckContainerEntry>{container};
    return manifest;
}

// Returns a reference into the manifest, so that a case's assignment changes the manifest under
// test. This and the two accessors below need the lists that GoodManifest fills; on an absent or
// empty list they would be undefined.
FileEntry& File(ChunkManifest& m) {
    return m.files->front();
}
PckContainerEntry& Container(ChunkManifest& m) {
    return m.pckContainers->front();
}
PckInnerFileEntry& Inner(ChunkManifest& m) {
    return Container(m).files->front();
}

TEST(VerifyManifestCheck, AcceptsAPublishedShape) {
    EXPECT_NO_THROW(CheckManifestForVerification(GoodManifest()));
}

// The cases cover paths, hashes and sizes at all three levels. An inner path of "/" counts as
// empty although GoodManifest's leading separator is accepted, because nothing is left after it.
// The bad hashes fail by length, such as 3 characters, or by one letter outside a to f at the full
// 64.
TEST(VerifyManifestCheck, RefusesHostileEntries) {
    const std::vector<std::pair<const char*, std::function<void(ChunkManifest&)>>> cases = {
        {"parent file path", [](ChunkManifest& m) { File(m).path = "../outside.txt"; }},
        {"absolute file path", [](ChunkManifest& m) { File(m).path = "/etc/passwd"; }},
        {"drive file path", [](ChunkManifest& m) { File(m).path = "C:\\Windows\\x.dll"; }},
        {"device file path", [](ChunkManifest& m) { File(m).path = "bin/con.txt"; }},
        {"empty file path", [](ChunkManifest& m) { File(m).path = ""; }},
        {"short file hash", [](ChunkManifest& m) { File(m).hash = "abc"; }},
        {"non-hex file hash", [](ChunkManifest& m) { File(m).hash = std::string(63, 'a') + "g"; }},
        {"negative file size", [](ChunkManifest& m) { File(m).size = -1; }},
        {"parent archive path", [](ChunkManifest& m) { Container(m).path = "a/../../x.pck"; }},
        {"archive hash", [](ChunkManifest& m) { Container(m).archiveHash = "../" + GoodHash; }},
        {"negative archive size", [](ChunkManifest& m) { Container(m).archiveSize = -5; }},
        {"parent inner path", [](ChunkManifest& m) { Inner(m).innerPath = "models\\..\\..\\x"; }},
        {"empty inner path", [](ChunkManifest& m) { Inner(m).innerPath = "/"; }},
        {"inner hash", [](ChunkManifest& m) { Inner(m).hash = ""; }},
        {"negative inner size", [](ChunkManifest& m) { Inner(m).size = -1; }},
    };
    for (const auto& [name, spoil] : cases) {
        // Built anew for each case, so one case's damage never hides whether the next is refused
        // for its own reason.
        ChunkManifest manifest = GoodManifest();
        spoil(manifest);
        EXPECT_THROW(CheckManifestForVerification(manifest), InvalidDataError) << name;
    }
}

}  // namespace
}  // namespace QuendaLauncher
