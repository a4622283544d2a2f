#pragma once
// A job fragment: nodes and resources gathered from existing jobs, turned into a new job.
#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

class WEEngine;
class WEJob;
class WEJobNode;
class WEResource;

// The slot order is the binary contract with hosts: never reorder, add new operations
// last. A fragment has no lock: one thread uses it at a time. It borrows the nodes and
// resources it is given; their jobs must keep them unchanged until createJob.
class KO_API WEJobFragment {
 public:
  // The text of the last failure ("" when none).
  virtual KobString getErrorText() = 0;
  // Frees the fragment; the gathered objects are not touched.
  virtual void release() = 0;
  // Gathers the node and every resource of its job that one of its default values of type
  // 2 names. False, with the reason in getErrorText, when a named resource is not in the
  // node's job (the node and the resources found before stay gathered).
  virtual bool addNode(WEJobNode* node) = 0;
  virtual bool addResource(WEResource* resource) = 0;
  // A new job of engine holding copies of everything gathered, with the containment and
  // links among the gathered nodes; the fragment is empty again afterwards. Null, with the
  // reason in getErrorText and the fragment unchanged, when the job cannot be made (two
  // gathered nodes of one name, two resources of one id). The caller releases the job.
  virtual WEJob* createJob(WEEngine* engine) = 0;

 protected:
  ~WEJobFragment() = default;
};

extern "C" {
// A new, empty fragment, or null when out of memory. The caller releases it.
KO_API WEJobFragment* createJobFragment();
}
