// Intrusive reference counting shared by every converter object, its smart pointer,
// and the helpers through which factories hand out new objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

class vd_refcount {
public:
    vd_refcount() = default;
    vd_refcount(const vd_refcount&) : count_(0) {}
    vd_refcount& operator=(const vd_refcount&) { return *this; }

    virtual ~vd_refcount() = default;

    // Returns the count after the increment.
    virtual int addRef() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }

    // Returns the count after the decrement. At zero the object runs onFinalRelease
    // and deletes itself; the result of a final release is not meant to be used.
    virtual int release() {
        const int left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            onFinalRelease();
            delete this;
        }
        return left;
    }

    virtual void onFinalRelease() {}

    // For tests and diagnostics only: the count may change at any moment.
    int refCountForTesting() const { return count_.load(std::memory_order_relaxed); }

private:
    std::atomic<int32_t> count_{0};
};

// Holds exactly one reference on its object while it is not null.
template <typename T>
class vd_ptr {
public:
    vd_ptr() = default;
    vd_ptr(std::nullptr_t) {}
    // Takes a reference of its own; the caller keeps whatever reference it had.
    vd_ptr(T* p) : p_(p) {
        if (p_)
            p_->addRef();
    }
    vd_ptr(const vd_ptr& other) : vd_ptr(other.p_) {}
    template <typename U>
    vd_ptr(const vd_ptr<U>& other) : vd_ptr(other.get()) {}
    vd_ptr(vd_ptr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ~vd_ptr() { releasePtr(); }

    vd_ptr& operator=(const vd_ptr& other) {
        assignPtr(other.p_);
        return *this;
    }
    vd_ptr& operator=(vd_ptr&& other) noexcept {
        if (this != &other) {
            T* old = std::exchange(p_, std::exchange(other.p_, nullptr));
            if (old)
                old->release();
        }
        return *this;
    }
    vd_ptr& operator=(T* p) {
        assignPtr(p);
        return *this;
    }
    vd_ptr& operator=(std::nullptr_t) {
        releasePtr();
        return *this;
    }

    // New object first, old one after: assigning a holder to itself keeps the object.
    void assignPtr(T* p) {
        if (p)
            p->addRef();
        T* old = p_;
        p_ = p;
        if (old)
            old->release();
    }

    void releasePtr() {
        if (T* old = std::exchange(p_, nullptr))
            old->release();
    }

    // Adopts a reference that the caller already holds (a factory's first reference),
    // releasing whatever the holder had before.
    void attach(T* p) {
        T* old = p_;
        p_ = p;
        if (old && old != p)
            old->release();
    }

    // Hands the reference to the caller; the holder becomes null.
    T* detach() { return std::exchange(p_, nullptr); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    operator T*() const { return p_; }

private:
    T* p_ = nullptr;
};

// Clean-up of a holder that keeps one interface pointer: release it when set.
template <typename T>
inline void releaseInnerRef(vd_ptr<T>& holder) {
    holder.releasePtr();
}

// Resets of holders typed as the output and log-sink interfaces. Both interfaces share
// one count through their virtual base, so releasing through either reaches it.
class vd_zoomoutput_base;
class vd_logoutput_base;
template <typename T = vd_zoomoutput_base>
inline void releaseOutputPtr(vd_ptr<T>& holder) {
    holder.releasePtr();
}
template <typename T = vd_logoutput_base>
inline void releaseLogOutputPtr(vd_ptr<T>& holder) {
    holder.releasePtr();
}

// Factory helpers. A new object starts at a count of 0; the factory takes the first
// reference and hands the object out holding exactly that one.

// Returned-pointer form: the new object with one reference, or null when allocation fails.
template <typename T, typename... Args>
T* vd_newObject(Args&&... args) {
    T* obj = new (std::nothrow) T(std::forward<Args>(args)...);
    if (obj)
        obj->addRef();
    return obj;
}

// Out-pointer form: stores the new object into *out and returns true. A null out-pointer
// or a failed allocation returns false and leaves *out as it was. An object the holder
// had before is released, never leaked.
template <typename T, typename Holder, typename... Args>
bool vd_createInto(vd_ptr<Holder>* out, Args&&... args) {
    if (!out)
        return false;
    T* obj = vd_newObject<T>(std::forward<Args>(args)...);
    if (!obj)
        return false;
    out->attach(obj);
    return true;
}
