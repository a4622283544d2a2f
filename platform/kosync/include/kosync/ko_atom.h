#pragma once
// Atomic 32-bit words kept inside the caller's object. Every operation is sequentially
// consistent. A null word gives -1 (koAtomGet: 0).
#include <kocore/ko_api.h>

#include <atomic>
#include <cstdint>

struct KoAtom {
  std::atomic<int32_t> v;
};

// Sets the word to value. 0.
KO_API int koAtomInit(KoAtom* word, int32_t value);
KO_API int32_t koAtomGet(KoAtom* word);
// 0 when the word held expected and now holds desired; 1 when it held something else.
KO_API int koAtomSet(KoAtom* word, int32_t expected, int32_t desired);
// These give the word's new value.
KO_API int32_t koAtomOr(KoAtom* word, int32_t bits);
KO_API int32_t koAtomAdd(KoAtom* word);
KO_API int32_t koAtomSub(KoAtom* word);
KO_API void koAtomDestroy(KoAtom* word);
