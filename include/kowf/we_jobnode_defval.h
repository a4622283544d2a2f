#pragma once
// What a job node holds for its inputs: default values (a text, an inline table, a
// resource reference or a table name) and input mappings (an output of another node
// feeding one input, with column pairs for tables).
#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

#include <kowf/we_callctx.h>
#include <kowf/we_defaultvalue.h>

// One default value of a node's input. Made, found and deleted through the owning node
// (WEJobNode); a node's job guards its changes. The slots are WEDefaultValue's, and no
// more: the C layer gives this kind its own handle.
class KO_API WEJobNodeDefaultValue : public WEDefaultValue {
 protected:
  ~WEJobNodeDefaultValue() override = default;
};

// Feeds the node's input `target` from `source`: "<node name>.<output name>". A table
// mapping (type 1) lists column pairs: which source column feeds which target column.
// Guards as for the default values above.
class KO_API WEJobNodeMapping {
 public:
  // 0. Always null: no operation of a mapping records one.
  virtual KobString getErrorText() = 0;
  // 1.
  virtual KobString getTarget() = 0;
  // 2.
  virtual KobString getSource() = 0;
  // 3. Any text is stored.
  virtual bool setSource(WECallCtx* ctx, const KobString& source) = 0;
  // 4.
  virtual int getType() = 0;
  // 5. 0 and 4 drop the pairs, 1 starts an empty pair table; other types are stored but
  // refused (1640) and leave the pairs as they are.
  virtual bool setType(WECallCtx* ctx, int type) = 0;
  // 6.
  virtual int getColumnMappingCount() = 0;
  // 7. Empty texts out of range.
  virtual void getColumnMapping(int index, KobString& source, KobString& target) = 0;
  // 8. True also out of range.
  virtual bool deleteColumnMapping(WECallCtx* ctx, int index) = 0;
  // 9.
  virtual bool clearColumnMappings(WECallCtx* ctx) = 0;
  // 10. Appends a pair, whatever the type.
  virtual bool addColumnMapping(WECallCtx* ctx, const KobString& source, const KobString& target) = 0;
  // 11. Only the owner destroys it.
 protected:
  virtual ~WEJobNodeMapping() = default;
};
