// Reading a document into a record through its contract: one pass of the library's event
// parser, with the nesting limit, the number forms and the field checks enforced on the way.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/JsonContract.h"
#include "QuendaLauncher/Models/ObjectPaths.h"
#include "QuendaLauncher/Utils/SafePath.h"

namespace QuendaLauncher::Json {

// Turns JSON text into a record in a single streaming pass. ReadDocument checks the size and lets
// the library's parser drive DocumentReader, which keeps a stack of frames for the containers now
// open. A value or container asks Next for its slot, meaning the target address with the type
// operations, check and bounds that go with it; scalars then pass the length limit and the content
// check before they are stored. Values are stored as they arrive, so a target may be partly filled
// when a later error is thrown as InvalidDataError.
RecordContract::RecordContract(std::string_view name, std::vector<Field> fields)
    : name(name), fields(std::move(fields)) {}

// A linear search with exact, case-sensitive comparison; the first match wins. The pointer leads
// into the contract's own vector, so it holds just as long as that vector is left unchanged.
const Field* RecordContract::Find(std::string_view wireName) const {
    for (const Field& field : fields) {
        if (field.name == wireName) {
            return &field;
        }
    }
    return nullptr;
}

namespace {

// The length is part of the test: a piece cut short by the end of the text fails even when its
// characters are all hexadecimal.
bool IsHexDigits(std::string_view value, std::size_t count) {
    return value.size() == count && std::all_of(value.begin(), value.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The hyphenated 8-4-4-4-12 form of a GUID, hexadecimal digits of either case.
bool IsHyphenatedGuid(std::string_view value) {
    constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
    std::size_t at = 0;
    for (std::size_t i = 0; i < std::size(kGroups); ++i) {
        if (i != 0) {
            if (at >= value.size() || value[at] != '-') {
                return false;
            }
            ++at;
        }
        // The position never passes the end here, since the group before matched in full and the
        // hyphen was seen, so substr cannot throw. It may return a shorter piece, which
        // IsHexDigits refuses.
        if (!IsHexDigits(value.substr(at, kGroups[i]), kGroups[i])) {
            return false;
        }
        at += kGroups[i];
    }
    // Refuses trailing characters: 32 digits and 4 hyphens make exactly 36.
    return at == value.size();
}

void Require(bool condition, std::string_view what, std::string_view value) {
    if (!condition) {
        throw InvalidDataError("'" + BoundForMessage(value, 80) + "' is not " + std::string(what));
    }
}

}  // namespace

// Passes silently or throws. The results of the path, hash and file name helpers are dropped, so
// the text is judged but never rewritten: the record keeps what the document said, not the
// normalized form.
void ApplyCheck(Check check, std::string_view value) {
    // Ids have one exact form: only the empty default means "none", white space is malformed.
    switch (check) {
        case Check::PeerId:
            Require(value.empty() || IsHyphenatedGuid(value), "a peer id", value);
            return;
        case Check::DhtNodeId:
            Require(value.empty() || IsHexDigits(value, 40), "a node id of 40 hexadecimal digits", value);
            return;
        case Check::DhtToken:
            Require(value.empty() || IsHexDigits(value, 16), "a token of 16 hexadecimal digits", value);
            return;
        default:
            break;
    }
    // For paths, hashes and file names, blank text counts as not given and passes. The ids above
    // have returned by now, so this leniency does not reach them.
    if (check == Check::None || IsBlank(value)) {
        return;
    }
    switch (check) {
        case Check::RelativePath:
            NormalizeRelativePath(value);
            break;
        case Check::ObjectPath:
            CleanObjectPath(value);
            break;
        case Check::ContentHash:
            ContentHashKey(value);
            break;
        case Check::FileNameComponent:
            CheckFileNameComponent(value);
            break;
        // The id checks returned in the first switch; they are listed here to keep the cases
        // complete.
        case Check::PeerId:
        case Check::DhtNodeId:
        case Check::DhtToken:
        case Check::None:
            break;
    }
}

namespace {

using JsonLibrary = nlohmann::json;

// Joins a failure with the cause it carries, one level deep, as "outer: inner". An exception_ptr
// cannot be read directly, so the cause is rethrown and caught to get at its text.
std::string InnerMessage(const std::exception& failure) {
    std::string message = failure.what();
    if (const auto* launcherError = dynamic_cast<const LauncherError*>(&failure);
        launcherError && launcherError->Inner()) {
        try {
            std::rethrow_exception(launcherError->Inner());
        } catch (const std::exception& inner) {
            message += ": ";
            message += inner.what();
        }
    }
    return message;
}

// The text pointer is read for floats and strings alone, the two kinds whose events set it. A
// float is shown as the document spelled it, not as the converted double.
std::string Describe(const Scalar& event) {
    switch (event.kind) {
        case Scalar::Kind::Null:
            return "null";
        case Scalar::Kind::Boolean:
            return event.boolean ? "true" : "false";
        case Scalar::Kind::Integer:
            return std::to_string(event.integer);
        case Scalar::Kind::Unsigned:
            return std::to_string(event.unsignedValue);
        case Scalar::Kind::Float:
            return BoundForMessage(*event.text, 40);
        case Scalar::Kind::String:
            return "the string \"" + BoundForMessage(*event.text, 60) + "\"";
    }
    return {};
}

// The event handler of the library's parser. Frames stand for the open containers; the value
// that comes next goes to the slot the innermost frame names.
class DocumentReader {
public:
    // The root operations and the document name are held by reference and view, so both must
    // outlive the reader. The item limit takes effect when the root itself is a list or a map; a
    // record at the root does not count its members.
    DocumentReader(const ValueOps& root, void* target, std::string_view documentName, std::size_t maxItems)
        : root_(root), target_(target), documentName_(documentName), rootBounds_(Bounds::List(maxItems)) {
        frames_.reserve(16);
    }

    bool null() {
        Scalar event;
        return Value(event);
    }
    bool boolean(bool value) {
        Scalar event{.kind = Scalar::Kind::Boolean, .boolean = value};
        return Value(event);
    }
    bool number_integer(JsonLibrary::number_integer_t value) {
        Scalar event{.kind = Scalar::Kind::Integer, .integer = value};
        return Value(event);
    }
    bool number_unsigned(JsonLibrary::number_unsigned_t value) {
        Scalar event{.kind = Scalar::Kind::Unsigned, .unsignedValue = value};
        return Value(event);
    }
    // The parser lends the number's source text as const while an event points to a changeable
    // string, hence the copy. It lives until Value returns, which is as long as the event is used.
    bool number_float(JsonLibrary::number_float_t value, const JsonLibrary::string_t& text) {
        std::string copy = text;
        Scalar event{.kind = Scalar::Kind::Float, .floating = value, .text = &copy};
        return Value(event);
    }
    // The parser's own string is passed on as changeable, so a string field can take it over by
    // move instead of copying it.
    bool string(JsonLibrary::string_t& value) {
        Scalar event{.kind = Scalar::Kind::String, .text = &value};
        return Value(event);
    }
    bool binary(JsonLibrary::binary_t&) { Fail("binary values are not JSON"); }

    // Each path that returns leaves exactly one more open container on record, as a new frame or
    // as one more in a Skip frame's count, because end_object will take exactly one away. Map is
    // tried before record; a type that offers neither goes to SkipOrMismatch.
    bool start_object(std::size_t) {
        const auto slot = Open();
        if (slot) {
            if (slot->ops->beginMap) {
                OpenContainer(Frame::Kind::Map, *slot, slot->ops->beginMap(slot->target)).map =
                    slot->ops->map;
                return true;
            }
            if (!slot->ops->beginObject) {
                SkipOrMismatch(*slot, "an object");
                return true;
            }
            frames_.push_back(Frame{.kind = Frame::Kind::Record,
                                    .record = slot->ops->record,
                                    .target = slot->ops->beginObject(slot->target)});
        }
        return true;
    }

    // The parser reports keys inside an open object, so a frame is there to look at. Under a Skip
    // frame the name is ignored. A name that comes twice in a record finds the same field again,
    // and the later value goes to the same target.
    bool key(JsonLibrary::string_t& name) {
        Frame& frame = frames_.back();
        if (frame.kind == Frame::Kind::Record) {
            frame.pending = frame.record->Find(name);
            if (!frame.pending) {
                // Kept for messages. One string serves all frames, because whatever opens under an
                // unknown name is a Skip frame and no deeper record can follow it.
                unknownName_ = name;
            }
        } else if (frame.kind == Frame::Kind::Map) {
            // Counting comes first so that a map over its limit fails before it gets another
            // member.
            Count(frame, "members");
            // This copy must come before the next statement, which moves the name into the map.
            frame.memberName = name;
            frame.member = frame.map->member(frame.target, std::move(name));
        }
        return true;
    }

    bool end_object() { return Leave(); }

    bool start_array(std::size_t) {
        const auto slot = Open();
        if (slot) {
            if (!slot->ops->beginArray) {
                SkipOrMismatch(*slot, "an array");
                return true;
            }
            OpenContainer(Frame::Kind::List, *slot, slot->ops->beginArray(slot->target)).list =
                slot->ops->list;
        }
        return true;
    }

    bool end_array() { return Leave(); }

    // Throws rather than returning false, so the caller learns the reason and the member the
    // reader had reached.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure) {
        // The library prefixes its messages with "[json.exception.parse_error.101] ".
        std::string_view message = failure.what();
        if (message.starts_with('[')) {
            if (const auto end = message.find("] "); end != std::string_view::npos) {
                message.remove_prefix(end + 2);
            }
        }
        Fail("invalid JSON" + Where() + ": " + BoundForMessage(message, 300));
    }

private:
    struct Frame {
        enum class Kind : std::uint8_t { Record, List, Map, Skip };
        Kind kind = Kind::Record;
        Check check = Check::None;               // List, Map: the check of each element
        Bounds bounds;                           // List, Map: the item limit, and each element's length
        const RecordContract* record = nullptr;  // Record
        const ListOps* list = nullptr;           // List
        const MapOps* map = nullptr;             // Map
        void* target = nullptr;
        const Field* pending = nullptr;  // Record: the field of the next value; null for an unknown name
        std::size_t count = 0;           // List: elements so far; Map: members so far; Skip: open containers
        void* member = nullptr;          // Map: the value of the member named last
        std::string memberName;          // Map: that member's name
    };

    // With skip set, ops and target stay null and must not be used.
    struct Slot {
        const ValueOps* ops = nullptr;
        void* target = nullptr;
        Check check = Check::None;
        bool skip = false;
        Bounds bounds;
        bool nullIsDefault = false;  // a null leaves the target's default (an item of some lists)
    };

    // Has side effects, so it must be called exactly once for a value: it marks the root as taken,
    // and in a list it counts the item and appends the element that the returned slot points to.
    Slot Next() {
        if (frames_.empty()) {
            if (rootTaken_) {
                Fail("more than one value");
            }
            rootTaken_ = true;
            return Slot{&root_, target_, Check::None, false, rootBounds_};
        }
        Frame& frame = frames_.back();
        switch (frame.kind) {
            case Frame::Kind::Record:
                if (!frame.pending) {
                    return Slot{.skip = true};
                }
                return Slot{frame.pending->ops, frame.pending->access(frame.target), frame.pending->check,
                            false, frame.pending->bounds};
            case Frame::Kind::List:
                // Runs before append, so the list never grows past its limit.
                Count(frame, "items");
                // Elements keep the string length limit; the item limit is the list's own.
                return Slot{frame.list->element,
                            frame.list->append(frame.target),
                            frame.check,
                            false,
                            Bounds::Text(frame.bounds.maxLength),
                            frame.list->nullItemIsDefault};
            // No counting here: key has already counted the member and fetched the address of its
            // value.
            case Frame::Kind::Map:
                return Slot{frame.map->element, frame.member, frame.check, false,
                            Bounds::Text(frame.bounds.maxLength)};
            case Frame::Kind::Skip:
                break;
        }
        return Slot{.skip = true};
    }

    // The frame of a list or map, whose elements take the check and bounds of its slot.
    Frame& OpenContainer(Frame::Kind kind, const Slot& slot, void* target) {
        Frame& frame = frames_.emplace_back();
        frame.kind = kind;
        frame.check = slot.check;
        frame.bounds = slot.bounds;
        frame.target = target;
        return frame;
    }

    // One more item of a list or member of a map, within the frame's limit.
    void Count(Frame& frame, std::string_view what) {
        if (frame.bounds.maxItems != 0 && frame.count >= frame.bounds.maxItems) {
            frame.count = 0;  // names the container itself rather than its last item
            const std::string member = Member();
            Fail((member.empty() ? std::string("the document") : member) + " has more than " +
                 std::to_string(frame.bounds.maxItems) + " " + std::string(what));
        }
        ++frame.count;
    }

    // The order matters: length first, then the content check, then storing. The store comes last
    // because a string operation moves the text out of the event, leaving nothing dependable to
    // check.
    bool Value(Scalar& event) {
        const Slot slot = Next();
        if (slot.skip || (event.kind == Scalar::Kind::Null && slot.nullIsDefault)) {
            return true;
        }
        if (slot.bounds.maxLength != 0 && event.kind == Scalar::Kind::String &&
            event.text->size() > slot.bounds.maxLength) {
            Fail(Member() + " is longer than " + std::to_string(slot.bounds.maxLength) + " bytes");
        }
        // Values of another kind skip the check and are left to the scalar operation to take or
        // refuse.
        if (slot.check != Check::None && event.kind == Scalar::Kind::String) {
            try {
                ApplyCheck(slot.check, *event.text);
            } catch (const InvalidDataError& failure) {
                // Caught and thrown again to put the member's path in front of the reason.
                Fail(Member() + ": " + InnerMessage(failure));
            }
        }
        // After a refusal Describe still reads the event, so a scalar operation must leave the
        // text in place when it returns false.
        if (!slot.ops->scalar(slot.target, event)) {
            Mismatch(slot, Describe(event));
        }
        return true;
    }

    // The slot an object or array opens into; nothing when it lies under an unknown name.
    std::optional<Slot> Open() {
        Enter();
        const Slot slot = Next();
        if (slot.skip) {
            Skip();
            return std::nullopt;
        }
        return slot;
    }

    void Enter() {
        // Exactly MaxDepth levels are allowed; the container that would open the next one fails.
        if (++depth_ > MaxDepth) {
            Fail("nesting deeper than " + std::to_string(MaxDepth) + " levels" + Where());
        }
    }

    bool Leave() {
        --depth_;
        Frame& frame = frames_.back();
        // A Skip frame stands for several open containers and goes when the last one closes. For
        // an unknown member holding [[1],2] the count runs 1, 2, 1, 0. For other kinds the count
        // is left alone, since there it means items, and the frame goes at once.
        if (frame.kind != Frame::Kind::Skip || --frame.count == 0) {
            frames_.pop_back();
        }
        return true;
    }

    // An object or array that the slot's type does not take: read as absent where the type allows
    // it, else the document fails.
    void SkipOrMismatch(const Slot& slot, const std::string& found) {
        // Mismatch does not return, so the call below is reached just when the type has a function
        // for the absent case.
        if (!slot.ops->absentForContainer) {
            Mismatch(slot, found);
        }
        slot.ops->absentForContainer(slot.target);
        Skip();
    }

    // An object or array under an unknown name: counted, not kept.
    void Skip() {
        // Nested skipped containers share one frame, so a deep unknown branch adds to a number and
        // not to the stack.
        if (!frames_.empty() && frames_.back().kind == Frame::Kind::Skip) {
            ++frames_.back().count;
            return;
        }
        Frame frame;
        frame.kind = Frame::Kind::Skip;
        frame.count = 1;
        frames_.push_back(frame);
    }

    // The member the reader stands at: "member 'files[3].size' of FileEntry"; empty at the root.
    std::string Member() const {
        std::string path;
        const RecordContract* owner = nullptr;
        for (const Frame& frame : frames_) {
            if (frame.kind == Frame::Kind::Record) {
                owner = frame.record;
                if (!path.empty()) {
                    path += '.';
                }
                path += frame.pending ? std::string(frame.pending->name) : BoundForMessage(unknownName_, 60);
            } else if (frame.kind == Frame::Kind::List && frame.count > 0) {
                // Count has already included the item being read, so the fourth item has count 4
                // and shows as [3]. A list that has not begun an item adds nothing.
                path += '[' + std::to_string(frame.count - 1) + ']';
            } else if (frame.kind == Frame::Kind::Map && frame.count > 0) {
                if (!path.empty()) {
                    path += '.';
                }
                path += BoundForMessage(frame.memberName, 60);
            }
        }
        if (path.empty()) {
            return {};
        }
        return "member '" + path + "' of " + std::string(owner ? owner->name : documentName_);
    }

    std::string Where() const {
        const std::string member = Member();
        return member.empty() ? member : " at " + member;
    }

    [[noreturn]] void Mismatch(const Slot& slot, const std::string& found) {
        const std::string member = Member();
        Fail((member.empty() ? std::string("the document") : member) + " expects " + slot.ops->expected +
             ", found " + found);
    }

    [[noreturn]] void Fail(const std::string& what) const {
        throw InvalidDataError("Cannot read " + std::string(documentName_) + ": " + what);
    }

    const ValueOps& root_;
    void* target_;
    std::string_view documentName_;
    Bounds rootBounds_;
    std::vector<Frame> frames_;
    std::string unknownName_;
    std::size_t depth_ = 0;
    bool rootTaken_ = false;
};

}  // namespace

// The size is tested before any parsing. On an exception the target may hold the values read so
// far, so callers should not use it as a finished record.
void ReadDocument(std::string_view text, const ValueOps& ops, void* target, std::string_view documentName,
                  std::size_t maxBytes, std::size_t maxItems) {
    if (text.size() > maxBytes) {
        throw InvalidDataError("Cannot read " + std::string(documentName) + ": the document has " +
                               std::to_string(text.size()) + " bytes, more than the limit of " +
                               std::to_string(maxBytes));
    }
    DocumentReader reader(ops, target, documentName, maxItems);
    // Strict mode makes text after the document an error. The handlers either return true or
    // throw, so the branch below covers a false that comes from the library itself.
    if (!JsonLibrary::sax_parse(text.begin(), text.end(), &reader, JsonLibrary::input_format_t::json,
                                /*strict=*/true, /*ignore_comments=*/false)) {
        throw InvalidDataError("Cannot read " + std::string(documentName) + ": invalid JSON");
    }
}

}  // namespace QuendaLauncher::Json
