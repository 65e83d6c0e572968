/*
 * Tests the intrusive count and its vd_ptr holder. vd_newObject hands back an object holding one
 * reference, and the last release calls onFinalRelease and deletes it. Holders copy, assign, reset
 * and self-assign without losing count. vd_createInto replaces what a holder held and leaves the
 * holder alone on failure. Interfaces sharing a virtual base share one count, and racing last
 * releases delete exactly once.
 */
#include "core/refcount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Counted by destructors and by onFinalRelease, and reset before each test so that every test
// checks only its own objects.
std::atomic<int> g_deleted{0};
std::atomic<int> g_finalReleases{0};

struct Counted : vd_refcount {
    explicit Counted(int v = 0) : value(v) {}
    ~Counted() override { g_deleted.fetch_add(1); }
    void onFinalRelease() override { g_finalReleases.fetch_add(1); }
    int value;
};

// Two interfaces sharing one count through the virtual base.
struct SinkA : virtual vd_refcount {
    virtual int a() = 0;
};
struct SinkB : virtual vd_refcount {
    virtual int b() = 0;
};
// Both derives from vd_refcount twice but virtually, so SinkA and SinkB holders touch the same
// count.
struct Both : SinkA, SinkB {
    ~Both() override { g_deleted.fetch_add(1); }
    int a() override { return 1; }
    int b() override { return 2; }
};

class RefcountTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_deleted = 0;
        g_finalReleases = 0;
    }
};

TEST_F(RefcountTest, NewObjectStartsAtZeroAndFactoryTakesOneReference) {
    Counted* raw = vd_newObject<Counted>(7);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->refCountForTesting(), 1);
    EXPECT_EQ(raw->addRef(), 2);
    EXPECT_EQ(raw->release(), 1);
    raw->release();
    EXPECT_EQ(g_deleted, 1);
    EXPECT_EQ(g_finalReleases, 1);
}

TEST_F(RefcountTest, AssignmentAndResetKeepCountsRight) {
    vd_ptr<Counted> a;
    // attach takes over the factory's reference without adding one, which is why the count is back
    // to 1 once the inner holders go.
    a.attach(vd_newObject<Counted>(1));
    {
        vd_ptr<Counted> b = a;
        EXPECT_EQ(a->refCountForTesting(), 2);
        vd_ptr<Counted> c;
        c = b;  // empty holder takes one reference
        EXPECT_EQ(a->refCountForTesting(), 3);
        c = nullptr;  // releases the old object
        EXPECT_EQ(a->refCountForTesting(), 2);
    }
    EXPECT_EQ(a->refCountForTesting(), 1);
    EXPECT_EQ(g_deleted, 0);
    a.releasePtr();
    EXPECT_EQ(g_deleted, 1);
    EXPECT_FALSE(a);
}

TEST_F(RefcountTest, SelfAssignmentKeepsTheOnlyReference) {
    vd_ptr<Counted> p;
    p.attach(vd_newObject<Counted>(42));
    vd_ptr<Counted>& alias = p;
    // Assigning a holder its own object keeps the count at 1; releasing before adding would delete
    // the only object.
    p = alias;
    p.assignPtr(p.get());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->value, 42);
    EXPECT_EQ(p->refCountForTesting(), 1);
    EXPECT_EQ(g_deleted, 0);
}

TEST_F(RefcountTest, OutPointerFactoryReleasesTheHoldersOldObject) {
    vd_ptr<Counted> holder;
    ASSERT_TRUE(vd_createInto<Counted>(&holder, 1));
    // The second call releases the object from the first, so one deletion is counted while the
    // holder keeps the new one.
    ASSERT_TRUE(vd_createInto<Counted>(&holder, 2));
    EXPECT_EQ(holder->value, 2);
    EXPECT_EQ(holder->refCountForTesting(), 1);
    EXPECT_EQ(g_deleted, 1);  // the first object, not leaked
}

// Its nothrow operator new returns null, and the test expects both vd_newObject and vd_createInto
// to fail on it.
struct Unallocatable : vd_refcount {
    static void* operator new(std::size_t, const std::nothrow_t&) noexcept { return nullptr; }
};

TEST_F(RefcountTest, FailedFactoryLeavesTheOutPointerAsItWas) {
    vd_ptr<vd_refcount> holder;
    holder.attach(vd_newObject<Counted>(5));
    vd_refcount* before = holder.get();
    EXPECT_FALSE(vd_createInto<Unallocatable>(&holder));
    EXPECT_EQ(holder.get(), before);
    EXPECT_EQ(vd_newObject<Unallocatable>(), nullptr);
    EXPECT_FALSE(vd_createInto<Counted>(static_cast<vd_ptr<Counted>*>(nullptr), 1));
}

TEST_F(RefcountTest, InterfacesWithVirtualBaseShareOneCount) {
    Both* obj = vd_newObject<Both>();
    vd_ptr<SinkA> a(obj);
    vd_ptr<SinkB> b(obj);
    // Drops the factory's reference, leaving the two holders' count of 2.
    obj->release();  // the factory's reference
    EXPECT_EQ(a->refCountForTesting(), 2);
    releaseOutputPtr(a);
    EXPECT_EQ(g_deleted, 0);
    EXPECT_EQ(b->b(), 2);
    releaseLogOutputPtr(b);
    EXPECT_EQ(g_deleted, 1);
}

TEST_F(RefcountTest, ConcurrentLastReleasesDeleteExactlyOnce) {
    // Each round gives the object a count of 2 and lets two threads drop one each at the same
    // moment. One delete and one final-release call per round means exactly one thread saw the
    // last release.
    constexpr int kRounds = 2000;
    for (int round = 0; round < kRounds; ++round) {
        Counted* obj = vd_newObject<Counted>();
        obj->addRef();
        std::atomic<bool> go{false};
        auto drop = [&] {
            while (!go.load(std::memory_order_acquire)) {
            }
            obj->release();
        };
        std::thread t1(drop), t2(drop);
        go.store(true, std::memory_order_release);
        t1.join();
        t2.join();
    }
    EXPECT_EQ(g_deleted, kRounds);
    EXPECT_EQ(g_finalReleases, kRounds);
}

TEST_F(RefcountTest, ManyThreadsSharingHoldersBalanceTheCount) {
    vd_ptr<Counted> shared;
    shared.attach(vd_newObject<Counted>());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&shared] {
            for (int i = 0; i < 10000; ++i) {
                // Holders built from the raw pointer and then copied add and drop references on 8
                // threads; when all finish, only the outer holder's 1 remains.
                vd_ptr<Counted> local(shared.get());
                vd_ptr<Counted> copy = local;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(shared->refCountForTesting(), 1);
    EXPECT_EQ(g_deleted, 0);
}

}  // namespace
