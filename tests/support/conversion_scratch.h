// The base of tests that convert whole files into folders: a scratch folder of their own,
// the settings object's thread counts and the driver's output factory restored after each
// test, and the files a run wrote, by path.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "core/global.h"
#include "engine/lumivexer.h"
#include "formats/output_factory.h"

namespace lv_test {

using Tree = std::map<std::string, std::vector<uint8_t>>;

// Every file under root, by its path relative to root.
inline Tree readTree(const std::filesystem::path& root) {
    Tree tree;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            tree[std::filesystem::relative(e.path(), root).string()] =
                std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
        }
    return tree;
}

class ConversionScratch : public ::testing::Test {
protected:
    explicit ConversionScratch(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override {
        std::random_device rd;
        scratch_ = std::filesystem::temp_directory_path() / (prefix_ + std::to_string(rd()));
        std::filesystem::create_directories(scratch_);
        getGlobal(&global_);
        loaders_ = global_->getLoaderThreads();
        encoders_ = global_->getEncoderThreads();
        useThreads_ = global_->getUseThreads();
        factory_ = getOutputFactory();
        setOutputFactory(createOutputForOption);
    }
    void TearDown() override {
        global_->setLoaderThreads(loaders_);
        global_->setEncoderThreads(encoders_);
        global_->setUseThreads(useThreads_);
        setOutputFactory(factory_);
        std::error_code ec;
        std::filesystem::remove_all(scratch_, ec);
    }

    std::filesystem::path scratch_;
    vd_ptr<vd_global> global_;

private:
    std::string prefix_;
    int loaders_ = 0, encoders_ = 0;
    bool useThreads_ = false;
    vd_output_factory factory_ = nullptr;
};

}  // namespace lv_test
