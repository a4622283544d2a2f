// What an execution reports about its node instances: the status rows of every instance,
// and the job monitor dump (rows of a cursor, lines of a logger, or both).
//
// The dump may run beside a run. The job lock keeps the run thread (and every edit) out
// while it walks the nodes and their instances; node threads may still change variables
// and status values, which are read under each instance's own lock, after the job lock.
#include <string>

#include <kowf/log.h>

#include "catalog.h"
#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"

namespace {

constexpr int kLineMonitorBegin = 4577;
constexpr int kLineMonitorProc = 4748;
constexpr int kLineMonitorData = 4809;
constexpr int kLineMonitorSkip = 4816;
constexpr int kLineMonitorRow = 4865;

constexpr const char* kTextNoOutput = "Missing output target";
constexpr const char* kTextNoMemory = "Out of memory";

constexpr const char* kMonitorColumns[] = {"JOB_LEVEL_ID", "NODE_ID", "EXEC_INST_ID", "KEY", "VALUE"};
constexpr const char* kJobType = "JOB";
constexpr const char* kPropertyDescription = "description";
constexpr const char* kStateRunning = "RUNNING";
// Where the end time of a PROC line stands when the instance has not ended.
constexpr const char* kNoEndTime = "                       ";  // 23 blanks

// Status keys "<step>.<marker>" published by nodes that run data-flow steps, tried in
// this order, and the row key each gives after "<step>.".
enum StepMarker { kMarkerName, kMarkerStatus, kMarkerPercent, kMarkerNone };
constexpr const char* kMarkers[] = {"__ARCH_NODE_NAME", "__ARCH_NODE_STATUS", "__PCT_COMPLETE"};
constexpr const char* kMarkerRowKeys[] = {"NODE_NAME", "ARCH_NODE_STATUS", "ARCH_PERCENT_COMPLETE"};

// The marker a status key holds after its first character, or kMarkerNone.
StepMarker markerOf(const KobString& key) {
  for (int marker = kMarkerName; marker < kMarkerNone; ++marker) {
    if (key.find(kMarkers[marker], 1) > 0) return static_cast<StepMarker>(marker);
  }
  return kMarkerNone;
}

// The key up to its last "."; a key without one is its own step name.
KobString stepOf(const KobString& key) {
  const int64_t dot = key.rfind('.');
  return dot < 0 ? key : key.left(static_cast<size_t>(dot));
}

// A text for one log line: line feeds and carriage returns become blanks.
std::string oneLine(const KobString& text) {
  std::string line = text.str();
  for (char& ch : line) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  return line;
}

// The first value of the node's "description" property, or "". Job lock held.
KobString nodeDescription(WEJobNodeImpl* node) {
  if (!node->propertySet) return KobString("");
  Property* property = node->propertySet->find(KobString(kPropertyDescription));
  if (!property || property->getValueCount() < 1) return KobString("");
  KobString value = property->getValue(0);
  return value.isNull() ? KobString("") : value;
}

// Owns a cursor until it is handed out.
class CursorHolder {
 public:
  explicit CursorHolder(ResidentCursor* cursor) : cursor_(cursor) {}
  ~CursorHolder() {
    if (cursor_) cursor_->release();
  }
  CursorHolder(const CursorHolder&) = delete;
  CursorHolder& operator=(const CursorHolder&) = delete;
  ResidentCursor* take() {
    ResidentCursor* cursor = cursor_;
    cursor_ = nullptr;
    return cursor;
  }

 private:
  ResidentCursor* cursor_;
};

}  // namespace

// ---- Status

WECursor* WEExecImpl::getAllStatusCursor(WECallCtx* ctx, bool clear) {
  return jobSlot(ctx, static_cast<WECursor*>(nullptr), [&] {
    JobLockGuard lock(job);
    return job->getAllStatusCursor(ctx, clear);
  });
}

// ---- Job monitor

bool WEExecImpl::dumpJobMonitor(WECallCtx* ctx, const KobString& category, WECursor** rows) {
  if (rows) *rows = nullptr;
  return jobSlot(ctx, false, [&] {
    Logger* dumpLogger = nullptr;
    if (!category.isEmpty()) {
      dumpLogger = kologGetLogger(category.c_str());
      KOWF_LOG(dumpLogger, 3, kSource, kLineMonitorBegin, "...Begin JobMon Block...");
    }
    ResidentCursor* cursor = nullptr;
    if (rows) {
      cursor = createResidentCursor();
      if (!cursor) return failCtx(ctx, KobString(kTextNoMemory));
    } else if (!dumpLogger) {
      return failCtx(ctx, KobString(kTextNoOutput));
    }
    CursorHolder holder(cursor);
    if (cursor) {
      for (const char* column : kMonitorColumns) cursor->addColumn(KobString(column));
    }
    {
      JobLockGuard lock(job);
      if (!dumpJobMonitorImpl(ctx, dumpLogger, cursor)) return false;
    }
    if (rows) *rows = holder.take();
    return true;
  });
}

