/*
 * Keeps a hive as one JSON object, key to value names to a pair of type and content, and reloads
 * it from disk for every call, so no content is cached between calls. Reads take no lock unless
 * the current user's file proves damaged. Writes and deletions pass a small change function to
 * Modify, which holds the lock file from loading to replacing, so that two writers using this
 * class can't lose each other's changes. Keys go through NormalKey before any lookup; value names
 * are used as given.
 */
#include "QuendaLauncher/Utils/Registry.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <utility>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileLock.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// These tags are stored in the hive files: if one changed, FormProblem would reject existing files
// that use it, and the user's hive would be set aside.
constexpr std::string_view kString = "string";
constexpr std::string_view kDWord = "dword";
constexpr std::string_view kQWord = "qword";

// "SOFTWARE\\\\Tarnesk\\" and "SOFTWARE\\Tarnesk" name one key: empty segments are dropped.
std::string NormalKey(std::string_view key) {
    std::string normal;
    std::size_t start = 0;
    while (start <= key.size()) {
        const std::size_t end = std::min(key.find('\\', start), key.size());
        if (end > start) {
            if (!normal.empty()) {
                normal += '\\';
            }
            normal.append(key.substr(start, end - start));
        }
        start = end + 1;
    }
    // Reached for an empty key and for one made only of backslashes.
    if (normal.empty()) {
        throw ArgumentError("A registry key needs a name.", "key");
    }
    return normal;
}

// The member whose name matches without regard to letter case, or end.
Json::iterator FindMember(Json& object, std::string_view name) {
    // A plain scan, because the JSON object's own lookup compares names exactly. If a file holds
    // two names that differ only in case, the first in file order wins.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (EqualsIgnoringAsciiCase(it.key(), name)) {
            return it;
        }
    }
    return object.end();
}

// The type test must come first: it turns away negative numbers, fractions and texts before get
// converts them. For a dword, 4294967295 passes and 4294967296 does not.
bool IsUnsignedUpTo(const Json& number, std::uint64_t max) {
    return number.is_number_unsigned() && number.get<std::uint64_t>() <= max;
}

// Whether a parsed file has the hive's form: keys, each with named values of a known type.
std::optional<std::string> FormProblem(const Json& hive) {
    if (!hive.is_object()) {
        return "the top level is not an object";
    }
    for (const auto& [key, values] : hive.items()) {
        if (!values.is_object()) {
            return "key '" + BoundForMessage(key) + "' is not an object";
        }
        for (const auto& [name, value] : values.items()) {
            // For a value that is no object both iterators become end, so the check below stops
            // before it dereferences either.
            const auto type = value.is_object() ? value.find("type") : value.end();
            const auto content = value.is_object() ? value.find("value") : value.end();
            const bool valid =
                type != value.end() && content != value.end() && type->is_string() &&
                ((*type == kString && content->is_string()) ||
                 (*type == kDWord && IsUnsignedUpTo(*content, std::numeric_limits<std::uint32_t>::max())) ||
                 (*type == kQWord && content->is_number_unsigned()));
            if (!valid) {
                return "value '" + BoundForMessage(name) + "' of key '" + BoundForMessage(key) +
                       "' has no known type and content";
            }
        }
    }
    return std::nullopt;
}

// The hive's content, or why it cannot be used; a missing file is an empty hive.
std::pair<Json, std::optional<std::string>> ReadHive(const fs::path& file) {
    std::string text;
    // Only a missing or oversized file is handled here. Other I/O failures pass to the caller, so
    // a file that merely can't be opened is not taken as damaged and set aside.
    try {
        text = Platform::ReadFile(file, RegistryStore::MaxHiveBytes);
    } catch (const NotFoundError&) {
        return {Json::object(), std::nullopt};
    } catch (const InvalidDataError& tooLarge) {
        return {Json::object(), std::string(tooLarge.what())};
    }
    // Without exceptions a syntax error gives a discarded value; an empty file ends up here too.
    Json hive = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (hive.is_discarded()) {
        return {Json::object(), std::string("it is not JSON")};
    }
    if (auto problem = FormProblem(hive)) {
        return {Json::object(), std::move(problem)};
    }
    return {std::move(hive), std::nullopt};
}

// Relies on FormProblem having accepted the hive: both members exist, a dword fits 32 bits, and
// whatever is neither string nor dword is a qword.
RegistryValue ToValue(const Json& value) {
    const auto& type = value.at("type");
    const auto& content = value.at("value");
    if (type == kString) {
        return content.get<std::string>();
    }
    if (type == kDWord) {
        return content.get<std::uint32_t>();
    }
    return content.get<std::uint64_t>();
}

// The numbers are stored as unsigned JSON numbers, the only kind FormProblem accepts when the file
// is read back.
Json ToJson(const RegistryValue& value) {
    Json json = Json::object();
    if (const auto* text = std::get_if<std::string>(&value)) {
        json["type"] = kString;
        json["value"] = *text;
    } else if (const auto* dword = std::get_if<std::uint32_t>(&value)) {
        json["type"] = kDWord;
        json["value"] = *dword;
    } else {
        json["type"] = kQWord;
        json["value"] = std::get<std::uint64_t>(value);
    }
    return json;
}

// Reads the hive for a change, under the hive's lock: a damaged file is set aside first, so the
// write that follows never replaces the only copy of what it held.
Json LoadForChange(const fs::path& file) {
    auto [hive, problem] = ReadHive(file);
    if (problem) {
        const fs::path aside = SetAside(file, "damaged");
        Logger::Warning("Registry file " + file.string() + " could not be read (" + *problem +
                        "); it was set aside as " + aside.filename().string() + " and starts empty.");
    }
    return std::move(hive);
}

}  // namespace

