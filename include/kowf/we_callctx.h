#pragma once
// The call context: how an operation hands its failure text back to its caller.
#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

// Built by the caller on its own stack and passed by address as an operation's first
// argument. A failing operation sets the flag and the text, then returns its own failure
// result (false, null or a failure code). Callers decide success from that result and
// read the text from here; the flag is for the few callers that need it.
// One call, one thread: there is no locking.
class KO_API WECallCtx {
 public:
  WECallCtx() = default;
  virtual ~WECallCtx() = default;

  KobString getErrorText() const { return errorText; }

  // Records a failure of the current operation; the last one recorded is the one reported.
  void setError(const KobString& text) {
    errorFlag = 1;
    errorText = text;
  }

  // setError, then false, so that a failing operation can end with `return ctx->fail(text);`.
  bool fail(const KobString& text) {
    setError(text);
    return false;
  }

  // Back to the state of a new context, for a context that outlives one call.
  void clear() {
    errorFlag = 0;
    errorText = KobString("");
  }

  // 1 once an operation has failed.
  int errorFlag = 0;
  KobString errorText{""};
};
