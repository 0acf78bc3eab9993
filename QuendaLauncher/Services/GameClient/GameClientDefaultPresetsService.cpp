/*
 * Fills the client's userdata/character folder with default character files and leaves those
 * already there alone. EnsureDefaults walks the table from Presets; for each absent file
 * PresetBytes fetches the embedded resource, decodes it and checks it against the table, and the
 * bytes reach their final name through a temporary file and a move. A preset that fails is logged
 * and listed in the result while the others go on. The mutex serialises calls on one object;
 * writers outside it are handled by a move that does not replace.
 */
#include "QuendaLauncher/Services/GameClient/GameClientDefaultPresetsService.h"

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/Base64.h"
#include "QuendaLauncher/Utils/EmbeddedResources.h"
#include "QuendaLauncher/Utils/Guid.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

bool ExistsOrUnknown(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);  // a failed check counts as absent
}

// Lists every preset as unavailable, so a caller reads a general failure the same way as single
// ones; the counts keep their defaults.
GameClientDefaultPresetsResult AllFailed(std::string_view reason) {
    Logger::Warning("Default character presets are unavailable: " + std::string(reason));
    GameClientDefaultPresetsResult result;
    for (const auto& preset : GameClientDefaultPresetsService::Presets()) {
        result.UnavailableFiles.emplace_back(preset.FileName);
    }
    return result;
}

}  // namespace

// FileName serves both as the resource key and as the name on disk; Size and Sha256 describe the
// decoded bytes, so they must change together with the resource. The numbering has gaps, such as
// no character30.ini, and character20.ini and character50.ini share one hash because their content
// is the same. The table is built once, on first use, and the reference stays valid from then on.
const std::vector<GameClientDefaultPresetsService::Preset>& GameClientDefaultPresetsService::Presets() {
    // Written by scripts/make-character-presets.py together with the resources.
    static const std::vector<Preset> presets{
        {"character00.ini", 2423, "31D64F2C8DF28CBB1D832FD0A20BC27E1E6AE336E9B924026C53733B22C80D65"},
        {"character01.ini", 2404, "2311043FD299C30445FEB1376236D118F5A0D464E73E06C1B85047A903961A79"},
        {"character10.ini", 2409, "C9F1A21AE44BF349D3EBE391A3200801074E1823B0FDDC0E5DD0917C6A71BF33"},
        {"character11.ini", 2350, "AFF0359F4D96C9B014D3690549E63F67FE030E8156BFE0B244E41397218C266D"},
        {"character20.ini", 2395, "D17018FD5B306AFB99A231B308E1C8274069A49F59EF43C81BD334CC2058F807"},
        {"character21.ini", 2404, "7FD53710B78936FD8B76190F81F2A81D421AE59C3E97870EAC549E45BCBAA202"},
        {"character31.ini", 2401, "B66BD197BDC4D84AAB1B8C4C408F3D2EB7E0A90F0766CFC644DDE29DCEAA7B8D"},
        {"character40.ini", 2458, "D088B1EE53FA33DA898FC13797D4F5AA744150FAF6DDC3130F29FC5ABE3FBDE9"},
        {"character50.ini", 2395, "D17018FD5B306AFB99A231B308E1C8274069A49F59EF43C81BD334CC2058F807"},
        {"character51.ini", 2388, "9205B455998EF345E99FDDECF2ECE600AB4B748D40D6B0ECC4E530BAC4E91DEA"},
        {"character60.ini", 2414, "7B694C1398043E7B42ADAC4AA51698C06B59A788FBDF1B8554290AB079F5ABDB"},
        {"character61.ini", 2402, "945E6E4AAFB46B22D42EAA003E92DD33DE58C08CB64AD3EAC3745E482EDB7BF0"},
        {"character70.ini", 2393, "428C0AA789AAE856788307DA830845AB62E7E0819AC740C2F0D65BDCD6BB6044"},
        {"character71.ini", 2393, "5931DCBF816146DC85938E04DFAD532C87FC246A834323F5539E5CC2A3C44C0C"},
        {"character80.ini", 2403, "C3780E94707EA22F359743CE8B4086EB1633953B2B8BF99C064C0691D34E8895"},
        {"character81.ini", 2407, "CCFC86021FE36CCA65A512E19F271A41F3EA53E99EFE1C1B42FF42E5286890A8"},
        {"character90.ini", 2408, "CA78A4E8CAE8288A3866978E9370293121996305580E64A02832AFDD7CE8946C"},
        {"character91.ini", 2392, "2072D1B9B46F573B6640E0729A9A987090991F12EF07ADD7EAC524CB13D9243B"},
        {"character100.ini", 2426, "CAA7E0B43C86BEA0EBFB0B02492C640BDB5364CB63CBC3997CF3BF047BD9F5F8"},
        {"character101.ini", 2428, "6C4E54E45C261A0193FCFD475A4D8FA284EE2EA01E4DE5EB6392FCEEED22C07B"},
        {"character110.ini", 2429, "9670A084866AF5D7E74971FA355A738B493BC9E5C8062D2BA07F802BB7B26DE5"},
        {"character111.ini", 2433, "1AC638D8FE7BE21B1E7989078F455AD0A33881CA260810A1F467710C5353E262"},
    };
    return presets;
}

