// Strips decoded one ahead of the thread that cuts them into tiles. Decoding a strip is
// the one part of the strip path that cannot be shared out, so a thread of its own does
// only that, into buffers it takes turns with, while the strip-reader thread cuts the
// strip before into tiles and paces the queue.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/imagecontainer.h"

// The three buffers one strip is decoded into (Y, Cb, Cr, or the first alone).
struct vd_strip_buffers {
    vd_ptr<imageContainer> planes[3];
};

// How the decoding thread spent its time, for benchmarks.
struct vd_strip_decode_times {
    double wall = 0.0;
    double cpu = 0.0;
    double waited = 0.0;  // for a buffer the cutter still held
};

class vd_strip_decode_ahead {
public:
    // decode reads the next strip into the buffers (false: the read failed), reason gives
    // the reader's text for such a failure, and keepGoing says whether to read on after
    // one. stopped is asked before every strip: true ends the decoding.
    struct Source {
        std::function<bool(vd_strip_buffers&)> decode;
        std::function<std::string()> reason;
        bool keepGoing = false;
        std::function<bool()> stopped;
    };

    vd_strip_decode_ahead(int strips, Source source);
    ~vd_strip_decode_ahead();  // ends and joins the thread
    vd_strip_decode_ahead(const vd_strip_decode_ahead&) = delete;
    vd_strip_decode_ahead& operator=(const vd_strip_decode_ahead&) = delete;

    // False when the thread cannot start: the caller then decodes in its own thread.
    bool start();

    // Waits for strip s (strips are taken in order) and lends its buffers until release.
    // False when the strip will never come (decoding stopped before it); *ok false when
    // its read failed, *reason then holding the reader's text.
    bool take(int s, vd_strip_buffers** buffers, bool* ok, std::string* reason);
    // The buffers of strip s are free to be decoded into again.
    void release(int s);

    // Ends the thread (a strip being decoded is finished first) and returns its times.
    vd_strip_decode_times end();

private:
    static constexpr int kSlots = 2;
    enum class State { free, decoding, ready, lent };
    struct Slot {
        State state = State::free;
        int strip = -1;
        bool ok = false;
        std::string reason;
        vd_strip_buffers buffers;
    };

    void run();

    const int strips_;
    Source source_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Slot slots_[kSlots];
    bool quit_ = false;     // asked to end
    bool finished_ = false; // the thread has ended
    vd_strip_decode_times times_;
    std::thread thread_;
};
