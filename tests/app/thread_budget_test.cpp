/*
 * Checks JobThreadBudget, which limits the loader and encoder thread counts of a global object for
 * one job and puts them back when it leaves scope. Each case sets a budget and starting counts,
 * applies the conversion or verify limit, checks the counts while limited, then checks that the
 * starting counts and the budget return; verify cases also check that restoreLoaders brings the
 * loader count back early.
 */
#include "app/logic/thread_budget.h"

#include <gtest/gtest.h>

#include "core/refcount.h"

namespace {

struct BudgetCase {
    const char* name;
    int budget, loaders, encoders;
    bool verify;
    int duringLoaders, duringEncoders;
};

// Worked examples: budget 5 with 4 loaders and 8 encoders gives 2 loaders, half of 5 rounded down,
// and 5 encoders; budget 20 with 16 and 12 gives 10 loaders and keeps all 12 encoders, already
// within it.
const BudgetCase kCases[] = {
    {"default budget on a multi-processor machine", 2, 1, 2, false, 1, 2},
    {"within the budget: unchanged", 8, 2, 4, false, 2, 4},
    {"over the budget: half in loaders, all in encoders", 2, 4, 8, false, 1, 2},
    {"odd budget rounds the loaders down", 5, 4, 8, false, 2, 5},
    {"budget of one leaves the driver reading itself", 1, 1, 1, false, 0, 1},
    {"budget above the encoder cap", 20, 16, 12, false, 10, 12},
    {"verify gives the loaders both pools up to the budget", 3, 2, 4, true, 3, 4},
    {"verify within the budget", 16, 2, 4, true, 6, 4},
    {"verify without loader threads reads in the driver", 4, 0, 4, true, 0, 4},
};

TEST(JobThreadBudget, LimitsForTheJobAndRestoresAfterwards) {
    for (const BudgetCase& c : kCases) {
        SCOPED_TRACE(c.name);
        vd_ptr<vd_global> g;
        g.attach(vd_newObject<vd_global>());
        g->setThreadBudget(c.budget);
        g->setLoaderThreads(c.loaders);
        g->setEncoderThreads(c.encoders);
        {
            // Each case gets a fresh global object, so no limit carries over from the previous
            // case.
            JobThreadBudget budget(*g);
            if (c.verify)
                budget.limitVerify();
            else
                budget.limitConversion();
            EXPECT_EQ(g->getLoaderThreads(), c.duringLoaders);
            EXPECT_EQ(g->getEncoderThreads(), c.duringEncoders);
            if (c.verify) {
                // The loader count can be restored before the budget object is destroyed.
                budget.restoreLoaders();
                EXPECT_EQ(g->getLoaderThreads(), c.loaders);
            }
        }
        EXPECT_EQ(g->getLoaderThreads(), c.loaders);
        EXPECT_EQ(g->getEncoderThreads(), c.encoders);
        EXPECT_EQ(g->getThreadBudget(), c.budget);
    }
}

}  // namespace
