// The scalar field types of the records: how each is written and which JSON values it takes.
#include <cmath>
#include <limits>

#include "QuendaLauncher/Models/JsonContract.h"

namespace QuendaLauncher::Json::Detail {
namespace {

using Kind = Scalar::Kind;

// An integer event within [minimum, maximum]; a fraction, an exponent or a string is no integer.
template <class T>
bool StoreInteger(void* value, const Scalar& event) {
    constexpr auto minimum = std::numeric_limits<T>::min();
    constexpr auto maximum = std::numeric_limits<T>::max();
    if (event.kind == Kind::Integer) {
        if (event.integer < static_cast<std::int64_t>(minimum) ||
            (maximum < std::numeric_limits<std::int64_t>::max() &&
             event.integer > static_cast<std::int64_t>(maximum))) {
            return false;
        }
        *static_cast<T*>(value) = static_cast<T>(event.integer);
        return true;
    }
    if (event.kind == Kind::Unsigned) {
        if (event.unsignedValue > static_cast<std::uint64_t>(maximum)) {
            return false;
        }
        *static_cast<T*>(value) = static_cast<T>(event.unsignedValue);
        return true;
    }
    return false;
}

template <class T>
ValueOps IntegerOps(std::string expected) {
    ValueOps ops;
    ops.expected = std::move(expected);
    ops.write = [](Writer& writer, const void* value) {
        if constexpr (std::is_signed_v<T>) {
            writer.Integer(*static_cast<const T*>(value));
        } else {
            writer.Unsigned(*static_cast<const T*>(value));
        }
    };
    ops.scalar = [](void* value, Scalar& event) { return StoreInteger<T>(value, event); };
    return ops;
}

}  // namespace

const ValueOps& BoolOps() {
    static const ValueOps ops = [] {
        ValueOps made;
        made.expected = "true or false";
        made.write = [](Writer& writer, const void* value) { writer.Bool(*static_cast<const bool*>(value)); };
        made.scalar = [](void* value, Scalar& event) {
            if (event.kind != Kind::Boolean) {
                return false;
            }
            *static_cast<bool*>(value) = event.boolean;
            return true;
        };
        return made;
    }();
    return ops;
}

const ValueOps& Int32Ops() {
    static const ValueOps ops = IntegerOps<std::int32_t>("a 32-bit integer");
    return ops;
}

const ValueOps& Int64Ops() {
    static const ValueOps ops = IntegerOps<std::int64_t>("a 64-bit integer");
    return ops;
}

const ValueOps& UInt32Ops() {
    static const ValueOps ops = IntegerOps<std::uint32_t>("an unsigned 32-bit integer");
    return ops;
}

const ValueOps& DoubleOps() {
    static const ValueOps ops = [] {
        ValueOps made;
        made.expected = "a number";
        made.write = [](Writer& writer, const void* value) {
            writer.Double(*static_cast<const double*>(value));
        };
        made.scalar = [](void* value, Scalar& event) {
            auto& target = *static_cast<double*>(value);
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
        };
        return made;
    }();
    return ops;
}

const ValueOps& StringOps() {
    static const ValueOps ops = [] {
        ValueOps made;
        made.expected = "a string";
        made.write = [](Writer& writer, const void* value) {
            writer.String(*static_cast<const std::string*>(value));
        };
        made.scalar = [](void* value, Scalar& event) {
            if (event.kind != Kind::String) {
                return false;
            }
            *static_cast<std::string*>(value) = std::move(*event.text);
            return true;
        };
        return made;
    }();
    return ops;
}

const ValueOps& DateTimeOps() {
    static const ValueOps ops = [] {
        ValueOps made;
        made.expected = "an ISO 8601 date-time string";
        made.write = [](Writer& writer, const void* value) {
            writer.Date(*static_cast<const DateTime*>(value));
        };
        made.scalar = [](void* value, Scalar& event) {
            if (event.kind != Kind::String) {
                return false;
            }
            const auto parsed = DateTime::ParseIso8601(*event.text);
            if (!parsed) {
                return false;
            }
            *static_cast<DateTime*>(value) = *parsed;
            return true;
        };
        return made;
    }();
    return ops;
}

}  // namespace QuendaLauncher::Json::Detail
