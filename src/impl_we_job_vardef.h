#pragma once
// A job's variable definition: a declared job variable with its type, scope, description
// and, for a table, its column names.
#include <vector>

#include <kocore/kob_string.h>
#include <kowf/we_jobvars.h>

class WEJobImpl;

// Made only by its job (createVariableDefinition, and the copies of jobs); the job owns
// it. Only the types 0 (text) and 1 (table) are ever stored.
class WEJobVariableDefinitionImpl final : public WEJobVariableDefinition {
 public:
  WEJobVariableDefinitionImpl() = default;
  ~WEJobVariableDefinitionImpl() override = default;
  WEJobVariableDefinitionImpl(const WEJobVariableDefinitionImpl&) = delete;
  WEJobVariableDefinitionImpl& operator=(const WEJobVariableDefinitionImpl&) = delete;

  // ---- WEJobVariableDefinition, in slot order
  KobString getName() override;
  int getType() override;
  bool setType(WECallCtx* ctx, int newType) override;
  KobString getDescription() override;
  bool setDescription(WECallCtx* ctx, const KobString& text) override;
  int getScope() override;
  bool setScope(WECallCtx* ctx, int newScope) override;
  int getColumnCount() override;
  KobString getColumn(int index) override;
  int addColumn(WECallCtx* ctx, const KobString& columnName) override;
  bool removeColumn(WECallCtx* ctx, int index) override;
  bool clearColumns(WECallCtx* ctx) override;
  bool getDefinitionXml(WECallCtx* ctx, KobString& out) override;

  // Set by the job before use; none for a definition made on its own -----------------
  WEJobImpl* job = nullptr;  // the owner, whose busy token guards changes; not owned

  // Guarded by the owner's busy token (and job lock) for changes; read without a guard
  KobString name;
  KobString description;
  std::vector<KobString> columns;  // column names of a table definition, in order
  int type = 0;                    // 0 text, 1 table
  int scope = 0;                   // a WEVariableScope; any value is stored

 private:
  template <typename Result, typename Body>
  Result edit(WECallCtx* ctx, Result failure, Body&& body);
};

// target := source's name, description, type, scope and columns, written directly (no
// guard, no token): the caller holds what guards both. The owner stays as it was.
void copyVariableDefinition(const WEJobVariableDefinitionImpl& source, WEJobVariableDefinitionImpl& target);
