#pragma once
// Named, multi-valued properties that jobs and job nodes carry for their hosts.
#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

// A name with an ordered list of values, any of which may be null. Owned by its set.
// The slot order is a binary contract: never reorder, add new operations last.
class KO_API Property {
 public:
  virtual KobString getName() = 0;
  virtual int getValueCount() = 0;
  // Null past the end.
  virtual KobString getValue(int index) = 0;
  // Stores value `index`, growing the list with null values up to it. False for a negative
  // index or when out of memory (nothing changes then).
  virtual bool setValue(const KobString& text, int index) = 0;
  // Drops every value; the name stays.
  virtual void clear() = 0;
  // Replaces this property's values with copies of other's; the name stays, so a set that
  // finds properties by name is not disturbed. False when out of memory (nothing changes).
  virtual bool copyFrom(Property* other) = 0;
  // Despite the name, removes the single value at `index` (later values move down one);
  // false when there is none. Kept under this name for its callers.
  virtual bool setValueCount(int index) = 0;

 protected:
  ~Property() = default;
};

// An ordered list of properties. Names compare case-sensitively and need not be unique;
// lookups by name find the first. The set owns its properties: removing one frees it.
class KO_API PropertySet {
 public:
  // Appends a new property without values; null when out of memory.
  virtual Property* add(const KobString& name) = 0;
  virtual int getCount() = 0;
  // Null out of range.
  virtual Property* getAt(int index) = 0;
  // The first property of the name, or null.
  virtual Property* find(const KobString& name) = 0;
  // Removes every property of the name; false when there was none.
  virtual bool remove(const KobString& name) = 0;
  // False out of range.
  virtual bool removeAt(int index) = 0;
  // Replaces this set's properties with deep copies of other's. False when out of memory
  // (nothing changes).
  virtual bool copyFrom(PropertySet* other) = 0;
  // Merges copies of other's properties in other's order: a property whose name this set
  // already has replaces the values of the first of that name in place (its position and
  // object stay); others are appended. False when out of memory (nothing changes).
  virtual bool attach(PropertySet* other) = 0;
  // Removes every property.
  virtual void query() = 0;
  // Frees the set and its properties.
  virtual void release() = 0;

 protected:
  ~PropertySet() = default;
};

// An empty set; null when out of memory.
KO_API PropertySet* createPropertySet();
