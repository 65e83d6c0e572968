/*
 * Decodes strips on a thread of its own, one strip ahead of the consumer, into two slots used in
 * turn: strip s always lands in slot s % 2. Each slot moves from free to decoding to ready to lent
 * and back to free, under one mutex, and one condition variable wakes whichever side waits on a
 * change. start launches run, take blocks until the wanted strip is ready and lends its buffers,
 * release hands the slot back, and end sets quit, joins the thread and returns its times. The
 * destructor calls end, so the thread is joined before any member goes away.
 */
#include "engine/strip_ahead.h"

#include <chrono>
#include <system_error>

#include "platform/threads.h"

using vd_platform::secondsSince;
using vd_platform::threadCpuSeconds;

vd_strip_decode_ahead::vd_strip_decode_ahead(int strips, Source source)
    : strips_(strips), source_(std::move(source)) {}

vd_strip_decode_ahead::~vd_strip_decode_ahead() { end(); }

bool vd_strip_decode_ahead::start() {
    // A second start while a thread exists is refused, as is a source with no decode function.
    if (thread_.joinable() || !source_.decode)
        return false;
    // Every tile waits for this thread: it runs at the encoders' priority, or eight busy
    // encoders would leave it a fraction of a core.
    try {
        thread_ = vd_platform::startThread([this] { run(); },
                                           vd_platform::vd_thread_priority::aboveNormal);
    } catch (const std::system_error&) {
        // A failed launch leaves thread_ empty, so end later has nothing to join.
        return false;
    }
    return true;
}

void vd_strip_decode_ahead::run() {
    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuSeconds();
    double waited = 0.0;
    for (int s = 0; s < strips_; ++s) {
        // With two slots, strip 2 reuses strip 0's slot, so the decoder can never get more than
        // one strip ahead of the strip still lent out.
        Slot& slot = slots_[s % kSlots];
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The slot's last strip may still be lent to the cutter: its tiles are being
            // copied out of these buffers, which must not change under them.
            const auto waitStart = std::chrono::steady_clock::now();
            changed_.wait(lock, [&] { return quit_ || slot.state == State::free; });
            // Only time spent blocked here counts as waited.
            waited += secondsSince(waitStart);
            if (quit_)
                break;
            slot.state = State::decoding;
            slot.strip = s;
        }
        // The decode runs outside the lock, so take and release are not held up while a strip is
        // read.
        const bool stop = source_.stopped && source_.stopped();
        const bool ok = !stop && source_.decode(slot.buffers);
        // The reader's text is asked for only on a real failure, not when stopped and not when no
        // reason function is set.
        const std::string reason = ok || stop || !source_.reason ? std::string() : source_.reason();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop) {
                // A stopped strip never becomes ready; take then wakes on finished_ and returns
                // false for it.
                slot.state = State::free;
                break;
            }
            slot.ok = ok;
            slot.reason = reason;
            slot.state = State::ready;
        }
        changed_.notify_all();
        // A failed strip is still published as ready with ok false before the loop ends, so its
        // taker gets the reason.
        if (!ok && !source_.keepGoing)
            break;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        // The times are written under the lock and read by end after the join.
        times_ = {secondsSince(wallStart), threadCpuSeconds() - cpuStart, waited};
    }
    changed_.notify_all();
}

bool vd_strip_decode_ahead::take(int s, vd_strip_buffers** buffers, bool* ok,
                                 std::string* reason) {
    if (s < 0 || s >= strips_)
        return false;
    Slot& slot = slots_[s % kSlots];
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
        // finished_ and quit_ also end the wait, so a strip that will never be decoded makes take
        // return instead of blocking forever.
        return (slot.state == State::ready && slot.strip == s) || finished_ || quit_;
    });
    // A strip that is ready stays takeable after finished_; any other slot contents mean the strip
    // is not coming.
    if (slot.state != State::ready || slot.strip != s)
        return false;
    slot.state = State::lent;
    *buffers = &slot.buffers;
    *ok = slot.ok;
    *reason = slot.reason;
    return true;
}

void vd_strip_decode_ahead::release(int s) {
    if (s < 0)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Slot& slot = slots_[s % kSlots];
        // A release for a strip that is not currently lent, or whose slot already holds a later
        // strip, is ignored.
        if (slot.strip != s || slot.state != State::lent)
            return;
        slot.state = State::free;
    }
    changed_.notify_all();
}

vd_strip_decode_times vd_strip_decode_ahead::end() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // quit_ wakes both the decoder waiting for a slot and any take; a decode already running
        // is not interrupted.
        quit_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    // end may run twice, once from the destructor; the second call finds nothing to join and
    // returns the same times.
    return times_;
}
