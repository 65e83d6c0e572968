/*
 * Sets threading from the processor count: off at one or fewer, 1 loader and 2 encoders at two,
 * else half and three quarters capped at 32 (8 processors: 4 and 6).
 */
#include "app/logic/choice/thread_counts.h"

#include <algorithm>

void applyProcessorThreadCounts(vd_global& s, int n) {
    constexpr int kMostThreads = 32;
    if (n <= 1) {
        s.setUseThreads(false);
        s.setLoaderThreads(0);
        s.setEncoderThreads(0);
    } else if (n == 2) {
        s.setUseThreads(true);
        s.setLoaderThreads(1);
        s.setEncoderThreads(2);
    } else {
        s.setUseThreads(true);
        s.setLoaderThreads(std::min(n / 2, kMostThreads));
        s.setEncoderThreads(std::min(3 * n / 4, kMostThreads));
    }
    s.setJ2KDecoder(0);
}
