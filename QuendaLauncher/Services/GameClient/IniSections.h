#pragma once
// The sections and keys of an INI file: names compare ignoring letter case and keep the order
// in which they were first added (and the spelling they were first added with).

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace QuendaLauncher {

template <class Value>
class CaseInsensitiveOrderedMap {
public:
    using Entry = std::pair<std::string, Value>;

    // The value of a name, added with a default value when missing.
    Value& operator[](std::string_view name);
    const Value* Find(std::string_view name) const;
    Value* Find(std::string_view name);
    bool Contains(std::string_view name) const { return Find(name) != nullptr; }
    // Sets a value; a name already present keeps its place and spelling.
    void Set(std::string_view name, Value value) { (*this)[name] = std::move(value); }

    const std::vector<Entry>& Entries() const { return entries_; }
    std::size_t Size() const { return entries_.size(); }
    bool Empty() const { return entries_.empty(); }

    friend bool operator==(const CaseInsensitiveOrderedMap& a, const CaseInsensitiveOrderedMap& b) {
        return a.entries_ == b.entries_;
    }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;  // upper-cased name → entry
};

// Key → value of one section.
using IniKeys = CaseInsensitiveOrderedMap<std::string>;
// Section → keys: a parsed file, or the set of values to merge into one.
using IniSections = CaseInsensitiveOrderedMap<IniKeys>;

// The comparison key of a section or key name.
std::string IniNameKey(std::string_view name);

template <class Value>
Value& CaseInsensitiveOrderedMap<Value>::operator[](std::string_view name) {
    auto [at, added] = index_.try_emplace(IniNameKey(name), entries_.size());
    if (added) {
        entries_.emplace_back(std::string(name), Value{});
    }
    return entries_[at->second].second;
}

template <class Value>
const Value* CaseInsensitiveOrderedMap<Value>::Find(std::string_view name) const {
    const auto at = index_.find(IniNameKey(name));
    return at == index_.end() ? nullptr : &entries_[at->second].second;
}

template <class Value>
Value* CaseInsensitiveOrderedMap<Value>::Find(std::string_view name) {
    const auto at = index_.find(IniNameKey(name));
    return at == index_.end() ? nullptr : &entries_[at->second].second;
}

}  // namespace QuendaLauncher
