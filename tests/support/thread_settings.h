// The base of tests that set the settings object's thread counts: the process-wide counts
// the test found are put back after it, whatever it set.
#pragma once

#include <gtest/gtest.h>

#include "core/global.h"

namespace lv_test {

class ThreadSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        getGlobal(&global_);
        loaders_ = global_->getLoaderThreads();
        encoders_ = global_->getEncoderThreads();
        useThreads_ = global_->getUseThreads();
    }
    void TearDown() override {
        global_->setLoaderThreads(loaders_);
        global_->setEncoderThreads(encoders_);
        global_->setUseThreads(useThreads_);
    }

    vd_ptr<vd_global> global_;

private:
    int loaders_ = 0, encoders_ = 0;
    bool useThreads_ = false;
};

}  // namespace lv_test
