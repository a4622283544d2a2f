#pragma once
// The body shared by the job's default values and the nodes' default values: both offer
// the same slots over a BaseDefaultValue and differ only in their owner, whose job's busy
// token guards every change.
#include <concepts>

#include <kocore/kob_string.h>
#include <kowf/we_callctx.h>
#include <kowf/we_defaultvalue.h>

#include "base_defval.h"
#include "impl_we_job.h"

// Interface: WEJobDefaultValue or WEJobNodeDefaultValue, both WEDefaultValue's slots.
// Derived (CRTP): the concrete class; it gives `WEJobImpl* editJob() const`, the job whose
// busy token guards changes, and declares its owner field after these.
//
// Changes take the token and then the job lock (JobEditGuard) so that a reader holding
// the job lock never sees half a change; reads and setNullMacro take nothing.
template <std::derived_from<WEDefaultValue> Interface, typename Derived>
class DefaultValueCommon : public Interface {
 public:
  // ---- Interface, in slot order (the destructor is the concrete class's)
  KobString getErrorText() override { return value.getErrorText(); }
  KobString getName() override { return value.getName(); }
  int getType() override { return value.getType(); }
  bool setType(WECallCtx* ctx, int type) override {
    return edit(ctx, false, [&] {
      value.setType(type);
      return true;
    });
  }
  int getRowCount() override { return value.getTable().getRowCount(); }
  int getColumnCount() override { return value.getTable().getColumnCount(); }
  KobString getColumnName(int column) override { return value.getTable().getColumnName(column); }
  int addColumn(WECallCtx* ctx, const KobString& name) override {
    return edit(ctx, -1, [&] { return value.addColumn(name, ctx); });
  }
  bool deleteColumn(WECallCtx* ctx, int column) override {
    return edit(ctx, false, [&] {
      value.getTable().removeColumn(column);
      return true;
    });
  }
  int addRow(WECallCtx* ctx) override {
    return edit(ctx, -1, [&] { return value.addRow(ctx); });
  }
  bool deleteRow(WECallCtx* ctx, int row) override {
    return edit(ctx, false, [&] { return value.removeRow(row, ctx); });
  }
  bool clear(WECallCtx* ctx) override {
    return edit(ctx, false, [&] {
      value.getTable().clear();
      return true;
    });
  }
  bool setValue(WECallCtx* ctx, const KobString& text, int column, int row) override {
    return edit(ctx, false, [&] { return value.setValue(row, column, ctx, text); });
  }
  KobString getValue(int column, int row) override { return value.getTable().getCell(column, row); }
  bool getNullMacro() override { return nullMacro; }
  void setNullMacro(bool flag) override { nullMacro = flag; }

  // Guarded by the owner's busy token for changes; read without a guard --------------
  BaseDefaultValue value;
  bool nullMacro = false;

 protected:
  DefaultValueCommon() = default;
  ~DefaultValueCommon() override = default;

  // Runs a change under the owner's job's busy token and job lock; failure (message 1624
  // in ctx) when the token is held elsewhere. Nothing thrown leaves the slot.
  template <typename Result, typename Body>
  Result edit(WECallCtx* ctx, Result failure, Body&& body) {
    return jobSlot(ctx, failure, [&]() -> Result {
      WEJobImpl* job = static_cast<const Derived*>(this)->editJob();
      if (!job) return body();
      JobEditGuard guard(job, ctx);
      if (!guard.ok()) return failure;
      return body();
    });
  }
};
