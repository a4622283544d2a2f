/*
 * Reads a text value as a boolean, where whatever matches none of four words counts as false.
 */
#include <kocore/kob_datavar.h>

bool KobDatavar::asBool() const noexcept {
  for (const char* yes : {"TRUE", "1", "YES", "Y"})
    if (value.compare(yes, false) == 0) return true;
  return false;
}
