#pragma once
// A keyed vector: entries in insertion order, found by key through an index.
#include <cstddef>
#include <map>
#include <type_traits>
#include <utility>
#include <vector>

#include <kocore/kob_assert.h>
#include <kocore/kob_string.h>

// Entries keep their insertion order (an entry's position is its index); keys are found
// through an index once there are more than a few of them, and by a walk of the entries
// before that (most containers hold a handful of entries, and a walk costs less than the
// index's allocations). Keys are matched by compare(other, false): keys that compare equal
// that way are one key. Pointer values are not owned: nothing here deletes what they point
// to.
//
// For a pointer Value, find() and getAt() give the stored pointer itself; for any other
// Value, find() gives a pointer to the stored value and getAt() a copy.
//
// Invariant: with more than kWalked entries, index_ holds exactly one pair per entry, and
// index_[entries_[i].key] == i; with kWalked or fewer, index_ is empty.
// Not locked: the owner guards it.
template <typename Key, typename Value>
class multi_container {
  static constexpr bool kPointerValues = std::is_pointer_v<Value>;

 public:
  using FindResult = std::conditional_t<kPointerValues, Value, Value*>;
  using ConstFindResult = std::conditional_t<kPointerValues, Value, const Value*>;

  // Appends an absent key at the end; a present key keeps its position and takes the
  // value. Gives the stored value, valid until the next change of the container.
  Value* set(const Key& key, Value value) {
    const size_t at = positionOf(key);
    if (at != kAbsent) {
      Value& stored = entries_[at].value;
      stored = std::move(value);
      return &stored;
    }
    entries_.push_back(Entry{key, std::move(value)});
    try {
      if (entries_.size() == kWalked + 1) {
        buildIndex();
      } else if (entries_.size() > kWalked + 1) {
        index_.emplace(key, entries_.size() - 1);
      }
    } catch (...) {
      if (entries_.size() == kWalked + 1) index_.clear();  // a build cut short
      entries_.pop_back();
      throw;
    }
    return &entries_.back().value;
  }

  FindResult find(const Key& key) {
    const size_t at = positionOf(key);
    if (at == kAbsent) return nullptr;
    if constexpr (kPointerValues) {
      return entries_[at].value;
    } else {
      return &entries_[at].value;
    }
  }

  ConstFindResult find(const Key& key) const {
    const size_t at = positionOf(key);
    if (at == kAbsent) return nullptr;
    if constexpr (kPointerValues) {
      return entries_[at].value;
    } else {
      return &entries_[at].value;
    }
  }

  // The value at a position, and its key into *keyOut when given. Past the end this is an
  // internal inconsistency: the assertion is raised and a null pointer or a default value
  // (a null text for KobString) is given; *keyOut is left alone.
  Value getAt(size_t position, Key* keyOut = nullptr) const {
    if (position >= entries_.size()) {
      kobAssertFailure(nullptr, "multi_container", kAssertLine);
      return Value{};
    }
    const Entry& entry = entries_[position];
    if (keyOut) *keyOut = entry.key;
    return entry.value;
  }

  // The stored value at a position (its key as with getAt); null past the end, which here
  // is an ordinary answer and raises nothing.
  Value* valueAt(size_t position, Key* keyOut = nullptr) {
    if (position >= entries_.size()) return nullptr;
    Entry& entry = entries_[position];
    if (keyOut) *keyOut = entry.key;
    return &entry.value;
  }

  const Value* valueAt(size_t position, Key* keyOut = nullptr) const {
    if (position >= entries_.size()) return nullptr;
    const Entry& entry = entries_[position];
    if (keyOut) *keyOut = entry.key;
    return &entry.value;
  }

  // Nothing when the key is absent.
  void erase(const Key& key) {
    const size_t at = positionOf(key);
    if (at != kAbsent) eraseAt(at);
  }

  // Removes the entry at a position and moves every later one down by one, in one walk of
  // the index (linear). Nothing at or past the end. Gives the count before the call.
  size_t eraseAt(size_t position) {
    const size_t before = entries_.size();
    if (position >= before) return before;
    if (!index_.empty()) index_.erase(entries_[position].key);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
    if (entries_.size() <= kWalked) {
      index_.clear();
    } else {
      for (auto& [key, stored] : index_) {
        if (stored > position) --stored;
      }
    }
    return before;
  }

  // Removes every entry for which shouldErase(key, value) is true, in one sweep: the kept
  // entries keep their order and the index follows their new positions. Gives the number
  // removed. shouldErase is called once per entry, in position order.
  template <typename Predicate>
  size_t eraseIf(Predicate&& shouldErase) {
    const size_t before = entries_.size();
    const bool indexed = !index_.empty();
    size_t kept = 0;
    for (size_t i = 0; i < before; ++i) {
      Entry& entry = entries_[i];
      if (shouldErase(static_cast<const Key&>(entry.key), entry.value)) {
        if (indexed) index_.erase(entry.key);
        continue;
      }
      if (kept != i) {
        entries_[kept] = std::move(entry);
        if (indexed) index_.find(entries_[kept].key)->second = kept;
      }
      ++kept;
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
    if (entries_.size() <= kWalked) index_.clear();
    return before - kept;
  }

  void clear() noexcept {
    index_.clear();
    entries_.clear();
  }

  size_t count() const noexcept { return entries_.size(); }

  // The stored value of a key, appending {key, initial} first when the key is absent.
  Value& getOrAddRow(const Key& key, Value initial = Value{}) {
    const size_t at = positionOf(key);
    if (at != kAbsent) return entries_[at].value;
    return *set(key, std::move(initial));
  }

 private:
  // The line the assertion names: callers and tests match it.
  static constexpr int kAssertLine = 325;
  // Up to this many entries, keys are found by walking them.
  static constexpr size_t kWalked = 16;
  static constexpr size_t kAbsent = static_cast<size_t>(-1);

  struct Entry {
    Key key;
    Value value;
  };

  struct KeyLess {
    bool operator()(const Key& a, const Key& b) const noexcept { return a.compare(b, false) < 0; }
  };

  // Case folding keeps lengths, and most keys differ in length: the walk compares few texts.
  static bool sameKey(const Key& a, const Key& b) noexcept {
    if constexpr (requires { a.length(); }) {
      if (a.length() != b.length()) return false;
    }
    return a.compare(b, false) == 0;
  }

  size_t positionOf(const Key& key) const {
    if (index_.empty()) {
      for (size_t i = 0; i < entries_.size(); ++i) {
        if (sameKey(entries_[i].key, key)) return i;
      }
      return kAbsent;
    }
    auto it = index_.find(key);
    return it == index_.end() ? kAbsent : it->second;
  }

  // Throws when memory runs out, leaving the index empty.
  void buildIndex() {
    try {
      for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].key, i);
    } catch (...) {
      index_.clear();
      throw;
    }
  }

  std::vector<Entry> entries_;
  std::map<Key, size_t, KeyLess> index_;
};
