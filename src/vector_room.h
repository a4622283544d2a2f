#pragma once
#include <vector>

// Room for one more element, growing geometrically: reserving exactly size() + 1 would
// copy the whole vector on every append. Callers reserve first so that an object, once
// made, can always be entered without a throwing push_back.
template <typename T>
void roomForOne(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(v.capacity() < 4 ? 4 : 2 * v.capacity());
}
