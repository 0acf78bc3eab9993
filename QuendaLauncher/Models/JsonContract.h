#pragma once
// The shared JSON contract of the launcher's records (manifests, journals, peer messages, caches,
// settings): every record declares its fields once, and one writer and one reader use that
// declaration, so every record has the same wire form and the same reading rules.
//
// Declaring a record (in the record's header, inside namespace QuendaLauncher):
//
//     struct FileEntry {
//         Json::String path = std::string();  // a string that may be null, by default empty
//         std::int64_t size = 0;
//         friend bool operator==(const FileEntry&, const FileEntry&) = default;
//     };
//     TARNESK_JSON_RECORD(FileEntry);
//
// and in its source, also inside namespace QuendaLauncher, the fields in wire order (the member
// name is the wire name; JsonFieldNamed gives another one):
//
//     TARNESK_JSON_CONTRACT(FileEntry, JsonField(FileEntry, path, Json::Check::RelativePath),
//                           JsonField(FileEntry, size))
//
// P2PJsonContext::Serialize(record) and P2PJsonContext::Deserialize<FileEntry>(text) then work for
// the record, for std::vector<FileEntry> and inside every record that holds one.
//
// Field types and their JSON forms: bool; std::int32_t, std::int64_t, std::uint32_t (JSON
// integers in range, never a fraction, an exponent or a string); double; std::string; DateTime
// and DateTimeOffset (ISO 8601 strings); Json::Bytes (a Base64 string, written "" when null);
// std::vector<T> (array); another record (object); Json::Map<T> (an object whose member names are
// the document's own, such as keys); Json::Lenient<T> (a value that reads as absent when it has
// another form); std::optional<T> of any of these (null when empty). Strings, lists and nested
// records that may be null in a document are declared std::optional. A null item of a list of strings or
// records keeps its place as the item's default (an empty string, a record of defaults), which its users
// already meet as "{}" or
// ""; a null item of any other list is a read error.
//
// Written form: compact (no white space), every field in declaration order, nulls written, and
// text escaped so the output is plain ASCII (see Json::Writer::String).
// Reading: exactly one JSON value; names matched exactly, unknown members skipped whatever they
// hold, the later of two equal names wins (a nested record as a whole: its defaults, then the
// later object's members), comments and trailing commas refused, at most 64
// nested containers, at most MaxDocumentBytes of text, a UTF-8 byte-order mark skipped. Members
// not in the document keep the record's defaults; a list in the document replaces the default.
// A field may carry a Check for outside text (paths, hashes, ids) and Bounds (longest string,
// most list items) applied while reading; a record read from untrusted senders may also declare
// a smaller document limit (Json::DocumentLimit). Any broken
// rule fails the whole document with InvalidDataError naming the record, the member's path in the
// document (files[3].size) and what was wrong; nothing partial is returned.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "QuendaLauncher/Models/DateTime.h"

namespace QuendaLauncher::Json {

// A string field that a document may set to null.
using String = std::optional<std::string>;
// A list field that a document may set to null.
template <class T>
using List = std::optional<std::vector<T>>;

// The text of a string field; empty for null.
inline std::string_view Text(const String& value) {
    return value ? std::string_view(*value) : std::string_view();
}
// The items of a list field; none for null.
template <class T>
std::span<const T> Items(const List<T>& value) {
    return value ? std::span<const T>(*value) : std::span<const T>();
}

// Bytes that may be null, written as Base64 text (null as the empty string).
using Bytes = std::optional<std::vector<std::uint8_t>>;

inline constexpr std::size_t MaxDepth = 64;
inline constexpr std::size_t MaxDocumentBytes = std::size_t{512} << 20;

// The most text a document of type T may have; specialised by records that come from untrusted
// senders, so their readers never parse more than a message can hold. A specialisation for a
// list may also declare Items, the most records the list may hold: a record in memory is far
// larger than the "{}" that stands for it in the text.
template <class T>
struct DocumentLimit {
    static constexpr std::size_t Bytes = MaxDocumentBytes;
};

template <class T>
constexpr std::size_t DocumentItems() {
    if constexpr (requires { DocumentLimit<T>::Items; }) {
        return DocumentLimit<T>::Items;
    } else {
        return 0;
    }
}

// Checks of outside text applied to a string field (or to each string of a list field) when a
// document is read. Null and blank values pass: blank is every such field's default, and the
// users of a field treat it as absent (or refuse it when they need a value). Ids are stricter:
// only the empty value passes besides their own form.
enum class Check : std::uint8_t {
    None,
    RelativePath,       // a path in the client folder: NormalizeRelativePath must accept it
    ObjectPath,         // an object path under an origin: leading separators dropped, then as above
    ContentHash,        // 64 hexadecimal characters of either case, or blank
    FileNameComponent,  // one component of a cache file name (a build id): CheckFileNameComponent
    PeerId,             // a peer's identity: a GUID in its hyphenated 36-character form
    DhtNodeId,          // a DHT node id: 40 hexadecimal characters
    DhtToken,           // a DHT announce token: 16 hexadecimal characters
};

// Limits of a field read from a document (0: no limit beyond the document's own): the longest
// string, in bytes, of the field or of each string of a list field, and the most items a list
// field may hold.
struct Bounds {
    std::size_t maxLength = 0;
    std::size_t maxItems = 0;

