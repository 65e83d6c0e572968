/*
 * Snapshots the budget and both thread counts when made and writes the counts back in the
 * destructor, so the limit calls may change the settings freely in between.
 */
#include "app/logic/thread_budget.h"

#include <algorithm>

JobThreadBudget::JobThreadBudget(vd_global& settings)
    : settings_(settings),
      budget_(settings.getThreadBudget()),
      loaders_(settings.getLoaderThreads()),
      encoders_(settings.getEncoderThreads()) {}

JobThreadBudget::~JobThreadBudget() {
    settings_.setLoaderThreads(loaders_);
    settings_.setEncoderThreads(encoders_);
}

void JobThreadBudget::limitConversion() {
    if (loaders_ + encoders_ > budget_) {
        // A budget of 8 gives 4 loaders and 8 encoders; a budget of 5 gives 2 loaders.
        settings_.setLoaderThreads(budget_ / 2);
        settings_.setEncoderThreads(budget_);
    }
}

void JobThreadBudget::limitVerify() {
    if (loaders_ > 0)
        settings_.setLoaderThreads(std::min(loaders_ + encoders_, budget_));
}

void JobThreadBudget::restoreLoaders() { settings_.setLoaderThreads(loaders_); }
