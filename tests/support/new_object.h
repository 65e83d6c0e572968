// A new reference-counted object held by a vd_ptr that has its one reference: what tests
// hand the driver as sources, outputs and logs.
#pragma once

#include <utility>

#include "core/refcount.h"

namespace lv_test {

template <class T, class... A>
vd_ptr<T> make(A&&... a) {
    vd_ptr<T> p;
    p.attach(vd_newObject<T>(std::forward<A>(a)...));
    return p;
}

}  // namespace lv_test
