#ifndef KOCORE_KOB_CCURSOR_H
#define KOCORE_KOB_CCURSOR_H
/* The C cursor: a record whose first word points to a table of fourteen functions.
   Rows cross the C boundary in both directions through this one layout. The order of
   the table is a binary contract with hosts: never reorder, add new entries last.
   Read-only cursors answer 1 at the writing positions (0-3, 9) and at 12. */
#include <kocore/ko_api.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KobCCursor KobCCursor;

typedef struct KobCCursorFunctions {
  int (*addColumn)(KobCCursor* c, const char* name);                     /* 0: 0 ok */
  int (*addRow)(KobCCursor* c);                                          /* 1: row index, <0 failure */
  int (*setValue)(KobCCursor* c, int column, const char* value);         /* 2: in the last row; 0 ok */
  int (*setCell)(KobCCursor* c, int column, int row, const char* value); /* 3: 0 ok */
  int (*getColumnName)(KobCCursor* c, int column, const char** name);    /* 4: 0; else no name */
  const char* (*getErrorText)(KobCCursor* c);                            /* 5 */
  int (*getColumnCount)(KobCCursor* c);                                  /* 6 */
  int (*getRowCount)(KobCCursor* c);                                     /* 7: count, <0 unknown */
  int (*getValue)(KobCCursor* c, int column, const char** value);        /* 8: current row; 0; else no value */
  int (*clearRows)(KobCCursor* c);                                       /* 9: 0 ok */
  int (*next)(KobCCursor* c);                                            /* 10: 0 a row, >0 end, <0 error */
  void (*free)(KobCCursor* c);                                           /* 11: frees the object */
  int (*reserved)(KobCCursor* c);                                        /* 12: 1 */
  int (*rewind)(KobCCursor* c);                                          /* 13: 0 ok */
} KobCCursorFunctions;

struct KobCCursor {
  const KobCCursorFunctions* functions;
};

#ifdef __cplusplus
} /* extern "C" */

/* A cursor of text cells that its creator fills through the writing positions and a
   reader walks with next. Values are copied in; a null value makes a null cell, which
   reads as "". Pointers handed out stay valid until the next write, next, rewind or free.
   One thread at a time. */
class KO_API KobStringKOWFCursor {
 public:
  KobStringKOWFCursor(const KobStringKOWFCursor&) = delete;
  KobStringKOWFCursor& operator=(const KobStringKOWFCursor&) = delete;

  /* The embedded C record; freeing it through position 11 frees this object. */
  KobCCursor* getHandle() noexcept;
  /* From now on the writing positions answer 1: for a library that fills the rows
     itself and then hands the cursor to a reader. */
  void setReadOnly() noexcept;
  /* Frees a cursor whose handle was never handed out; the same as position 11. */
  void destroy() noexcept;

 protected:
  /* Only createStringKOWFCursor makes one. */
  KobStringKOWFCursor() = default;
  ~KobStringKOWFCursor() = default;
};

/* A new, empty, writable string cursor; null when memory runs out. */
KO_API KobStringKOWFCursor* createStringKOWFCursor();
#endif

#endif /* KOCORE_KOB_CCURSOR_H */
