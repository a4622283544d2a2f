/*
 * Null-checked wrappers that each do one atomic operation on the caller's word; destroy has
 * nothing to free.
 */
#include <kosync/ko_atom.h>

int koAtomInit(KoAtom* word, int32_t value) {
  if (!word) return -1;
  word->v.store(value);
  return 0;
}

int32_t koAtomGet(KoAtom* word) { return word ? word->v.load() : 0; }

int koAtomSet(KoAtom* word, int32_t expected, int32_t desired) {
  if (!word) return -1;
  // A failed exchange overwrites expected, but that is a by-value copy the caller never sees.
  return word->v.compare_exchange_strong(expected, desired) ? 0 : 1;
}

int32_t koAtomOr(KoAtom* word, int32_t bits) {
  if (!word) return -1;
  return word->v.fetch_or(bits) | bits;
}

// Wrapping, as the counters' callers expect of a 32-bit word; done unsigned to stay defined.
int32_t koAtomAdd(KoAtom* word) {
  if (!word) return -1;
  // fetch_add gives the old value, hence the second addition: 2147483647 returns -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(word->v.fetch_add(1)) + 1u);
}

int32_t koAtomSub(KoAtom* word) {
  if (!word) return -1;
  return static_cast<int32_t>(static_cast<uint32_t>(word->v.fetch_sub(1)) - 1u);
}

void koAtomDestroy(KoAtom*) {}