std::string GameClientDefaultPresetsService::ResourceName(std::string_view fileName) {
    return "TarneskLauncher.DefaultCharacterPresets." + std::string(fileName) + ".b64";
}

// An empty lookup selects the embedded resources; a caller can pass its own to supply the presets
// from elsewhere. The condition is evaluated before the move, so the test sees the original value.
GameClientDefaultPresetsService::GameClientDefaultPresetsService(ResourceLookup resources)
    : resources_(resources ? std::move(resources) : ResourceLookup(&FindEmbeddedResource)) {}

// Raises an exception instead of returning doubtful bytes; EnsureDefaults catches it for each
// preset.
std::string GameClientDefaultPresetsService::PresetBytes(const Preset& preset) const {
    const auto resource = resources_(ResourceName(preset.FileName));
    if (!resource) {
        throw InvalidDataError("Missing embedded preset resource: " + std::string(preset.FileName));
    }
    // Trim drops white space around the Base64 text, such as a final line break, before decoding.
    std::string bytes = DecodeBase64(Trim(*resource));
    if (bytes.size() != static_cast<std::size_t>(preset.Size)) {
        throw InvalidDataError("Embedded preset size mismatch: " + std::string(preset.FileName));
    }
    // The table holds upper-case digits; ignoring case keeps the check independent of how
    // Sha256Hex writes its letters.
    if (!EqualsIgnoringAsciiCase(Sha256Hex(bytes), preset.Sha256)) {
        throw InvalidDataError("Embedded preset hash mismatch: " + std::string(preset.FileName));
    }
    return bytes;
}

GameClientDefaultPresetsResult GameClientDefaultPresetsService::EnsureDefaults(const fs::path& clientFolder) {
    // Without this check an empty client path would give the relative folder userdata/character,
    // and the files would land under the current directory.
    if (IsBlank(clientFolder.string())) {
        return AllFailed("Client path is empty");
    }
    // Held until the method returns, so two calls on the same object cannot work on the same
    // presets at once.
    std::lock_guard lock(mutex_);
    const fs::path folder = clientFolder / "userdata" / "character";
    try {
        Platform::CreateDirectories(folder);
    } catch (const std::exception& failure) {
        Logger::Warning("Default character preset directory is unavailable (" + FailureTypeName(failure) +
                        ")");
        return AllFailed("Preset directory is unavailable");
    }

    GameClientDefaultPresetsResult result;
    for (const Preset& preset : Presets()) {
        const fs::path target = folder / preset.FileName;
        // Existence alone decides: the content is not read, so a file the player changed, or an
        // empty one, stays as it is.
        if (ExistsOrUnknown(target)) {
            ++result.PreservedCount;
            continue;
        }
        // The random part keeps simultaneous writers apart, and the shared folder lets the
        // finished file be put in place by a rename.
        const fs::path temporary =
            folder / ("." + std::string(preset.FileName) + "." + Guid::New().ToCompactString() + ".tmp");
        try {
            // PresetBytes runs before WriteNewFile is entered, so a missing or damaged resource
            // leaves no temporary file behind.
            Platform::WriteNewFile(temporary, PresetBytes(preset), /*exclusive=*/true);
            // The target may have appeared since the check above; refusing to replace it protects
            // that file. The count goes up only once the move has succeeded.
            Platform::MoveNoReplace(temporary, target);
            ++result.CreatedCount;
        } catch (const std::exception& failure) {
            // Another writer (a running client, a second launcher) made it in the meantime.
            if (dynamic_cast<const IoError*>(&failure) != nullptr && ExistsOrUnknown(target)) {
                ++result.PreservedCount;
            } else {
                // Also reached when the exception is not an IoError, even if the target exists by
                // now.
                result.UnavailableFiles.emplace_back(preset.FileName);
                Logger::Warning("Default character preset could not be created: " +
                                std::string(preset.FileName) + " (" + FailureTypeName(failure) + ")");
            }
        }
        // Runs after success and failure alike. After a successful move the temporary name is
        // already gone, so this matters for a file whose move failed.
        try {
            Platform::RemoveFile(temporary);
        } catch (...) {
            // A leftover temporary file is harmless; the preset itself is in place or reported.
        }
    }
    // Logged only when something was created and nothing failed: a first run in an empty folder
    // reports created=22, preserved=0, and a later run with all files present logs nothing.
    if (result.UnavailableFiles.empty() && result.CreatedCount > 0) {
        Logger::Info("Default character presets ready: created=" + std::to_string(result.CreatedCount) +
                     ", preserved=" + std::to_string(result.PreservedCount));
    }
    return result;
}

}  // namespace QuendaLauncher
