// The engine's message catalog: its name and the one way a text is taken from it.
#pragma once

#include <initializer_list>

#include <kocore/kob_message.h>
#include <kocore/kob_string.h>
#include <kowf/we_callctx.h>

inline constexpr const char* kCatalog = "Process Flow";

// The catalog's text for number, reported from source at line.
inline KobString catalogMessage(const char* source, int number, int line, std::initializer_list<KobMsgArg> args = {}) {
  return kob_get_message(kCatalog, number, source, line, args);
}

// Sets ctx's error when there is a ctx; false, so that a failure can end with
// `return failCtx(ctx, text);`.
inline bool failCtx(WECallCtx* ctx, const KobString& text) {
  if (ctx) ctx->setError(text);
  return false;
}
