#pragma once
// The execution of a job without an engine, wired by hand, for suites that drive the
// execution's parts directly rather than through a run; and text tables in an execution's
// work-table manager.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kotables.h>

#include "engine_fixture.h"
#include "exec_context.h"
#include "impl_we_exec.h"
#include "impl_we_execnode.h"
#include "impl_we_jobnode.h"

// The value of an instance's variable, "<null>" when it has none.
inline std::string instanceVar(WEExecNodeImpl* node, const char* name) {
  KoLockGuard lock(node->nodeLock);
  const ExecNodeVariable* variable = node->variables.find(KobString(name));
  return variable ? variable->value.str() : "<null>";
}

// A published table of text columns with the given rows; its name, "" when it cannot be
// made.
inline std::string makeTextTable(KoWorkTableManager* manager, const std::vector<std::string>& columns,
                                 const std::vector<std::vector<std::string>>& rows) {
  KobString error;
  WorkTable* table = manager->createTable(static_cast<int>(columns.size()), 0, 0, error);
  EXPECT_NE(table, nullptr) << error.str();
  if (!table) return "";
  for (size_t i = 0; i < columns.size(); ++i)
    EXPECT_TRUE(table->defineColumn(static_cast<int>(i), KobString(columns[i]), 4, 0));
  std::vector<KobDatavar> values(columns.size());
  for (const auto& row : rows) {
    for (size_t i = 0; i < columns.size(); ++i) values[i].assign(row[i].c_str());
    EXPECT_TRUE(table->insertRowValues(values.data()));
  }
  KobString name;
  table->getName(name);
  EXPECT_TRUE(table->close());
  table->release();
  return name.str();
}

// The header "a|b" and then every row as "1|2"; {"<fail>"} when the table cannot be opened.
inline std::vector<std::string> readTextTable(KoWorkTableManager* manager, const std::string& reference) {
  KobString error;
  WorkTable* table = manager->openTable(KobString(reference), 0, error);
  if (!table) return {"<fail>"};
  const int n = table->getColumnCount();
  std::vector<KobDatavar> values(static_cast<size_t>(n));
  std::string header;
  for (int i = 0; i < n; ++i) {
    KobString column;
    int type = 0, size = 0, scale = 0;
    table->describeColumn(i, column, &type, &size, &scale);
    header += (i ? "|" : "") + column.str();
  }
  std::vector<std::string> rows{header};
  bool atEnd = false;
  while (table->fetchRow(values.data(), &atEnd)) {
    std::string row;
    for (int i = 0; i < n; ++i) row += (i ? "|" : "") + values[static_cast<size_t>(i)].asString().str();
    rows.push_back(row);
  }
  table->close();
  table->release();
  return rows;
}

// A JobGraphTest with the job's execution.
class ExecGraphTest : public JobGraphTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(JobGraphTest::SetUp());
    WECallCtx ctx;
    exec = static_cast<WEExecImpl*>(job->getExec(&ctx));
    ASSERT_NE(exec, nullptr) << ctx.getErrorText().str();
  }

  WEExecImpl* exec = nullptr;
};

// An ExecGraphTest whose thread holds the job lock throughout, as the run thread does while
// it runs the kinds the engine runs itself.
class RunThreadTest : public ExecGraphTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ExecGraphTest::SetUp());
    koLockGet(job->jobLock, 1, 1);
    locked_ = true;
  }
  void TearDown() override {
    if (locked_) koLockRelease(job->jobLock);
    ExecGraphTest::TearDown();
  }

  // A node of the job, put into container when one is given.
  WEJobNodeImpl* addNode(const char* type, const char* name, WEJobNodeImpl* container = nullptr) {
    WECallCtx ctx;
    auto* node = static_cast<WEJobNodeImpl*>(job->addNode(&ctx, KobString(type), KobString(name)));
    EXPECT_NE(node, nullptr) << ctx.getErrorText().str();
    if (node && container) contain(container, node);
    return node;
  }
  // A context standing on node's instance 0, made as a host would.
  ExecContext* contextOn(WEJobNodeImpl* node, int moveType = 0, int childMoveType = 0) {
    WECallCtx ctx;
    EXPECT_TRUE(exec->addNodeContextImpl(&ctx, node, moveType, childMoveType)) << ctx.getErrorText().str();
    return node->execNodes.empty() ? nullptr : node->execNodes[0]->context;
  }

 private:
  bool locked_ = false;
};
