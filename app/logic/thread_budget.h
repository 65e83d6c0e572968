// The conversion worker's hold on the settings object's thread counts for one job.
#pragma once

#include "core/global.h"

// Remembers the loader and encoder thread counts when made and sets both back when it goes,
// so the counts a job was limited to never outlive the job. Only one job runs at a time,
// which is what makes changing the process-wide counts for a job safe.
class JobThreadBudget {
public:
    explicit JobThreadBudget(vd_global& settings);
    ~JobThreadBudget();
    JobThreadBudget(const JobThreadBudget&) = delete;
    JobThreadBudget& operator=(const JobThreadBudget&) = delete;

    // A conversion whose loader and encoder threads together exceed the budget runs with
    // half the budget in loaders and the whole budget in encoders.
    void limitConversion();
    // A verify run has no encoders to speak of: with loader threads at all, it gives the
    // loaders the threads of both pools, up to the budget.
    void limitVerify();
    // Puts the loader count back (the end of a verify run's levels).
    void restoreLoaders();

    int budget() const { return budget_; }
    int loaders() const { return loaders_; }
    int encoders() const { return encoders_; }

private:
    vd_global& settings_;
    const int budget_;
    const int loaders_;
    const int encoders_;
};
