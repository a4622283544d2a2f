#pragma once
// The small handles of objects a job owns: a node's input mappings, the job's resources and
// variable definitions, and property sets with their properties.
#include <flowcommon.h>
#include <kowf/kowf.h>
#include <kowf/we_jobnode_defval.h>
#include <kowf/we_jobvars.h>
#include <kowf/we_resource.h>

#include "koorx_handle.h"

namespace koorx {

// Each owns nothing but itself; the object stays with its owner. Null for a name that was
// not found.
struct MappingRecord : MappingHandle, ChainLink {
  WEJobNodeMapping* mapping = nullptr;
  KobString pairSource;
  KobString pairTarget;
  KobString source;
  KobString target;
};

struct ResourceRecord : ResourceHandle, ChainLink {
  WEResource* resource = nullptr;
  KobString id;
  KobString text;
  KobString type;
  KobString content;
};

struct VariableDefinitionRecord : VariableDefinitionHandle, ChainLink {
  WEJobVariableDefinition* definition = nullptr;
  KobString name;
  KobString description;
  KobString columnName;
  KobString xml;
};

// Property sets and properties report nothing: their error-record word stays null.
struct PropertySetRecord : PropertySetHandle, ChainLink {
  PropertySet* set = nullptr;
};

struct PropertyRecord : PropertyHandle, ChainLink {
  Property* property = nullptr;
  KobString name;
  KobString value;
};

// New handles under parent, wrapping what they are given (also null); null with message 29
// sent when they cannot be made.
MappingHandle* mappingWrap(ChainLink* node, WEJobNodeMapping* mapping) noexcept;
ResourceHandle* resourceWrap(ChainLink* job, WEResource* resource) noexcept;
VariableDefinitionHandle* variableDefinitionWrap(ChainLink* job, WEJobVariableDefinition* definition) noexcept;
PropertySetHandle* propertySetWrap(ChainLink* job, PropertySet* set) noexcept;
PropertyHandle* propertyWrap(ChainLink* set, Property* property) noexcept;

}  // namespace koorx