    static constexpr Bounds Text(std::size_t length) { return Bounds{length, 0}; }
    static constexpr Bounds List(std::size_t items, std::size_t length = 0) { return Bounds{length, items}; }
};

// Applies a check to a value; throws InvalidDataError with the reason.
void ApplyCheck(Check check, std::string_view value);

// Compact JSON text in the records' form.
class Writer {
public:
    std::string& Text() { return text_; }

    void Null() { text_ += "null"; }
    void Bool(bool value) { text_ += value ? "true" : "false"; }
    void Integer(std::int64_t value);
    void Unsigned(std::uint64_t value);
    // Shortest text that reads back as the same double; NaN and infinities are refused.
    void Double(double value);
    // A JSON string: quotation mark and backslash as \" and \\; every other character outside
    // printable ASCII and the HTML-sensitive < > & ' + ` as \uXXXX with upper-case hexadecimal
    // digits (surrogate pairs above U+FFFF; an invalid UTF-8 byte as \uFFFD).
    void String(std::string_view value);
    void Date(const DateTime& value);
    void Raw(std::string_view text) { text_ += text; }

private:
    std::string text_;
};

// One JSON scalar as the reader meets it.
struct Scalar {
    enum class Kind : std::uint8_t { Null, Boolean, Integer, Unsigned, Float, String };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsignedValue = 0;
    double floating = 0;
    std::string* text = nullptr;  // the string, or the number's text for Float; may be moved from
};

struct RecordContract;
struct ListOps;
struct MapOps;

// How values of one C++ type are written and read; one static instance per type.
struct ValueOps {
    std::string expected;  // what the type takes, for read errors: "a 32-bit integer"
    void (*write)(Writer& writer, const void* value) = nullptr;
    // Stores a scalar; false when the type does not take it.
    bool (*scalar)(void* value, Scalar& event) = nullptr;
    // For records and optional records: the record that receives an object's members.
    const RecordContract* record = nullptr;
    void* (*beginObject)(void* value) = nullptr;
    // For lists and optional lists: the list, emptied, that receives an array's elements.
    const ListOps* list = nullptr;
    void* (*beginArray)(void* value) = nullptr;
    // For maps and optional maps: the map, emptied, that receives an object's members.
    const MapOps* map = nullptr;
    void* (*beginMap)(void* value) = nullptr;
    // For types that read an object or array they do not take as absent: called with the value,
    // and the container is then skipped. Null: such a container fails the document.
    void (*absentForContainer)(void* value) = nullptr;
};

struct ListOps {
    const ValueOps* element = nullptr;
    void* (*append)(void* list) = nullptr;  // a new default element at the end
    bool nullItemIsDefault = false;         // a null item leaves the appended default in place
};

struct MapOps {
    const ValueOps* element = nullptr;
    // The value of a member: a new default one at the end, or the one of an earlier member of the
    // same name set back to its default, so that the later member wins in the earlier's place.
    void* (*member)(void* map, std::string&& name) = nullptr;
};

struct Field {
    std::string_view name;
    std::string quotedName;  // "\"name\":", ready for the writer
    const ValueOps* ops = nullptr;
    void* (*access)(void* record) = nullptr;
    const void* (*read)(const void* record) = nullptr;
    Check check = Check::None;
    Bounds bounds;
};

struct RecordContract {
    RecordContract(std::string_view name, std::vector<Field> fields);

