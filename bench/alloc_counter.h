// The bytes that this process holds from malloc, and the most it held since
// the last reset, counted by the memory benchmark's own malloc. Without the
// counter (in sanitizer builds, whose runtime owns malloc) both read 0.
#pragma once

namespace zirk {
namespace bench {
namespace alloc {

bool Counting();
long long CurrentBytes();
long long PeakBytes();
// The peak starts again from what is held now.
void ResetPeak();

// How far above what it held before the process went while work() ran.
template <class Work>
long long PeakGrowth(Work&& work) {
    const long long before = CurrentBytes();
    ResetPeak();
    work();
    return PeakBytes() - before;
}

}  // namespace alloc
}  // namespace bench
}  // namespace zirk
