/*
 * Keeps named value lists in memory as an ordered vector of individually owned property objects,
 * searched from front to back by name. Operations that take in another property or set first read
 * it through its interface into local copies, then swap or move those into place, so an exception
 * on the way leaves the old contents standing. Exceptions caught here become null or false
 * results. Property pointers handed out stay owned by the set and dangle once their property is
 * removed or the set's contents are replaced.
 */
#include <flowcommon/property_set.h>

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace {

// Lets the getters answer null when copying the text throws, so no exception crosses the
// interface.
KobString copyOrNull(const KobString& text) noexcept {
  try {
    return text;
  } catch (...) {
    return KobString();
  }
}

// Copies of every value of a property of any implementation. Callers turn whatever a
// foreign implementation throws into their failure result.
std::vector<KobString> copyValues(Property* from) {
  std::vector<KobString> values;
  const int count = from->getValueCount();
  // A negative count would turn into a huge size_t in the cast, so only a positive one reserves.
  if (count > 0) values.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) values.push_back(from->getValue(i));
  return values;
}

class PropertyImpl final : public Property {
 public:
  explicit PropertyImpl(KobString name) : name_(std::move(name)) {}
  PropertyImpl(KobString name, std::vector<KobString> values) : name_(std::move(name)), values_(std::move(values)) {}
  ~PropertyImpl() = default;

  const KobString& name() const noexcept { return name_; }
  // Swapping allocates nothing, which attach relies on in its final phase; the caller is left
  // holding the old values.
  void takeValues(std::vector<KobString>& values) noexcept { values_.swap(values); }

  KobString getName() override { return copyOrNull(name_); }

  int getValueCount() override { return static_cast<int>(values_.size()); }

  KobString getValue(int index) override {
    if (index < 0 || static_cast<size_t>(index) >= values_.size()) return KobString();
    return copyOrNull(values_[index]);
  }

  bool setValue(const KobString& text, int index) override {
    if (index < 0) return false;
    try {
      // Copied before the list grows, so a failed copy leaves the length as it was.
      KobString copy = text;
      // With two values and index 4 the list grows to five, and slots 2 and 3 stay null.
      if (values_.size() <= static_cast<size_t>(index)) values_.resize(static_cast<size_t>(index) + 1);
      values_[index] = std::move(copy);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  void clear() override { values_.clear(); }

  bool copyFrom(Property* other) override {
    if (!other) return false;
    if (other == this) return true;
    try {
      std::vector<KobString> values = copyValues(other);
      values_.swap(values);
      return true;
    } catch (...) {
      return false;
    }
  }

  bool setValueCount(int index) override {
    if (index < 0 || static_cast<size_t>(index) >= values_.size()) return false;
    // Removing index 1 from a, b, c leaves a, c, so a loop that removes upwards must not advance
    // after a removal.
    values_.erase(values_.begin() + index);
    return true;
  }

 private:
  // Constant after construction.
  const KobString name_;
  // Values in order; null entries are values that were skipped or set null.
  std::vector<KobString> values_;
};

using PropertyList = std::vector<std::unique_ptr<PropertyImpl>>;

// Each property sits behind its own pointer, so growth of the vector does not move it and pointers
// from add, getAt or find survive later additions.
class PropertySetImpl final : public PropertySet {
 public:
  Property* add(const KobString& name) override {
    try {
      properties_.push_back(std::make_unique<PropertyImpl>(name));
      return properties_.back().get();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  int getCount() override { return static_cast<int>(properties_.size()); }

  Property* getAt(int index) override {
    if (index < 0 || static_cast<size_t>(index) >= properties_.size()) return nullptr;
    return properties_[index].get();
  }

  Property* find(const KobString& name) override {
    const int i = indexOf(name);
    return i < 0 ? nullptr : properties_[i].get();
  }

  bool remove(const KobString& name) override {
    const size_t before = properties_.size();
    // The remaining properties keep their relative order.
    std::erase_if(properties_, [&](const std::unique_ptr<PropertyImpl>& p) { return p->name() == name; });
    return properties_.size() != before;
  }

  bool removeAt(int index) override {
    if (index < 0 || static_cast<size_t>(index) >= properties_.size()) return false;
    properties_.erase(properties_.begin() + index);
    return true;
  }

  bool copyFrom(PropertySet* other) override {
    if (!other) return false;
    if (other == this) return true;
    try {
      PropertyList copies;
      const int count = other->getCount();
      if (count > 0) copies.reserve(static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) {
        Property* from = other->getAt(i);
        if (!from) continue;
        copies.push_back(std::make_unique<PropertyImpl>(from->getName(), copyValues(from)));
      }
      // The previous properties end up in the local list and are freed on return, along with the
      // validity of pointers to them.
      properties_.swap(copies);
      return true;
    } catch (...) {
      return false;
    }
  }

  // Works in two phases: stage replacements and additions, then commit. If this set holds A, B and
  // other holds B=1, C=2, B=3, C=4, one replacement for index 1 ends with 3 and one staged C ends
  // with 4, giving A, B=3, C=4.
  bool attach(PropertySet* other) override {
    if (!other) return false;
    if (other == this) return true;
    try {
      // Everything is copied before anything changes, so running out of memory part-way
      // leaves the set as it was.
      struct Replacement {
        // Position in properties_, which stays valid because that list is untouched until staging
        // is over.
        size_t index;
        std::vector<KobString> values;
      };
      std::vector<Replacement> replacements;
      PropertyList appended;
      const int count = other->getCount();
      for (int i = 0; i < count; ++i) {
        Property* from = other->getAt(i);
        if (!from) continue;
        const KobString name = from->getName();
        std::vector<KobString> values = copyValues(from);
        // A name repeated in other merges into the same target: the later one wins.
        const int existing = indexOf(name);
        if (existing >= 0) {
          Replacement* same = nullptr;
          for (Replacement& r : replacements) {
            if (r.index == static_cast<size_t>(existing)) same = &r;
          }
          if (same) {
            same->values = std::move(values);
          } else {
            replacements.push_back({static_cast<size_t>(existing), std::move(values)});
          }
          continue;
        }
        // The name may already be staged from an earlier entry of other; without this search it
        // would be appended twice.
        PropertyImpl* staged = nullptr;
        for (const auto& p : appended) {
          if (p->name() == name) staged = p.get();
        }
        if (staged) {
          staged->takeValues(values);
        } else {
          appended.push_back(std::make_unique<PropertyImpl>(name, std::move(values)));
        }
      }
      // The last step that can throw; with the room reserved, the push_backs below cannot
      // reallocate.
      properties_.reserve(properties_.size() + appended.size());
      // Nothing below allocates.
      for (Replacement& r : replacements) properties_[r.index]->takeValues(r.values);
      for (auto& p : appended) properties_.push_back(std::move(p));
      return true;
    } catch (...) {
      return false;
    }
  }

  void query() override { properties_.clear(); }

  // The private destructor leaves this as the way to free a set, which must therefore come from
  // new.
  void release() override { delete this; }

 private:
  ~PropertySetImpl() = default;

  // Gives the first match, so with duplicate names find and attach act on the earliest one, while
  // remove takes them all.
  int indexOf(const KobString& name) const noexcept {
    for (size_t i = 0; i < properties_.size(); ++i) {
      if (properties_[i]->name() == name) return static_cast<int>(i);
    }
    return -1;
  }

  // Owned, in the order added.
  PropertyList properties_;
};

}  // namespace

PropertySet* createPropertySet() { return new (std::nothrow) PropertySetImpl; }