bool WEExecImpl::addMonitorRow(ResidentCursor* cursor, const KobString& value, Logger* dumpLogger,
                               const KobString& runName, const KobString& nodeName, int instance,
                               const KobString& key) {
  KOWF_LOG(dumpLogger, 1, kSource, kLineMonitorRow,
           "WE_DUMPMONITORINFO_JOB_LEVEL_ID: %s, WE_DUMPMONITORINFO_NODE_ID: %s, WE_DUMPMONITORINFO_EXEC_INST_ID: %d, "
           "WE_DUMPMONITORINFO_KEY: %s, WE_DUMPMONITORINFO_VALUE: %s",
           runName.c_str(), nodeName.c_str(), instance, key.c_str(), value.c_str());
  if (!cursor) return true;
  const int row = cursor->addRow();
  if (row < 0) return false;
  KobString instanceText;
  instanceText.assign(instance);
  cursor->setCell(0, row, runName);
  cursor->setCell(1, row, nodeName);
  cursor->setCell(2, row, instanceText);
  cursor->setCell(3, row, key);
  cursor->setCell(4, row, value);
  return true;
}

bool WEExecImpl::dumpJobMonitorImpl(WECallCtx* ctx, Logger* dumpLogger, ResidentCursor* cursor) {
  const KobString runName = job->getRunName();
  for (WEJobNodeImpl* node : job->nodes) {
    const KobString& nodeName = node->name;
    const KobString description = nodeDescription(node);
    auto row = [&](int instance, const KobString& key, const KobString& value) {
      if (addMonitorRow(cursor, value, dumpLogger, runName, nodeName, instance, key)) return true;
      return failCtx(ctx, KobString(kTextNoMemory));
    };
    if (!row(-1, KobString("NODE_TYPE"), node->type) || !row(-1, KobString("NODE_NAME"), description)) return false;
    // A sub-job's status rows describe the sub-job's own nodes, which it reports itself.
    const bool stepRows = node->type.compare(kJobType, false) != 0;

    for (size_t index = 0; index < node->execNodes.size(); ++index) {
      WEExecNodeImpl* execNode = node->execNodes[index];
      if (!execNode) continue;
      const int instance = static_cast<int>(index);
      const int state = execNode->getState();
      const KobString stateText = execNodeStateToString(state);
      const KobString start = execNode->getVariable(KobString(WEExecNodeImpl::kVarStartTime), nullptr, nullptr);
      const KobString end = execNode->getVariable(KobString(WEExecNodeImpl::kVarEndTime), nullptr, nullptr);
      KobString error;  // null unless failed
      if (state == WE_NODE_FAILED) error = execNode->getErrorText();
      KobString percent;
      execNode->lookupStatusValue(KobString(WEExecNodeImpl::kStatusPctComplete), percent);
      KobString overall;
      if (state == WE_NODE_COMPLETED) {
        overall = execNode->getVariable(KobString(WEExecNodeImpl::kVarSummary), nullptr, nullptr);
      } else {
        execNode->lookupStatusValue(KobString(WEExecNodeImpl::kStatusOverall), overall);
      }
      if (!row(instance, KobString("NODE_STATE"), stateText) || !row(instance, KobString("NODE_START_TIME"), start) ||
          !row(instance, KobString("NODE_END_TIME"), end) || !row(instance, KobString("NODE_ERROR_STR"), error) ||
          !row(instance, KobString("NODE_PERCENT_COMPLETE"), percent) ||
          !row(instance, KobString("NODE_OVERALL"), overall)) {
        return false;
      }

      if (dumpLogger && !start.isEmpty()) {
        const bool ended = !end.isEmpty() && stateText.compare(kStateRunning, false) != 0;
        std::string line = "JobMon: PROC | " + std::to_string(instance) + " | " + start.str() + " | " +
                           (ended ? end.str() : std::string(kNoEndTime)) + " | " + stateText.str() + " | " +
                           nodeName.str() + " | " + std::to_string(description.charLength()) + ":" + description.str() +
                           " | ";
        if (!error.isEmpty()) line += oneLine(error) + ". ";
        if (!percent.isEmpty()) line += percent.str() + "%, ";
        if (!overall.isEmpty()) line += oneLine(overall);
        KOWF_LOG(dumpLogger, 3, kSource, kLineMonitorProc, "%s", line.c_str());
      }
      if (!stepRows) continue;

      WECursor* status = execNode->collectStatusCursor(ctx, false);
      if (!status) return false;
      struct Release {
        WECursor* cursor;
        ~Release() { cursor->release(); }
      } releaseStatus{status};
      // What the instance's earlier step rows said, for its DATA lines.
      KobString stepName("");
      KobString stepLabel("");
      KobString stepStatus;
      bool stepStatusSeen = false;
      while (status->next() == 1) {
        const KobString key = status->getValue(0);
        const KobString value = status->getValue(1);
        const StepMarker marker = markerOf(key);
        if (marker == kMarkerNone) {
          KOWF_LOG(dumpLogger, 1, kSource, kLineMonitorSkip, "%sSkipping: %s=%s", runName.c_str(), key.c_str(),
                   value.c_str());
          continue;
        }
        const KobString step = stepOf(key);
        if (!row(instance, KobString(step.str() + "." + kMarkerRowKeys[marker]), value)) return false;
        if (marker == kMarkerName) {
          stepName = step;
          stepLabel = value;
        } else if (marker == kMarkerStatus) {
          stepStatus = value;
          stepStatusSeen = true;
        } else if (dumpLogger) {
          const KobString& statusText = stepStatusSeen ? stepStatus : overall;
          std::string line = "JobMon: DATA | " + stepName.str() + " | " + value.str() + "%";
          if (!statusText.isEmpty()) line += ", " + oneLine(statusText);
          line += " | " + stepLabel.str();
          KOWF_LOG(dumpLogger, 3, kSource, kLineMonitorData, "%s", line.c_str());
        }
      }
    }
  }
  return true;
}
