/*
 * Holds the process-wide settings object and its log sink. getGlobal creates the object under
 * g_globalLock on first use and hands out counted references. A static registration object
 * registers an atexit handler once, and that handler drops the holder's reference. The sink is
 * swapped under sinkLock_, and the reference on the replaced sink is dropped after the lock is let
 * go.
 */
#include "core/global.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/output.h"
#include "platform/threads.h"

vd_global::~vd_global() {
    // Drops the reference that setLogOutput took on the sink still installed.
    if (logSink_)
        logSink_->release();
}

int vd_global::setEncoderThreads(int v) {
    // For example, v = 20 stores 12, while 5, 0 or a negative value is stored unchanged.
    const int stored = std::min(v, kMaxEncoderThreads);
    encoderThreads_ = stored;
    return stored;
}

void vd_global::setJ2KDecoder(int v) {
    switch (v) {
    case 0:
        j2kDecoder_ = 0;
        break;
    case 1:
        std::fprintf(stderr, "JASPER JPEG2000 decoder not available\n");
        break;
    case 2:
        std::fprintf(stderr, "OpenJPEG JPEG2000 decoder not available\n");
        break;
    default:
        std::fprintf(stderr, "Unsupported J2K decoder\n");
        break;
    }
}

int vd_global::getProcessorCount() {
    return vd_platform::processorCount();
}

void vd_global::setLogOutput(vd_logoutput_base* sink) {
    // The new sink gains its reference before the old one loses its own, so passing in the sink
    // already installed never lets its count reach zero in between.
    if (sink)
        sink->addRef();
    vd_logoutput_base* old;
    {
        std::lock_guard<std::mutex> guard(sinkLock_);
        old = logSink_;
        logSink_ = sink;
    }
    // Outside the lock: the old sink's destructor may log.
    if (old)
        old->release();
}

void vd_global::getLogOutput(vd_ptr<vd_logoutput_base>* out) {
    if (!out)
        return;
    std::lock_guard<std::mutex> guard(sinkLock_);
    if (logSink_)
        out->assignPtr(logSink_);
}

namespace {

std::mutex g_globalLock;
vd_global* g_global = nullptr;  // the process-wide holder's reference

struct GlobalReleaseRegistration {
    // Runs during this file's static initialisation, so the exit handler is in place before any
    // later call can create the object.
    GlobalReleaseRegistration() { initGlobalRelease(); }
} g_registration;

}  // namespace

vd_global* getGlobal(vd_ptr<vd_global>* out) {
    if (!out)
        return nullptr;
    std::lock_guard<std::mutex> guard(g_globalLock);
    if (!g_global)
        g_global = vd_newObject<vd_global>();
    if (!g_global) {
        out->releasePtr();
        return nullptr;
    }
    out->assignPtr(g_global);
    return g_global;
}

void initGlobalRelease() {
    // A function-local static is initialised once even under concurrent calls, so repeated calls
    // register the handler only once.
    static const bool registered = (std::atexit(releaseGlobalAtExit), true);
    (void)registered;
}

void releaseGlobalAtExit() {
    vd_global* held;
    {
        std::lock_guard<std::mutex> guard(g_globalLock);
        // The pointer is taken and cleared under the lock and released outside it, so the
        // destructor runs without g_globalLock held; a later getGlobal creates a fresh object.
        held = g_global;
        g_global = nullptr;
    }
    if (held)
        held->release();
}
