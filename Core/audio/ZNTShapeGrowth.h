// ZNTShapeGrowth: the one place where the real-time path may allocate. A
// store grows on the audio thread only when it meets a shape it has not held
// before: the first period of a new format, a longer period or another
// channel count than the one set up for (the blocks are set up for the
// formats they are given, but a period's length and a buffer's channels are
// known only when the period arrives). The first such period grows the store
// once; every later period of that shape reuses it, so steady audio
// allocates nothing. The analysis and the real-time sanitizer accept the
// growth inside these helpers and nowhere else; a store that fits is
// resized here without allocating.
#pragma once

#include <cstddef>
#include <utility>

#include "Platform/base/RealTime.h"

namespace ZNTShapeGrowth {

// v.resize(count) (or with value for the new elements).
template <typename Vector>
void Resize(Vector& v, size_t count) ZNT_REALTIME {
  ZNT_REALTIME_EXEMPT_BEGIN
  v.resize(count);
  ZNT_REALTIME_EXEMPT_END
}
template <typename Vector, typename T>
void Resize(Vector& v, size_t count, const T& value) ZNT_REALTIME {
  ZNT_REALTIME_EXEMPT_BEGIN
  v.resize(count, value);
  ZNT_REALTIME_EXEMPT_END
}
// v.assign(count, value).
template <typename Vector, typename T>
void Fill(Vector& v, size_t count, const T& value) ZNT_REALTIME {
  ZNT_REALTIME_EXEMPT_BEGIN
  v.assign(count, value);
  ZNT_REALTIME_EXEMPT_END
}
// v.assign(first, last).
template <typename Vector, typename Iterator>
void Assign(Vector& v, Iterator first, Iterator last) ZNT_REALTIME {
  ZNT_REALTIME_EXEMPT_BEGIN
  v.assign(first, last);
  ZNT_REALTIME_EXEMPT_END
}
// to = from, for an object whose copy reuses to's memory when it fits.
template <typename T>
void CopyAssign(T& to, const T& from) ZNT_REALTIME {
  ZNT_REALTIME_EXEMPT_BEGIN
  to = from;
  ZNT_REALTIME_EXEMPT_END
}
// A growth step that is more than one container call (a new store whose
// old contents move over); grow() runs once, here.
template <typename Grow>
void Run(Grow&& grow) ZNT_REALTIME {
  ZNT_REALTIME_EXEMPT_BEGIN
  std::forward<Grow>(grow)();
  ZNT_REALTIME_EXEMPT_END
}

}  // namespace ZNTShapeGrowth
