// Runs a test body once for every vector target compiled in and supported by this
// processor, so each vectorised form meets the reference, not only the one this machine
// would pick.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <hwy/targets.h>

namespace lv_test {

inline void forEachTarget(const std::function<void(const std::string&)>& fn) {
    for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        fn(hwy::TargetName(target));
    }
    hwy::SetSupportedTargetsForTest(0);
}

}  // namespace lv_test
