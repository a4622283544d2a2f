#pragma once
// The texts of operations whose parts are not in the library yet, in one place. Each such
// operation fails cleanly with its text after the admission (job lock or busy token) it
// will have; a text goes away with the part that replaces its operation.
#include <kocore/kob_string.h>
#include <kowf/we_callctx.h>

namespace not_available {

inline constexpr const char* kExecution = "job execution is not available in this build yet";

// Reports text in ctx and gives false, for `return not_available::fail(ctx, kX);`.
inline bool fail(WECallCtx* ctx, const char* text) {
  if (ctx) ctx->setError(KobString(text));
  return false;
}

}  // namespace not_available
