// The deployment's list of content keys: whatever the bytes, the list is refused with the
// launcher's own failure, whose message never quotes the list, or every key it gives has an AES
// key length and a name of a .pck archive, no two names alike but for letter case.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Services/Pck/PckContentKeyStore.h"
#include "tests/fuzz/FuzzSeeds.h"

std::vector<std::string> TarneskFuzzSeeds() {
    const std::string header = "tarnesk-content-keys 1\n";
    return {header,
            header + "models.pck 00112233445566778899aabbccddeeff\n",
            header + "# c\r\n\tgfx.PCK\t0123456789abcdef0123456789abcdef0123456789abcdef\r\n",
            header + "a.pck 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff x\n",
            header + "a.pck 00\nA.PCK 00112233445566778899aabbccddeeff\n",
            "tarnesk-content-keys 2\n",
            header + "d/a.pck 00112233445566778899aabbccddeeff"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace QuendaLauncher;
    const std::string_view list(reinterpret_cast<const char*>(data), size);
    try {
        std::set<std::string> names;
        for (const PckContentKeyStore::Entry& entry : PckContentKeyStore::Parse(list)) {
            const std::size_t length = entry.Key.Bytes().size();
            const std::string& name = entry.ArchiveName;
            if ((length != 16 && length != 24 && length != 32) || !EndsWithIgnoringAsciiCase(name, ".pck") ||
                name.find_first_of("/\\: \t\r\n") != std::string::npos ||
                name.size() > PckContentKeyStore::MaxNameBytes ||
                !names.insert(ToUpperInvariant(name)).second) {
                std::abort();
            }
        }
    } catch (const InvalidDataError& failure) {
        const std::string message = failure.what();
        // The message is the launcher's own words and a line number: no more than a short line.
        if (message.size() > 256 || !message.starts_with("The content key list is not valid: ")) {
            std::abort();
        }
    } catch (...) {
        std::abort();
    }
    return 0;
}
