// The scalar field types of the records: how each is written and which JSON values it takes.
#include <cmath>
#include <limits>

#include "QuendaLauncher/Models/JsonContract.h"
#include "QuendaLauncher/Utils/Base64.h"

namespace QuendaLauncher::Json::Detail {
namespace {

using Kind = Scalar::Kind;

// Supplies the table of operations for each scalar field type: the wording for error messages, a
// function that writes the value and one that stores a parser event. Both functions see the value
// through an untyped pointer, so a table must be paired with a field of exactly its own type. A
// refused event is reported by returning false, which the document reader turns into an error
// naming the member. The accessors build their table on the first call and return the same static
// object from then on. ScalarOps sets just these three members and leaves the others at their
// defaults.
ValueOps ScalarOps(std::string expected, void (*write)(Writer&, const void*),
                   bool (*scalar)(void*, Scalar&)) {
    ValueOps ops;
    ops.expected = std::move(expected);
    ops.write = write;
    ops.scalar = scalar;
    return ops;
}

// An integer event within T's range; a fraction, an exponent or a string is no integer.
template <class T>
bool StoreInteger(void* value, Scalar& event) {
    constexpr auto minimum = std::numeric_limits<T>::min();
    constexpr auto maximum = std::numeric_limits<T>::max();
    if (event.kind == Kind::Integer) {
        // The parser sends negative numbers as Integer events. An unsigned T has minimum 0, so -1
        // is refused here; for 32-bit signed, -2147483648 passes and -2147483649 does not. The
        // upper test is left out when T already reaches the 64-bit maximum.
        if (event.integer < static_cast<std::int64_t>(minimum) ||
            (maximum < std::numeric_limits<std::int64_t>::max() &&
             event.integer > static_cast<std::int64_t>(maximum))) {
            return false;
        }
        *static_cast<T*>(value) = static_cast<T>(event.integer);
        return true;
    }
    if (event.kind == Kind::Unsigned) {
        // Non-negative numbers arrive here. For a 64-bit signed T, 9223372036854775807 is stored
        // and 9223372036854775808 is refused, where a plain cast would have turned it negative.
        if (event.unsignedValue > static_cast<std::uint64_t>(maximum)) {
            return false;
        }
        *static_cast<T*>(value) = static_cast<T>(event.unsignedValue);
        return true;
    }
    // Integers too large for 64 bits also end here, because the parser delivers them as floats.
    return false;
}

template <class T>
void WriteInteger(Writer& writer, const void* value) {
    // The signedness of T picks the writer call at compile time; both widen to 64 bits, which
    // keeps the value.
    if constexpr (std::is_signed_v<T>) {
        writer.Integer(*static_cast<const T*>(value));
    } else {
        writer.Unsigned(*static_cast<const T*>(value));
    }
}

}  // namespace

const ValueOps& BoolOps() {
    static const ValueOps ops = ScalarOps(
        "true or false",
        [](Writer& writer, const void* value) { writer.Bool(*static_cast<const bool*>(value)); },
        [](void* value, Scalar& event) {
            // No conversion takes place: 0, 1 and the string "true" are refused.
            if (event.kind != Kind::Boolean) {
                return false;
            }
            *static_cast<bool*>(value) = event.boolean;
            return true;
        });
    return ops;
}

const ValueOps& Int32Ops() {
    static const ValueOps ops =
        ScalarOps("a 32-bit integer", WriteInteger<std::int32_t>, StoreInteger<std::int32_t>);
    return ops;
}

const ValueOps& Int64Ops() {
    static const ValueOps ops =
        ScalarOps("a 64-bit integer", WriteInteger<std::int64_t>, StoreInteger<std::int64_t>);
    return ops;
}

const ValueOps& UInt32Ops() {
    static const ValueOps ops =
        ScalarOps("an unsigned 32-bit integer", WriteInteger<std::uint32_t>, StoreInteger<std::uint32_t>);
    return ops;
}

const ValueOps& DoubleOps() {
    static const ValueOps ops = ScalarOps(
        "a number",
        [](Writer& writer, const void* value) { writer.Double(*static_cast<const double*>(value)); },
        [](void* value, Scalar& event) {
            auto& target = *static_cast<double*>(value);
            // Whole numbers are welcome, so 5 and 5.0 both read as the same double. Integers
            // beyond 2^53 may be rounded to the nearest double.
            switch (event.kind) {
                case Kind::Integer:
                    target = static_cast<double>(event.integer);
                    return true;
                case Kind::Unsigned:
                    target = static_cast<double>(event.unsignedValue);
                    return true;
                case Kind::Float:
                    target = event.floating;
                    return std::isfinite(target);
                default:
                    return false;
            }
        });
    return ops;
}

const ValueOps& StringOps() {
    static const ValueOps ops = ScalarOps(
        "a string",
        [](Writer& writer, const void* value) { writer.String(*static_cast<const std::string*>(value)); },
        [](void* value, Scalar& event) {
            if (event.kind != Kind::String) {
                return false;
            }
            *static_cast<std::string*>(value) = std::move(*event.text);
            return true;
        });
    return ops;
}

const ValueOps& DateTimeOps() {
    static const ValueOps ops = ScalarOps(
        "an ISO 8601 date-time string",
        [](Writer& writer, const void* value) { writer.Date(*static_cast<const DateTime*>(value)); },
        [](void* value, Scalar& event) {
            // The kind is tested before the text is touched, since events such as null and
            // booleans carry no text.
            const auto parsed =
                event.kind == Kind::String ? DateTime::ParseIso8601(*event.text) : std::optional<DateTime>();
            if (parsed) {
                *static_cast<DateTime*>(value) = *parsed;
            }
            return parsed.has_value();
        });
    return ops;
}

const ValueOps& DateTimeOffsetOps() {
    static const ValueOps ops = ScalarOps(
        "an ISO 8601 date-time string",
        [](Writer& writer, const void* value) {
            writer.Raw("\"" + static_cast<const DateTimeOffset*>(value)->ToIso8601() + "\"");
        },
        [](void* value, Scalar& event) {
            const auto parsed = event.kind == Kind::String ? DateTimeOffset::ParseIso8601(*event.text)
                                                           : std::optional<DateTimeOffset>();
            if (parsed) {
                *static_cast<DateTimeOffset*>(value) = *parsed;
            }
            // The target is assigned only after a successful parse, so a refused string leaves it
            // as it was.
            return parsed.has_value();
        });
    return ops;
}

namespace {

// Decodes into a local first; the target changes only when the whole text is valid Base64.
bool StoreBase64(std::vector<std::uint8_t>& target, const Scalar& event) {
    if (event.kind != Kind::String) {
        return false;
    }
    auto bytes = FromBase64(*event.text);
    if (!bytes) {
        return false;
    }
    target = std::move(*bytes);
    return true;
}

}  // namespace

const ValueOps& BytesOps() {
    static const ValueOps ops = ScalarOps(
        "a Base64 string",
        [](Writer& writer, const void* value) {
            writer.String(ToBase64(*static_cast<const std::vector<std::uint8_t>*>(value)));
        },
        [](void* value, Scalar& event) {
            return StoreBase64(*static_cast<std::vector<std::uint8_t>*>(value), event);
        });
    return ops;
}

const ValueOps& OptionalBytesOps() {
    // Null bytes are written as the empty string, which reads back as no bytes rather than null.
    static const ValueOps ops = ScalarOps(
        "null or a Base64 string",
        [](Writer& writer, const void* value) {
            const auto& bytes = *static_cast<const Bytes*>(value);
            writer.String(bytes ? ToBase64(*bytes) : std::string());
        },
        [](void* value, Scalar& event) {
            auto& bytes = *static_cast<Bytes*>(value);
            // Null must be handled before StoreBase64, which refuses anything but a string.
            if (event.kind == Kind::Null) {
                bytes.reset();
                return true;
            }
            // Decoding goes through a separate vector so that a refused value does not turn absent
            // bytes into an empty array.
            std::vector<std::uint8_t> decoded;
            if (!StoreBase64(decoded, event)) {
                return false;
            }
            bytes = std::move(decoded);
            return true;
        });
    return ops;
}

}  // namespace QuendaLauncher::Json::Detail
