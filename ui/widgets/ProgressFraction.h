#pragma once
// A progress or level value as a fraction the windows can show: anything non-finite counts as 0, and
// the result lies in 0…1.

#include <algorithm>
#include <cmath>

namespace talvora::ui {

inline double shownFraction(double value) { return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0; }

} // namespace talvora::ui
