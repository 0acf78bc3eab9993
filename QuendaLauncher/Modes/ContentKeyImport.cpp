/*
 * Takes a key list from a file or the standard input and hands it to the key store, then reports
 * the outcome as an exit code. The list's text lives in a holder that wipes it on every way out,
 * and reading is bounded in both cases. Failures raised while reading or storing end in one
 * message and the failure code.
 */
#include "QuendaLauncher/Modes/ContentKeyImport.h"

#include <fmt/format.h>

#include <algorithm>
#include <istream>
#include <ostream>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/DataProtection.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Pck/PckContentKeyStore.h"

namespace QuendaLauncher {

namespace {

// The list's text, wiped when it goes.
struct ListText {
    std::string Text;
    // Runs during unwinding as well, so the text is also wiped when reading or storing throws.
    ~ListText() { Platform::WipeBytes(Text); }
};

// At most one byte more than a list may hold, so that a longer one is refused as such.
void ReadBounded(std::istream& input, std::string& text) {
    constexpr std::size_t limit = PckContentKeyStore::MaxListBytes + 1;
    char block[4096];
    while (text.size() < limit) {
        // The last block is cut to what is left, so the text never grows past the limit.
        input.read(block, static_cast<std::streamsize>(std::min(sizeof block, limit - text.size())));
        const std::streamsize got = input.gcount();
        // A short final block sets the stream's fail state but still delivers its bytes; they are
        // appended, and the next read gets 0 and ends the loop.
        if (got <= 0) {
            break;
        }
        text.append(block, static_cast<std::size_t>(got));
    }
    Platform::WipeBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(block), sizeof block));
    // Comes after the wipe, so the block is cleared on failure too. Only bad() counts, because
    // reaching the end of input sets the other state bits in normal use.
    if (input.bad()) {
        throw IoError("The content key list could not be read from the standard input.");
    }
}

}  // namespace

std::optional<int> ContentKeyImport::TryRun(const std::vector<std::string>& arguments,
                                            const std::filesystem::path& keyFile, std::istream& input,
                                            std::ostream& out, std::ostream& errors) {
    const auto found = std::find(arguments.begin(), arguments.end(), Switch);
    if (found == arguments.end()) {
        return std::nullopt;
    }
    // The end test comes first, since found[1] exists only when another argument follows.
    if (found + 1 == arguments.end() || found[1].empty()) {
        errors << "Content keys not stored: " << Switch
               << " needs the file of the key list, or \"-\" for the standard input.\n";
        return Failed;
    }
    const std::string& source = found[1];
    try {
        // Declared inside the try block, so the text is already wiped when the handler writes its
        // message.
        ListText list;
        if (source == "-") {
            ReadBounded(input, list.Text);
        } else {
            list.Text = Platform::ReadFile(source, PckContentKeyStore::MaxListBytes);
        }
        const std::size_t count = PckContentKeyStore::Store(keyFile, list.Text);
        out << fmt::format("Content keys stored for {} archives in {}\n", count, keyFile.string());
        return Stored;
    } catch (const std::exception& failure) {
        errors << "Content keys not stored: " << BoundForMessage(MessageOrPlaceholder(failure), 512) << "\n";
        return Failed;
    }
}

}  // namespace QuendaLauncher
