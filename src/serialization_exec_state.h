#pragma once
// The run state a job document can carry (a snapshot): the writer's and the reader's steps
// for the "exec" attributes and elements, called by serializeJob and deserializeJob.
#include <kocore.h>
#include <kowf/we_callctx.h>

#include "serialization_doc.h"

class WEExecImpl;
class WEJobImpl;
class WEJobNodeImpl;

namespace jobdoc {

// Fixed texts of the run state.
inline constexpr const char* kTextNoContextNode = "Context does not point to a valid exec node";
inline constexpr const char* kTextNoParentNode = "Parent context does not point to a valid exec node";
inline constexpr const char* kTextMissingEvent = "Missing event for id %lld";
inline constexpr const char* kTextMissingResource = "Resource ID (%s) missing";
inline constexpr const char* kTextNoParentContext = "Parent exec node missing execution context";
inline constexpr const char* kTextAddContext = "Adding execution context failed";
inline constexpr const char* kRootNodeName = "__TLF";
inline constexpr const char* kResourceWorkflow = "WORKFLOW";
// At most this many of the last events go into a snapshot.
inline constexpr int64_t kMaxSnapshotEvents = 50;

// ---- Writer. The caller holds the job lock; every failure leaves its text in ctx.

// "execsinglestepmode", "execsubjobsinglestepmode", "execstate", "execstateerror" on the
// open "job" start tag.
bool writeExecJobAttributes(WECallCtx* ctx, DocumentWriter& doc, WEExecImpl* exec);
// "execvariables" (only when there is a job-level variable) and "exec__tlf".
bool writeExecJobHead(WECallCtx* ctx, DocumentWriter& doc, WEJobImpl* job, TemporaryResources& temporary);
// "execnodecount" on the open "node" start tag.
void writeExecNodeCount(DocumentWriter& doc, const WEJobNodeImpl* node);
// "execnodes" of a node with instances. A running sub-job of a JOB node goes into a
// temporary "WORKFLOW" resource recorded in temporary.
bool writeExecNodes(WECallCtx* ctx, DocumentWriter& doc, WEJobImpl* job, WEJobNodeImpl* node,
                    TemporaryResources& temporary);
// "contexts" and "events".
bool writeExecJobTail(WECallCtx* ctx, DocumentWriter& doc, WEExecImpl* exec);

// ---- Reader, mode 2, on a job only the loading thread knows. On failure ctx says why and
// the job keeps what was restored before; its caller discards it.

// The execution (made when needed) with its state and single-step modes from the "job"
// element; null on failure.
WEExecImpl* readExecJobAttributes(WECallCtx* ctx, WEJobImpl* job, KoDomNode jobElement);
bool readExecVariables(WECallCtx* ctx, WEExecImpl* exec, KoDomNode execvariables);
// One "execnodes" element of an "exec__tlf" (node: the root) or of a "node" element. An
// instance number is checked against the number of "execnode" elements written there.
bool readExecNodes(WECallCtx* ctx, WEExecImpl* exec, WEJobNodeImpl* node, KoDomNode execnodes);
bool readExecEvents(WECallCtx* ctx, WEExecImpl* exec, KoDomNode events);
// After every other child of the "job" element.
bool readExecContexts(WECallCtx* ctx, WEExecImpl* exec, KoDomNode contexts);

}  // namespace jobdoc