    std::string_view name;
    std::vector<Field> fields;

    const Field* Find(std::string_view wireName) const;
};

void WriteRecord(Writer& writer, const RecordContract& contract, const void* record);

// The writer's compact text laid out one member per line, each level indented by two spaces and
// ": " after each name, for files that people read.
std::string Indented(std::string_view compact, std::string_view newline);

// Reads one document of at most maxBytes (and, for a list, at most maxItems items; 0 for no
// limit) into *target through ops (the type's optional form, so that the literal null leaves it
// empty); documentName names it in errors.
void ReadDocument(std::string_view text, const ValueOps& ops, void* target, std::string_view documentName,
                  std::size_t maxBytes = MaxDocumentBytes, std::size_t maxItems = 0);

// Registration of record types: TARNESK_JSON_RECORD specialises this.
template <class T>
struct RecordOf;

template <class T>
concept JsonRecord = requires {
    RecordOf<T>::Contract();
};

template <class T, class = void>
struct Traits;

namespace Detail {
const ValueOps& BoolOps();
const ValueOps& Int32Ops();
const ValueOps& Int64Ops();
const ValueOps& UInt32Ops();
const ValueOps& DoubleOps();
const ValueOps& StringOps();
const ValueOps& DateTimeOps();
const ValueOps& DateTimeOffsetOps();
const ValueOps& BytesOps();
const ValueOps& OptionalBytesOps();
}  // namespace Detail

template <>
struct Traits<bool> {
    static const ValueOps& Ops() { return Detail::BoolOps(); }
};
template <>
struct Traits<std::int32_t> {
    static const ValueOps& Ops() { return Detail::Int32Ops(); }
};
template <>
struct Traits<std::int64_t> {
    static const ValueOps& Ops() { return Detail::Int64Ops(); }
};
template <>
struct Traits<std::uint32_t> {
    static const ValueOps& Ops() { return Detail::UInt32Ops(); }
};
template <>
struct Traits<double> {
    static const ValueOps& Ops() { return Detail::DoubleOps(); }
};
template <>
struct Traits<std::string> {
    static const ValueOps& Ops() { return Detail::StringOps(); }
};
template <>
struct Traits<DateTime> {
    static const ValueOps& Ops() { return Detail::DateTimeOps(); }
};

template <>
struct Traits<DateTimeOffset> {
    static const ValueOps& Ops() { return Detail::DateTimeOffsetOps(); }
};
template <>
struct Traits<std::vector<std::uint8_t>> {
    static const ValueOps& Ops() { return Detail::BytesOps(); }
};
template <>
struct Traits<Bytes> {
    static const ValueOps& Ops() { return Detail::OptionalBytesOps(); }
};

template <JsonRecord T>
struct Traits<T> {
    static const ValueOps& Ops() {
        static const ValueOps ops = [] {
            ValueOps made;
            made.record = &RecordOf<T>::Contract();
            made.expected = "a " + std::string(made.record->name) + " object";
            made.write = [](Writer& writer, const void* value) {
                WriteRecord(writer, RecordOf<T>::Contract(), value);
            };
            made.scalar = [](void*, Scalar&) { return false; };
            // A second object under the same name replaces the record rather than adding to it.
            made.beginObject = [](void* value) -> void* {
                *static_cast<T*>(value) = T{};
                return value;
            };
            return made;
        }();
        return ops;
    }
};

template <class T>
struct Traits<std::vector<T>> {
    static const ValueOps& Ops() {
        // The item types a document may give as null (a string or a record); the C++ item cannot
        // hold null, so the item stays at its default.
        static constexpr bool nullItemIsDefault = std::is_same_v<T, std::string> || JsonRecord<T>;
        static const ListOps list{
            &Traits<T>::Ops(),
            [](void* value) -> void* { return &static_cast<std::vector<T>*>(value)->emplace_back(); },
            nullItemIsDefault};
        static const ValueOps ops = [] {
            ValueOps made;
            made.expected = "a list, each item " + Traits<T>::Ops().expected;
            made.write = [](Writer& writer, const void* value) {
                const auto& items = *static_cast<const std::vector<T>*>(value);
                const ValueOps& element = Traits<T>::Ops();
                writer.Raw("[");
                for (std::size_t i = 0; i < items.size(); ++i) {
                    if (i != 0) {
                        writer.Raw(",");
                    }
                    element.write(writer, &items[i]);
                }
                writer.Raw("]");
            };
            made.scalar = [](void*, Scalar&) { return false; };
            made.list = &list;
            made.beginArray = [](void* value) -> void* {
                auto* items = static_cast<std::vector<T>*>(value);
                items->clear();
                return items;
            };
            return made;
        }();
        return ops;
    }
};

template <class T>
struct Traits<std::optional<T>> {
    static const ValueOps& Ops() {
        static const ValueOps ops = [] {
            const ValueOps& inner = Traits<T>::Ops();
            ValueOps made;
            made.expected = "null or " + inner.expected;
            made.write = [](Writer& writer, const void* value) {
                const auto& optional = *static_cast<const std::optional<T>*>(value);
                if (optional) {
                    Traits<T>::Ops().write(writer, &*optional);
                } else {
                    writer.Null();
                }
            };
            made.scalar = [](void* value, Scalar& event) {
                auto& optional = *static_cast<std::optional<T>*>(value);
                if (event.kind == Scalar::Kind::Null) {
                    optional.reset();
                    return true;
                }
                return Traits<T>::Ops().scalar(&optional.emplace(), event);
            };
            made.record = inner.record;
            if (inner.beginObject) {
                made.beginObject = [](void* value) -> void* {
                    return Traits<T>::Ops().beginObject(&static_cast<std::optional<T>*>(value)->emplace());
                };
            }
            made.list = inner.list;
            if (inner.beginArray) {
                made.beginArray = [](void* value) -> void* {
                    return Traits<T>::Ops().beginArray(&static_cast<std::optional<T>*>(value)->emplace());
                };
            }
            made.map = inner.map;
            if (inner.beginMap) {
                made.beginMap = [](void* value) -> void* {
                    return Traits<T>::Ops().beginMap(&static_cast<std::optional<T>*>(value)->emplace());
                };
            }
            return made;
        }();
        return ops;
    }
};

// An object whose member names are the document's own, each with a value of type T, in the
// document's order; a later member of an earlier one's name replaces its value in its place.
template <class T>
struct Map {
    std::vector<std::pair<std::string, T>> entries;

