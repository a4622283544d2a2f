// The small handles: mappings (reporting up to the engine through the job node and the
// job), resources and variable definitions (through the job), and property sets with their
// properties, which report nothing.
#include "koorx_small.h"

#include <new>

#include "koorx_codes.h"

namespace koorx {

namespace {

// Each handle is a heap record that ties a static table of functions to one library object and to
// the parent it reports through. A wrap function at the end of the file makes the record, the host
// calls through its table, and the kind's free slot deletes it. Most slots cast the public handle
// back to its record and pass a lambda to the kind's run together with fallback results, so the
// lambda holds just the library call. Returned texts are kept in buffers of the record, so a
// pointer holds until the same slot runs again or the handle is freed.
constexpr const char* kWrapper = "(Process Job Wrapper)";
constexpr const char* kDefinitionWrapper = "(Variable Definition Wrapper)";
constexpr const char* kSetWrapper = "(PropertySet Wrapper)";
constexpr const char* kPropertyWrapper = "(Property Wrapper)";
constexpr const char* kNoColumns = "only a table definition takes columns";

// Shared by the five wrap functions below. The pointer to member says which field takes the
// object, so one body serves record types whose object fields differ. The object may be null,
// which gives a handle that wraps nothing. A null result means only that memory ran out; nothing
// is reported here, because the message differs by kind and is left to the caller.
template <typename Record, typename Table, typename Object>
Record* wrap(const Table* table, ChainLink* parent, Object* Record::*field, Object* object) noexcept {
  Record* record = new (std::nothrow) Record();
  if (!record) return nullptr;
  record->functions = table;
  record->parent = parent;
  record->*field = object;
  return record;
}

// The slots of a kind that edit with a call context and read without one.
template <typename Record, auto Field, ReportFn Report>
struct Small : SlotKind<Record, Field, Report> {
  using Kind = SlotKind<Record, Field, Report>;
  // Runs one change with a context made for that call alone, so an error text read from it cannot
  // stem from an earlier call. The bool from the library and the context go to status together,
  // which turns them into the slot's result. The cast to Record is unchecked: h must come from the
  // wrap function of the same kind.
  template <typename Public, typename Call>
  static int edit(Public* h, Call&& call) noexcept {
    return Kind::run(static_cast<Record*>(h), kOk, kFailed, Reports::kYes, [&](Record* r, auto* object) {
      WECallCtx ctx;
      return Kind::status(r, call(object, &ctx), ctx);
    });
  }
  // For reads that give an int. Both fallbacks are 0 and reporting is off, so the host cannot tell
  // a count of 0 from a read that did not take place.
  template <typename Public, typename Read>
  static int read(Public* h, Read&& get) noexcept {
    return Kind::run(static_cast<Record*>(h), 0, 0, Reports::kNo, [&](Record*, auto* object) { return get(object); });
  }
  // The caller names the buffer, and each text slot names its own, so a name and a description
  // read one after the other stay valid together. Reading the same slot twice replaces the first
  // text.
  template <typename Public, typename Read>
  static const char* text(Public* h, KobString Record::*buffer, Read&& get) noexcept {
    using Text = const char*;
    // Both fallbacks are cast to Text so that they have the same pointer type as the lambda's
    // result.
    return Kind::run(static_cast<Record*>(h), Text(kEmptyText), Text(kEmptyText), Reports::kNo,
                     [&](Record* r, auto* object) { return keepText(r->*buffer, get(object)); });
  }
  template <typename Public>
  static void free(Public* h) {
    // The cast matters: the delete must see the full record type to destroy its buffers. Null is
    // accepted, as deleting a null pointer does nothing. Texts handed out by this handle die with
    // it.
    delete static_cast<Record*>(h);
  }
  template <typename Public>
  static void setErrorCallback(Public* h, ErrorCallbackRecord* record) {
    if (h) setErrorRecord(static_cast<Record*>(h), record);
  }
};

// ---- Mapping

using Map = Small<MappingRecord, &MappingRecord::mapping, reportErrorToGreatGrandparent>;

// The strings are built inside the lambda, so nothing is converted unless run calls it. The other
// slots that take text do the same.
int mappingAddColumnMapping(MappingHandle* h, const char* source, const char* target) {
  return Map::edit(h, [&](WEJobNodeMapping* m, WECallCtx* ctx) {
    return m->addColumnMapping(ctx, KobString(source), KobString(target));
  });
}
int mappingClearColumnMappings(MappingHandle* h) {
  return Map::edit(h, [](WEJobNodeMapping* m, WECallCtx* ctx) { return m->clearColumnMappings(ctx); });
}
// The index goes to the library as given; no range is checked on this side.
int mappingDeleteColumnMapping(MappingHandle* h, int index) {
  return Map::edit(h, [&](WEJobNodeMapping* m, WECallCtx* ctx) { return m->deleteColumnMapping(ctx, index); });
}
// Both outputs are set to the empty text first, so the host finds a readable string on every path.
// The result is kOk in the fallbacks and in the lambda alike, so it does not tell whether index
// named a pair; the texts are all the host has to go by.
int mappingGetColumnMapping(MappingHandle* h, int index, const char** source, const char** target) {
  setOut<const char*>(source, kEmptyText);
  setOut<const char*>(target, kEmptyText);
  return Map::run(static_cast<MappingRecord*>(h), kOk, kOk, Reports::kNo, [&](MappingRecord* r, WEJobNodeMapping* m) {
    KobString from;
    KobString to;
    m->getColumnMapping(index, from, to);
    // The pair has two buffers of its own, apart from those of mappingGetSource and
    // mappingGetTarget. Asking for pair 1 replaces the texts returned for pair 0, but leaves the
    // mapping's own source and target texts alone.
    setOut(source, keepText(r->pairSource, from));
    setOut(target, keepText(r->pairTarget, to));
    return kOk;
  });
}
int mappingGetColumnMappingCount(MappingHandle* h) {
  return Map::read(h, [](WEJobNodeMapping* m) { return m->getColumnMappingCount(); });
}
const char* mappingGetSource(MappingHandle* h) {
  return Map::text(h, &MappingRecord::source, [](WEJobNodeMapping* m) { return m->getSource(); });
}
const char* mappingGetTarget(MappingHandle* h) {
  return Map::text(h, &MappingRecord::target, [](WEJobNodeMapping* m) { return m->getTarget(); });
}
// The type passes through swapVariableType here and again in mappingSetType. A type that was set
// reads back unchanged only while that function is its own inverse, so a change to it must keep
// that property.
int mappingGetType(MappingHandle* h) {
  return Map::read(h, [](WEJobNodeMapping* m) { return swapVariableType(m->getType()); });
}
int mappingSetSource(MappingHandle* h, const char* text) {
  return Map::edit(h, [&](WEJobNodeMapping* m, WECallCtx* ctx) { return m->setSource(ctx, KobString(text)); });
}
int mappingSetType(MappingHandle* h, int type) {
  return Map::edit(h, [&](WEJobNodeMapping* m, WECallCtx* ctx) { return m->setType(ctx, swapVariableType(type)); });
}

// Designated initializers must follow the order in which the struct declares its members. A slot
// left out would still compile and be null, so a new member needs its line here as well.
const MappingHandleTable kMappingTable = {
    .mappingAddColumnMapping = mappingAddColumnMapping,
    .mappingClearColumnMappings = mappingClearColumnMappings,
    .mappingDeleteColumnMapping = mappingDeleteColumnMapping,
    .mappingGetColumnMapping = mappingGetColumnMapping,
    .mappingGetColumnMappingCount = mappingGetColumnMappingCount,
    .mappingGetSource = mappingGetSource,
    .mappingGetTarget = mappingGetTarget,
    .mappingGetType = mappingGetType,
    .mappingFree = Map::free<MappingHandle>,
    .mappingSetErrorCallback = Map::setErrorCallback<MappingHandle>,
    .mappingSetSource = mappingSetSource,
    .mappingSetType = mappingSetType,
};
// Stops the build when the struct gains or loses a slot or picks up padding. It checks the size
// only, not the order or whether each slot is filled.
static_assert(sizeof(MappingHandleTable) == 12 * sizeof(void (*)()));

// ---- Resource

using Res = Small<ResourceRecord, &ResourceRecord::resource, reportErrorToGrandparent>;

const char* resourceGetId(ResourceHandle* h) {
  return Res::text(h, &ResourceRecord::id, [](WEResource* r) { return r->getId(); });
}
const char* resourceGetText(ResourceHandle* h) {
  return Res::text(h, &ResourceRecord::text, [](WEResource* r) { return r->getText(); });
}
const char* resourceGetType(ResourceHandle* h) {
  return Res::text(h, &ResourceRecord::type, [](WEResource* r) { return r->getType(); });
}
// Content and length are given together, and are empty and 0 unless the lambda gets to set them.
int resourceGetContent(ResourceHandle* h, const char** content, int* length) {
  setOut<const char*>(content, kEmptyText);
  setOut(length, 0);
  return Res::run(static_cast<ResourceRecord*>(h), kOk, kOk, Reports::kNo, [&](ResourceRecord* r, WEResource* res) {
    setOut(content, keepText(r->content, res->getContent()));
    // Measured on the kept copy, not on a second read from the resource, so the length belongs to
    // exactly the text the host was given.
    setOut(length, textLength(r->content));
    return kOk;
  });
}
int resourceSetText(ResourceHandle* h, const char* text) {
  return Res::edit(h, [&](WEResource* r, WECallCtx* ctx) { return r->setText(ctx, KobString(text)); });
}
// Written out instead of using edit because the length has to be checked before the library is
// called. A length of -1 reports kNegativeLength and returns kFailed with the resource untouched;
// a length of 0 passes the check and goes on to setContent.
int resourceSetContent(ResourceHandle* h, const char* data, int length) {
  return Res::run(static_cast<ResourceRecord*>(h), kOk, kFailed, Reports::kYes,
                  [&](ResourceRecord* r, WEResource* res) {
                    if (length < 0) {
                      Res::report(r, kNegativeLength);
                      return kFailed;
                    }
                    WECallCtx ctx;
                    return Res::status(r, res->setContent(&ctx, textOf(data, length)), ctx);
                  });
}

const ResourceHandleTable kResourceTable = {
    .resourceGetId = resourceGetId,
    .resourceGetText = resourceGetText,
    .resourceGetType = resourceGetType,
    .resourceGetContent = resourceGetContent,
    .resourceFree = Res::free<ResourceHandle>,
    .resourceSetErrorCallback = Res::setErrorCallback<ResourceHandle>,
    .resourceSetText = resourceSetText,
    .resourceSetContent = resourceSetContent,
};
static_assert(sizeof(ResourceHandleTable) == 8 * sizeof(void (*)()));

// ---- Variable definition

using Def = Small<VariableDefinitionRecord, &VariableDefinitionRecord::definition, reportErrorToGrandparent>;

// The result is a column index, not a status. Both fallbacks are therefore kFailed, where the edit
// slots have kOk as the first: a success code could be mistaken for an index.
int variableDefinitionAddColumn(VariableDefinitionHandle* h, const char* name) {
  return Def::run(static_cast<VariableDefinitionRecord*>(h), kFailed, kFailed, Reports::kYes,
                  [&](VariableDefinitionRecord* r, WEJobVariableDefinition* d) {
                    WECallCtx ctx;
                    const int index = d->addColumn(&ctx, KobString(name));
                    // Any negative index counts as a failure and is returned as it came. If
                    // addColumn gives -1 and leaves no error text, the records get kNoColumns and
                    // the host gets -1; if there is a text, that is sent instead.
                    if (index < 0) {
                      // Kept in a named local because report takes a view into it, which must stay
                      // valid until the call ends.
                      const KobString text = ctx.getErrorText();
                      Def::report(r, text.isEmpty() ? std::string_view(kNoColumns) : text.view());
                    }
                    return index;
                  });
}
int variableDefinitionClearColumns(VariableDefinitionHandle* h) {
  return Def::edit(h, [](WEJobVariableDefinition* d, WECallCtx* ctx) { return d->clearColumns(ctx); });
}
int variableDefinitionDeleteColumn(VariableDefinitionHandle* h, int index) {
  return Def::edit(h, [&](WEJobVariableDefinition* d, WECallCtx* ctx) { return d->removeColumn(ctx, index); });
}
int variableDefinitionGetColumnCount(VariableDefinitionHandle* h) {
  return Def::read(h, [](WEJobVariableDefinition* d) { return d->getColumnCount(); });
}
// One buffer serves all columns: the name returned for column 0 is replaced once column 1 is asked
// for, so a host that walks the columns must copy each name before the next call.
const char* variableDefinitionGetColumnName(VariableDefinitionHandle* h, int index) {
  return Def::text(h, &VariableDefinitionRecord::columnName,
                   [&](WEJobVariableDefinition* d) { return d->getColumn(index); });
}
const char* variableDefinitionGetDescription(VariableDefinitionHandle* h) {
  return Def::text(h, &VariableDefinitionRecord::description,
                   [](WEJobVariableDefinition* d) { return d->getDescription(); });
}
const char* variableDefinitionGetName(VariableDefinitionHandle* h) {
  return Def::text(h, &VariableDefinitionRecord::name, [](WEJobVariableDefinition* d) { return d->getName(); });
}
// Unlike the other getters of a definition, this one takes a call context and can fail with a
// report, so its result has to be looked at.
int variableDefinitionGetXml(VariableDefinitionHandle* h, const char** xml, int* length) {
  setOut<const char*>(xml, kEmptyText);
  setOut(length, 0);
  return Def::run(static_cast<VariableDefinitionRecord*>(h), kOk, kFailed, Reports::kYes,
                  [&](VariableDefinitionRecord* r, WEJobVariableDefinition* d) {
                    WECallCtx ctx;
                    KobString document;
                    // On failure the outputs keep the empty text and 0 set above, and whatever is
                    // in document is dropped.
                    if (!d->getDefinitionXml(&ctx, document)) return Def::status(r, false, ctx);
                    setOut(xml, keepText(r->xml, document));
                    setOut(length, textLength(r->xml));
                    return kOk;
                  });
}
// The scope goes through keepOneToThree on the way out and, in variableDefinitionSetScope, on the
// way in, so a change to that function affects both directions.
int variableDefinitionGetScope(VariableDefinitionHandle* h) {
  return Def::read(h, [](WEJobVariableDefinition* d) { return keepOneToThree(d->getScope()); });
}
// Uses the same conversion as the mapping type, and with variableDefinitionSetType depends on it
// being its own inverse.
int variableDefinitionGetType(VariableDefinitionHandle* h) {
  return Def::read(h, [](WEJobVariableDefinition* d) { return swapVariableType(d->getType()); });
}
int variableDefinitionSetDescription(VariableDefinitionHandle* h, const char* text) {
  return Def::edit(h,
                   [&](WEJobVariableDefinition* d, WECallCtx* ctx) { return d->setDescription(ctx, KobString(text)); });
}
int variableDefinitionSetScope(VariableDefinitionHandle* h, int scope) {
  return Def::edit(h,
                   [&](WEJobVariableDefinition* d, WECallCtx* ctx) { return d->setScope(ctx, keepOneToThree(scope)); });
}
int variableDefinitionSetType(VariableDefinitionHandle* h, int type) {
  return Def::edit(h,
                   [&](WEJobVariableDefinition* d, WECallCtx* ctx) { return d->setType(ctx, swapVariableType(type)); });
}

const VariableDefinitionHandleTable kDefinitionTable = {
    .variableDefinitionAddColumn = variableDefinitionAddColumn,
    .variableDefinitionClearColumns = variableDefinitionClearColumns,
    .variableDefinitionDeleteColumn = variableDefinitionDeleteColumn,
    .variableDefinitionGetColumnCount = variableDefinitionGetColumnCount,
    .variableDefinitionGetColumnName = variableDefinitionGetColumnName,
    .variableDefinitionGetDescription = variableDefinitionGetDescription,
    .variableDefinitionGetName = variableDefinitionGetName,
    .variableDefinitionGetXml = variableDefinitionGetXml,
    .variableDefinitionGetScope = variableDefinitionGetScope,
    .variableDefinitionGetType = variableDefinitionGetType,
    .variableDefinitionFree = Def::free<VariableDefinitionHandle>,
    .variableDefinitionSetDescription = variableDefinitionSetDescription,
    .variableDefinitionSetErrorCallback = Def::setErrorCallback<VariableDefinitionHandle>,
    .variableDefinitionSetScope = variableDefinitionSetScope,
    .variableDefinitionSetType = variableDefinitionSetType,
};
static_assert(sizeof(VariableDefinitionHandleTable) == 15 * sizeof(void (*)()));

// ---- Property set and property: nothing is reported

void noReport(const ChainLink*, std::string_view) noexcept {}

using Set = SlotKind<PropertySetRecord, &PropertySetRecord::set, noReport>;
using Prop = SlotKind<PropertyRecord, &PropertyRecord::property, noReport>;

PropertySetRecord* setOf(PropertySetHandle* h) noexcept { return static_cast<PropertySetRecord*>(h); }
// Folds a null handle and a handle without a set into one null, so the slots that take a second
// set need a single test.
PropertySet* wrappedSet(PropertySetHandle* h) noexcept { return h ? setOf(h)->set : nullptr; }
PropertyRecord* propertyOf(PropertyHandle* h) noexcept { return static_cast<PropertyRecord*>(h); }

void propertySetClear(PropertySetHandle* h) {
  Set::runVoid(setOf(h), [](PropertySetRecord*, PropertySet* s) { s->query(); });
}
void propertySetCopyFrom(PropertySetHandle* h, PropertySetHandle* other) {
  Set::runVoid(setOf(h), [&](PropertySetRecord*, PropertySet* s) {
    // Copying a set onto itself would drop what it copies.
    if (PropertySet* from = wrappedSet(other); from && from != s) s->copyFrom(from);
  });
}
// The new property's handle gets this set's record as its parent. When add gives no property the
// result is a plain null, with no empty handle to free.
PropertyHandle* propertySetCreateProperty(PropertySetHandle* h, const char* name) {
  using Made = PropertyHandle*;
  return Set::run(setOf(h), Made(nullptr), Made(nullptr), Reports::kNo,
                  [&](PropertySetRecord* r, PropertySet* s) -> Made {
                    Property* property = s->add(KobString(name));
                    return property ? propertyWrap(r, property) : nullptr;
                  });
}
void propertySetDeleteProperty(PropertySetHandle* h, const char* name) {
  Set::runVoid(setOf(h), [&](PropertySetRecord*, PropertySet* s) { s->remove(KobString(name)); });
}
void propertySetDeletePropertyAt(PropertySetHandle* h, int index) {
  Set::runVoid(setOf(h), [&](PropertySetRecord*, PropertySet* s) { s->removeAt(index); });
}
int propertySetGetPropertyCount(PropertySetHandle* h) {
  return Set::run(setOf(h), 0, 0, Reports::kNo, [](PropertySetRecord*, PropertySet* s) { return s->getCount(); });
}
// Not routed through run, because a property that is missing still gets a handle. For an absent
// name, notFound goes from 0 to 1 and the host receives a non-null handle that wraps nothing and
// must be freed like any other. A null handle or a handle without a set gives null with notFound
// left at 0, so null does not mean that the name was absent.
PropertyHandle* propertySetGetProperty(PropertySetHandle* h, const char* name, int* notFound) {
  setOut(notFound, 0);
  if (!h || !setOf(h)->set) return nullptr;
  Property* property = nullptr;
  // Covers building the KobString as well as the search. A throw from either is treated as a
  // missing property, so notFound becomes 1.
  try {
    property = setOf(h)->set->find(KobString(name));
  } catch (...) {
    property = nullptr;
  }
  if (!property) setOut(notFound, 1);
  return propertyWrap(setOf(h), property);
}
// Differs from the lookup by name: when getAt yields nothing the result is null, and no output
// tells why. Each successful call makes a new handle, even for a property that already has one.
PropertyHandle* propertySetGetPropertyAt(PropertySetHandle* h, int index) {
  using Made = PropertyHandle*;
  return Set::run(setOf(h), Made(nullptr), Made(nullptr), Reports::kNo,
                  [&](PropertySetRecord* r, PropertySet* s) -> Made {
                    Property* property = s->getAt(index);
                    return property ? propertyWrap(r, property) : nullptr;
                  });
}
// The comparison is between the wrapped sets, not the handles, since two handles can wrap the same
// set. A null other, or one without a set, leaves this set as it is.
void propertySetMerge(PropertySetHandle* h, PropertySetHandle* other) {
  Set::runVoid(setOf(h), [&](PropertySetRecord*, PropertySet* s) {
    // Copies of other's properties: the two sets never share a property object.
    if (PropertySet* from = wrappedSet(other); from && from != s) s->attach(from);
  });
}
void propertySetFree(PropertySetHandle* h) { delete setOf(h); }

const PropertySetHandleTable kSetTable = {
    .propertySetClear = propertySetClear,
    .propertySetCopyFrom = propertySetCopyFrom,
    .propertySetCreateProperty = propertySetCreateProperty,
    .propertySetDeleteProperty = propertySetDeleteProperty,
    .propertySetDeletePropertyAt = propertySetDeletePropertyAt,
    .propertySetGetPropertyCount = propertySetGetPropertyCount,
    .propertySetGetProperty = propertySetGetProperty,
    .propertySetGetPropertyAt = propertySetGetPropertyAt,
    .propertySetMerge = propertySetMerge,
    .propertySetFree = propertySetFree,
};
static_assert(sizeof(PropertySetHandleTable) == 10 * sizeof(void (*)()));

void propertyClear(PropertyHandle* h) {
  Prop::runVoid(propertyOf(h), [](PropertyRecord*, Property* p) { p->clear(); });
}
void propertyCopyFrom(PropertyHandle* h, PropertyHandle* other) {
  Prop::runVoid(propertyOf(h), [&](PropertyRecord*, Property* p) {
    // A handle that wraps nothing has nothing to copy.
    Property* from = other ? propertyOf(other)->property : nullptr;
    // Asking a set twice for the same name gives two handles on one property, so comparing the
    // handles would not catch a copy onto itself.
    if (from && from != p) p->copyFrom(from);
  });
}
void propertyDeleteValue(PropertyHandle* h, int index) {
  // The library's one-integer operation on the value list removes the value at index.
  Prop::runVoid(propertyOf(h), [&](PropertyRecord*, Property* p) { p->setValueCount(index); });
}
int propertyGetValueCount(PropertyHandle* h) {
  return Prop::run(propertyOf(h), 0, 0, Reports::kNo, [](PropertyRecord*, Property* p) { return p->getValueCount(); });
}
const char* propertyGetName(PropertyHandle* h) {
  using Text = const char*;
  return Prop::run(propertyOf(h), Text(kEmptyText), Text(kEmptyText), Reports::kNo,
                   [](PropertyRecord* r, Property* p) { return keepText(r->name, p->getName()); });
}
// All values share one buffer, so the text for index 0 is replaced when index 1 is read. The name
// has a separate buffer and is not affected.
const char* propertyGetValue(PropertyHandle* h, int index) {
  using Text = const char*;
  return Prop::run(propertyOf(h), Text(kEmptyText), Text(kEmptyText), Reports::kNo,
                   [&](PropertyRecord* r, Property* p) { return keepText(r->value, p->getValue(index)); });
}
void propertyFree(PropertyHandle* h) { delete propertyOf(h); }
// The library takes the value first and the index second, the reverse of this slot's order.
void propertySetValue(PropertyHandle* h, int index, const char* value) {
  Prop::runVoid(propertyOf(h), [&](PropertyRecord*, Property* p) { p->setValue(KobString(value), index); });
}

const PropertyHandleTable kPropertyTable = {
    .propertyClear = propertyClear,
    .propertyCopyFrom = propertyCopyFrom,
    .propertyDeleteValue = propertyDeleteValue,
    .propertyGetValueCount = propertyGetValueCount,
    .propertyGetName = propertyGetName,
    .propertyGetValue = propertyGetValue,
    .propertyFree = propertyFree,
    .propertySetValue = propertySetValue,
};
static_assert(sizeof(PropertyHandleTable) == 8 * sizeof(void (*)()));

}  // namespace

// The parent must be the job node's link: mapping errors climb three levels, from node to job to
// engine, and another parent would send them to the wrong records. On failure the report starts at
// the node, as there is no record to start from, and the host gets null.
MappingHandle* mappingWrap(ChainLink* node, WEJobNodeMapping* mapping) noexcept {
  MappingRecord* record = wrap(&kMappingTable, node, &MappingRecord::mapping, mapping);
  if (!record) reportWrapFailure(node, kWrapper, "koorx_mapping", 264);
  return record;
}

// Here the parent is the job itself, one level nearer the engine than a mapping's parent, which is
// why resources and variable definitions report to the grandparent.
ResourceHandle* resourceWrap(ChainLink* job, WEResource* resource) noexcept {
  ResourceRecord* record = wrap(&kResourceTable, job, &ResourceRecord::resource, resource);
  if (!record) reportWrapFailure(job, kWrapper, "koorx_resource", 182);
  return record;
}

VariableDefinitionHandle* variableDefinitionWrap(ChainLink* job, WEJobVariableDefinition* definition) noexcept {
  VariableDefinitionRecord* record = wrap(&kDefinitionTable, job, &VariableDefinitionRecord::definition, definition);
  if (!record) reportWrapFailure(job, kDefinitionWrapper, "koorx_variabledefinition", 341);
  return record;
}

// The slots of a set report nothing, but a failure to make its handle is still reported, starting
// at the job.
PropertySetHandle* propertySetWrap(ChainLink* job, PropertySet* set) noexcept {
  PropertySetRecord* record = wrap(&kSetTable, job, &PropertySetRecord::set, set);
  if (!record) reportWrapFailure(job, kSetWrapper, "koorx_propertyset", 228);
  return record;
}

// The property may be null: propertySetGetProperty relies on that to return a handle for a name it
// did not find. A null result therefore means that the record could not be made.
PropertyHandle* propertyWrap(ChainLink* set, Property* property) noexcept {
  PropertyRecord* record = wrap(&kPropertyTable, set, &PropertyRecord::property, property);
  if (!record) {
    // Building the message can itself throw when memory is short, and an exception leaving a
    // noexcept function would end the process. It is swallowed, so the message may be lost but the
    // caller still gets null.
    try {
      const KobString text = couldNotCreate(kPropertyWrapper, "koorx_property", 173);
      reportPropertyError(set, text.view());
    } catch (...) {
    }
  }
  return record;
}

}  // namespace koorx
