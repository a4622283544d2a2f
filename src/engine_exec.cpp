// The node launcher's life cycle and its node thread pool. Launching itself comes with the
// launcher's own work; until then a plugin node cannot be started and says so.
#include "engine_exec.h"

#include <kocore/kob_message.h>

#include "impl_we_exec.h"

namespace {
constexpr const char* kTextLaunchNotAvailable = "node launching is not available in this build yet";
constexpr int kMsgNoMemory = 1585;
constexpr int kLineThreadPool = 120;
}  // namespace

EngineExec::EngineExec(WEExecImpl* owner) : exec(owner), logger(kologGetLogger("KO.WorkFlow.Exec")) {}

EngineExec::~EngineExec() { shutdown(); }

bool EngineExec::start(WECallCtx* ctx, int limit, PluginRegistrar* plugins) {
  const uint32_t params[5] = {1, static_cast<uint32_t>(limit < 0 ? 0 : limit), 0, 0, 0x40000000};
  threadPool = koTPCreate(params);
  if (!threadPool) {
    if (ctx) ctx->setError(kob_get_message("Process Flow", kMsgNoMemory, "engine_exec", kLineThreadPool,
                                           {"node thread pool"}));
    return false;
  }
  threadLimit = limit;
  registrar = plugins;
  started = true;
  return true;
}

void EngineExec::shutdown() {
  if (threadPool) koTPDestroy(threadPool);
  threadPool = nullptr;
  started = false;
}

bool EngineExec::launchNode(WECallCtx* ctx, WEExecNodeImpl* /*node*/) {
  if (ctx) ctx->setError(KobString(kTextLaunchNotAvailable));
  return false;
}