    friend bool operator==(const Map&, const Map&) = default;
};

template <class T>
struct Traits<Map<T>> {
    static const ValueOps& Ops() {
        static const MapOps map{&Traits<T>::Ops(), [](void* value, std::string&& name) -> void* {
                                    auto& entries = static_cast<Map<T>*>(value)->entries;
                                    for (auto& [known, item] : entries) {
                                        if (known == name) {
                                            item = T{};
                                            return &item;
                                        }
                                    }
                                    return &entries.emplace_back(std::move(name), T{}).second;
                                }};
        static const ValueOps ops = [] {
            ValueOps made;
            made.expected = "an object, each member " + Traits<T>::Ops().expected;
            made.write = [](Writer& writer, const void* value) {
                const ValueOps& element = Traits<T>::Ops();
                writer.Raw("{");
                bool first = true;
                for (const auto& [name, item] : static_cast<const Map<T>*>(value)->entries) {
                    if (!first) {
                        writer.Raw(",");
                    }
                    first = false;
                    writer.String(name);
                    writer.Raw(":");
                    element.write(writer, &item);
                }
                writer.Raw("}");
            };
            made.scalar = [](void*, Scalar&) { return false; };
            made.map = &map;
            made.beginMap = [](void* value) -> void* {
                static_cast<Map<T>*>(value)->entries.clear();
                return value;
            };
            return made;
        }();
        return ops;
    }
};

// A field that takes a value only in the form of T: a value of another form (an object or array
// that T does not take too) reads as absent instead of failing the document, for documents whose
// readers have always passed over a member they could not use. A record T reads its own object,
// so its fields may be lenient in turn.
template <class T>
struct Lenient {
    std::optional<T> value;

