// The node document reader on a loaded job: the first byte chooses whether a node of the
// job is handed in for re-initialisation (and which), the rest is the node document. A
// document that is refused leaves the job as it was (definition and run state); one that
// is read leaves a job that writes a document the engine loads again.
#include <kowf/we_exec.h>
#include <kowf/we_job.h>

#include <string>

#include "fuzz_support.h"

namespace {

// A small job with a container, links, default values, a mapping and a job input.
constexpr const char* kJob = R"(<?xml version="1.0"?>
<korvanedocument class="wfjob" version="1">
  <job id="nodedoc-fuzz" newnodecounter="0" errbehavior="1" mapfailbehavior="0">
    <valset><val name="COUNT" type="STRING" nullmacro="0"><row><col>0</col></row></val></valset>
    <node id="START" type="JOBVARIABLE" errbehavior="0" mapfailbehavior="0" worktype="0" skipexecflag="0" istoplevel="1">
      <valset><val name="NAME" type="STRING" nullmacro="0"><row><col>COUNT</col></row></val></valset>
      <subnodes><subnode id="F" slot="0"/></subnodes>
    </node>
    <node id="F" type="FORK" errbehavior="0" mapfailbehavior="0" worktype="0" skipexecflag="0" istoplevel="0">
      <children><child id="IN"/></children>
    </node>
    <node id="IN" type="JOBVARIABLE" errbehavior="0" mapfailbehavior="0" worktype="0" skipexecflag="0" istoplevel="0">
      <mapset><mapping type="STRING" source="START.VALUE" target="PARAMETER"/></mapset>
    </node>
  </job>
</korvanedocument>)";

// The job's definition and its snapshot, one after the other.
std::string documentsOf(WEJob* job) {
  WECallCtx ctx;
  KobString definition;
  KobString snapshot;
  if (!job->getXml(&ctx, definition)) fuzz::finding("the job does not write", ctx.getErrorText().str());
  WEExec* exec = job->getExec(&ctx);
  if (!exec || !exec->getSnapshotXml(&ctx, snapshot))
    fuzz::finding("the job's snapshot does not write", ctx.getErrorText().str());
  return definition.str() + "\n----\n" + snapshot.str();
}

struct Released {
  WEJob* job;
  ~Released() {
    if (job) job->release();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WEEngineImpl* engine = fuzz::engine();
  fuzz::Bytes bytes(data, size);
  const uint8_t choice = bytes.byte();
  Released job{engine->loadJobXml(KobString(kJob), nullptr)};
  if (!job.job) fuzz::finding("the base job does not load", engine->getErrorText().str());

  WECallCtx ctx;
  WEJobNode* node = nullptr;
  if (choice & 1) {
    int count = 0;
    job.job->getNodeCount(&ctx, &count);
    // One past the nodes hands in the root container.
    const int index = (choice >> 1) % (count + 1);
    node = index == count ? job.job->getRootNode(&ctx) : job.job->getNodeAt(&ctx, index);
  }
  const std::string before = documentsOf(job.job);
  if (!job.job->readNodeXml(&ctx, bytes.rest(), &node)) {
    const std::string after = documentsOf(job.job);
    if (after != before) fuzz::finding("a refused node document changed the job", before + "\n====\n" + after);
    return 0;
  }

  KobString written;
  WECallCtx writeCtx;
  if (!job.job->getXml(&writeCtx, written)) {
    fuzz::finding("the job does not write after a node document", writeCtx.getErrorText().str());
  }
  Released again{engine->loadJobXml(written, nullptr)};
  if (!again.job) {
    fuzz::finding("the job written after a node document does not load",
                  engine->getErrorText().str() + "\n" + written.str());
  }
  return 0;
}
