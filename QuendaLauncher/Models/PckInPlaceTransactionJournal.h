#pragma once
// The journal of an append into a container's live files: what must be written back to undo the
// append (the first bytes and the lengths of the files, and for a split archive the metadata
// region set aside). A plain record; the patch service's journals write and read its file.

#include <cstdint>
#include <optional>
#include <string>

#include "QuendaLauncher/Models/JsonContract.h"

namespace QuendaLauncher {

namespace Json {

// A field that takes a value only in the form of T: a value of another form (an object or array
// too) reads as absent, as it always has in this journal, instead of failing the document.
template <class T>
struct Lenient {
    std::optional<T> value;

    friend bool operator==(const Lenient&, const Lenient&) = default;
};

template <class T>
struct Traits<Lenient<T>> {
    static const ValueOps& Ops() {
        static const ValueOps ops = [] {
            ValueOps made;
            made.expected = "anything (" + Traits<T>::Ops().expected + " is taken)";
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
            made.absentForContainer = [](void* value) { static_cast<Lenient<T>*>(value)->value.reset(); };
            return made;
        }();
        return ops;
    }
};

}  // namespace Json

struct PckInPlaceTransactionJournal {
    Json::String livePckPath;
    Json::Lenient<std::int64_t> originalLength;
    Json::Lenient<std::string> safeHeaderBase64;  // the first bytes of the .pck
    Json::Lenient<bool> hasPkx;
    Json::String pkxPath;
    Json::Lenient<std::int64_t> pkxOriginalLength;
    Json::Lenient<std::uint32_t> metadataOffset;
    Json::String metadataBackupPath;

    friend bool operator==(const PckInPlaceTransactionJournal&,
                           const PckInPlaceTransactionJournal&) = default;
};
TARNESK_JSON_RECORD(PckInPlaceTransactionJournal);

}  // namespace QuendaLauncher