    friend bool operator==(const Lenient&, const Lenient&) = default;
};

template <class T>
struct Traits<Lenient<T>> {
    static const ValueOps& Ops() {
        static const ValueOps ops = [] {
            const ValueOps& inner = Traits<T>::Ops();
            ValueOps made;
            made.expected = "anything (" + inner.expected + " is taken)";
            made.write = [](Writer& writer, const void* value) {
                Traits<std::optional<T>>::Ops().write(writer, &static_cast<const Lenient<T>*>(value)->value);
            };
            made.scalar = [](void* value, Scalar& event) {
                auto& field = static_cast<Lenient<T>*>(value)->value;
                T taken{};
                if (Traits<T>::Ops().scalar(&taken, event)) {
                    field = std::move(taken);
                } else {
                    field.reset();
                }
                return true;
            };
            made.record = inner.record;
            if (inner.beginObject) {
                made.beginObject = [](void* value) -> void* {
                    return Traits<T>::Ops().beginObject(&static_cast<Lenient<T>*>(value)->value.emplace());
                };
            }
            made.absentForContainer = [](void* value) { static_cast<Lenient<T>*>(value)->value.reset(); };
            return made;
        }();
        return ops;
    }
};

namespace Detail {
template <auto Member>
struct MemberOf;
template <class R, class T, T R::*Member>
struct MemberOf<Member> {
    using Record = R;
    using Type = T;
};
}  // namespace Detail

// The descriptor of one field: its wire name, its type's operations, its check and its bounds.
template <auto Member>
Field MakeField(std::string_view wireName, Check check = Check::None, Bounds bounds = {}) {
    using Record = typename Detail::MemberOf<Member>::Record;
    using Type = typename Detail::MemberOf<Member>::Type;
    Field field;
    field.name = wireName;
    field.quotedName = "\"" + std::string(wireName) + "\":";
    field.ops = &Traits<Type>::Ops();
    field.access = [](void* record) -> void* { return &(static_cast<Record*>(record)->*Member); };
    field.read = [](const void* record) -> const void* {
        return &(static_cast<const Record*>(record)->*Member);
    };
    field.check = check;
    field.bounds = bounds;
    return field;
}

template <auto Member>
Field MakeField(std::string_view wireName, Bounds bounds) {
    return MakeField<Member>(wireName, Check::None, bounds);
}

}  // namespace QuendaLauncher::Json

namespace QuendaLauncher {

// The one JSON context of the records: writes a record as compact text and reads a document
// back, the literal null giving no record. Works for every registered record and lists of them.
class P2PJsonContext {
public:
    template <class T>
    static std::string Serialize(const T& value) {
        Json::Writer writer;
        Json::Traits<T>::Ops().write(writer, &value);
        return std::move(writer.Text());
    }

    template <class T>
    static std::optional<T> Deserialize(std::string_view text) {
        std::optional<T> result;
        const auto& ops = Json::Traits<std::optional<T>>::Ops();
        Json::ReadDocument(text, ops, &result, DocumentName<T>(), Json::DocumentLimit<T>::Bytes,
                           Json::DocumentItems<T>());
        return result;
    }

    // The contract of a registered record type; null for any other type.
    template <class T>
    static const Json::RecordContract* Contract() {
        if constexpr (Json::JsonRecord<T>) {
            return &Json::RecordOf<T>::Contract();
        } else {
            return nullptr;
        }
    }

private:
    template <class T>
    static std::string_view DocumentName() {
        if constexpr (Json::JsonRecord<T>) {
            return Json::RecordOf<T>::Contract().name;
        } else {
            return Json::Traits<T>::Ops().expected;
        }
    }
};

}  // namespace QuendaLauncher

// Registers a record type (in the record's header, inside namespace QuendaLauncher).
#define TARNESK_JSON_RECORD(Type)                      \
    template <>                                        \
    struct Json::RecordOf<Type> {                      \
        static const Json::RecordContract& Contract(); \
    }

// Declares a registered record's fields in wire order (in the record's source file).
#define TARNESK_JSON_CONTRACT(Type, ...)                                  \
    const Json::RecordContract& Json::RecordOf<Type>::Contract() {        \
        static const Json::RecordContract contract(#Type, {__VA_ARGS__}); \
        return contract;                                                  \
    }

// One field whose wire name is the member's name.
#define JsonField(Type, member, ...) Json::MakeField<&Type::member>(#member __VA_OPT__(, ) __VA_ARGS__)
// One field with a wire name of its own.
#define JsonFieldNamed(Type, member, wireName, ...) \
    Json::MakeField<&Type::member>(wireName __VA_OPT__(, ) __VA_ARGS__)