fs::path RegistryStore::DefaultDirectory() {
    const fs::path config = Platform::UserConfigDirectory();
    // An empty folder would make the path below relative, putting the hive under the working
    // directory.
    if (config.empty()) {
        throw IoError("The current user's config directory is unavailable.");
    }
    return config / "Tarnesk" / "registry";
}

// The file path is built from the member, since the parameter has been moved from by then; this
// needs directory_ declared before file_ in the class.
RegistryStore::RegistryStore(RegistryHive hive, fs::path directory)
    : hive_(hive),
      directory_(std::move(directory)),
      file_(directory_ / (hive == RegistryHive::CurrentUser ? "current-user.json" : "local-machine.json")) {}

std::optional<RegistryValue> RegistryStore::Read(std::string_view key, std::string_view name) const {
    const std::string normal = NormalKey(key);
    auto [hive, problem] = ReadHive(file_);
    if (problem) {
        // The machine's file stays in place, as this class doesn't change that hive; the lookup
        // goes on with the empty object from ReadHive.
        if (hive_ == RegistryHive::LocalMachine) {
            Logger::Warning("Registry file " + file_.string() + " could not be read (" + *problem +
                            "); its values read as missing.");
        } else {
            // Set aside under the lock, after a second look: a writer may have replaced the file since.
            Platform::FileLock lock(file_.string() + ".lock");
            // The lookup below uses this second result: the new content if the file was replaced
            // meanwhile, otherwise an empty hive.
            hive = LoadForChange(file_);
        }
    }
    const auto values = FindMember(hive, normal);
    if (values == hive.end()) {
        return std::nullopt;
    }
    const auto value = FindMember(*values, name);
    if (value == values->end()) {
        return std::nullopt;
    }
    return ToValue(*value);
}

namespace {

// No conversion between types: a stored dword 5 asked for as a qword gives none.
template <typename T>
std::optional<T> ReadAs(const std::optional<RegistryValue>& value) {
    if (value && std::holds_alternative<T>(*value)) {
        return std::get<T>(*value);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> RegistryStore::ReadString(std::string_view key, std::string_view name) const {
    return ReadAs<std::string>(Read(key, name));
}

std::optional<std::uint32_t> RegistryStore::ReadDWord(std::string_view key, std::string_view name) const {
    return ReadAs<std::uint32_t>(Read(key, name));
}

std::optional<std::uint64_t> RegistryStore::ReadQWord(std::string_view key, std::string_view name) const {
    return ReadAs<std::uint64_t>(Read(key, name));
}

// Runs one change as load, edit and replace under the lock, and returns whether the change did
// anything. The change gets the loaded hive and returns false to leave the file unwritten. The
// directory is created before the lock because the lock file lies in it.
template <typename Change>
bool RegistryStore::Modify(Change change) {
    if (hive_ == RegistryHive::LocalMachine) {
        throw InvalidOperationError("The machine's registry values are read-only.");
    }
    // The user's own values, as a user's hive is on Windows.
    Platform::CreateDirectories(directory_, Platform::FileAccess::Private);
    Platform::FileLock lock(file_.string() + ".lock");
    Json hive = LoadForChange(file_);
    if (!change(hive)) {
        return false;
    }
    // The whole text is built before the file is touched, so text that is not UTF-8 fails here
    // with the stored hive intact.
    std::string text;
    try {
        text = hive.dump(2);
    } catch (const Json::type_error&) {
        throw ArgumentError("A registry text must be UTF-8.", "value");
    }
    WriteFileAtomically(file_, text + "\n", Platform::FileAccess::Private);
    return true;
}

void RegistryStore::Write(std::string_view key, std::string_view name, const RegistryValue& value) {
    const std::string normal = NormalKey(key);
    Modify([&](Json& hive) {
        // An existing key or value keeps its stored spelling and position when the new one differs
        // only in case; the value's type may change.
        auto values = FindMember(hive, normal);
        if (values == hive.end()) {
            values = hive.emplace(normal, Json::object()).first;
        }
        if (const auto existing = FindMember(*values, name); existing != values->end()) {
            existing.value() = ToJson(value);
        } else {
            values->emplace(std::string(name), ToJson(value));
        }
        return true;
    });
}

bool RegistryStore::DeleteValue(std::string_view key, std::string_view name) {
    const std::string normal = NormalKey(key);
    return Modify([&](Json& hive) {
        const auto values = FindMember(hive, normal);
        if (values == hive.end()) {
            return false;
        }
        const auto value = FindMember(*values, name);
        if (value == values->end()) {
            return false;
        }
        // The key stays, even when this was its last value.
        values->erase(value);
        return true;
    });
}

bool RegistryStore::DeleteKey(std::string_view key) {
    const std::string normal = NormalKey(key);
    return Modify([&](Json& hive) {
        bool removed = false;
        for (auto it = hive.begin(); it != hive.end();) {
            const std::string& name = it.key();
            // The character after the prefix must be a backslash, so that only real subkeys go.
            // For SOFTWARE\Tarnesk, 16 characters long, SOFTWARE\Tarnesk\Launcher has one at index
            // 16 and is removed, while SOFTWARE\Tarnesk2 has "2" there and stays.
            const bool under = name.size() > normal.size() && name[normal.size()] == '\\' &&
                               StartsWithIgnoringAsciiCase(name, normal);
            if (EqualsIgnoringAsciiCase(name, normal) || under) {
                // Erasing invalidates the iterator and the name reference, so the loop continues
                // from the one returned.
                it = hive.erase(it);
                removed = true;
            } else {
                ++it;
            }
        }
        return removed;
    });
}

}  // namespace QuendaLauncher
