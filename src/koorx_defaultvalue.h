#pragma once
// The two default-value handles: job default values under a job handle, node default values
// under a job-node handle. The same slots; only their report chains differ.
#include <kowf/kowf.h>
#include <kowf/we_jobnode_defval.h>
#include <kowf/we_jobvars.h>

#include "koorx_handle.h"

namespace koorx {

// Owns nothing but itself: the value belongs to its job or node. Null for a name that was
// not found.
template <typename Public, typename Value>
struct DefaultValueRecord : Public, ChainLink {
  Value* value = nullptr;
  KobString name;
  KobString valueText;
  KobString columnName;
};
using JobDefaultValueRecord = DefaultValueRecord<JobDefaultValueHandle, WEJobDefaultValue>;
using NodeDefaultValueRecord = DefaultValueRecord<NodeDefaultValueHandle, WEJobNodeDefaultValue>;

// New handles under parent; null with message 29 sent to the parent's and the engine's
// records when they cannot be made.
JobDefaultValueHandle* jobDefaultValueWrap(ChainLink* job, WEJobDefaultValue* value) noexcept;
NodeDefaultValueHandle* nodeDefaultValueWrap(ChainLink* node, WEJobNodeDefaultValue* value) noexcept;

}  // namespace koorx
