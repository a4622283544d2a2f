#pragma once
// The job document: the XML text form of a process job, written by serializeJob and read
// by deserializeJob. The element tree is the format (there is no schema file):
//
//   korvanedocument class="wfjob" version="1"
//     job id newnodecounter errbehavior mapfailbehavior
//       propset / prop name / value [isnull="true"]
//       vardefset / vardef name description type scope / col [isnull="true"]
//       valset / val name type nullmacro / colheader*, row / col*
//       node id type errbehavior mapfailbehavior worktype skipexecflag istoplevel
//         propset, valset, mapset / mapping type source target / mapcolset / mapcol source target,
//         children / child id, subnodes / subnode id slot
//     <resource type> id / the resource's content as one element
//
// A document can also carry the state of a run (a snapshot): attributes of "job" that
// begin with "exec", the elements "execvariables", "exec__tlf", "contexts", "events"
// and, in a node, "execnodecount" and "execnodes" (serialization_exec_state.h). A running
// sub-job travels as a "WORKFLOW" resource holding its own snapshot.
#include <kocore.h>
#include <kowf/we_callctx.h>

#include "catalog.h"

class KoDom;
class WEJobImpl;

// Writes the job into out. withExecState 0 writes the definition only; 1 adds the run's
// state. On failure out is left as it was and the reason is in ctx. A null job gives true
// and leaves out alone. The caller holds the job lock or the job's busy token.
bool serializeJob(WECallCtx* ctx, WEJobImpl* job, KobString& out, int withExecState);

// Reads a document into a job that its caller has just initialised and that nobody else
// knows yet. mode 0 reads the definition and ignores any run state; mode 2 also restores
// the run state a document carries. On failure the job holds what was read before it and
// the caller discards the job.
bool deserializeJob(WECallCtx* ctx, WEJobImpl* job, const KobString& text, int mode);
// The same over a document already parsed (the engine parses once to tell legacy
// documents apart); the caller has passed its text through checkNoDocumentType.
bool deserializeJobDocument(WECallCtx* ctx, WEJobImpl* job, KoDom& dom, int mode);

// Job documents never carry a document type declaration; one that does is refused before
// it is parsed, so that no entity it declares is ever looked at. False with a clear text
// in error for such a text.
bool checkNoDocumentType(const KobString& text, KobString& error);

// The element texts of the format's flags.
KobString boolToString(bool value);
bool stringToBool(const KobString& text);

// Names shared by the reader, the writer and the engine's legacy test.
namespace jobdoc {

inline constexpr const char* kRoot = "korvanedocument";
inline constexpr const char* kClass = "class";
inline constexpr const char* kVersion = "version";
inline constexpr const char* kClassJob = "wfjob";
inline constexpr const char* kClassLegacy = "gantreljob";
inline constexpr const char* kVersionJob = "1";

// Catalog messages of the reader (source serialization) and the lines they name.
inline constexpr int kMsgBadRoot = 288;
inline constexpr int kMsgBadClass = 289;
inline constexpr int kMsgBadVersion = 290;
inline constexpr int kLineBadRoot = 952;
inline constexpr int kLineBadClass = 958;
inline constexpr int kLineBadVersion = 965;

}  // namespace jobdoc
