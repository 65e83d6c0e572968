// The base of tests that convert whole files: a scratch folder of their own, the settings
// object's thread counts and the driver's output factory restored after each test, and the
// files a run wrote: one file's bytes, a folder's files by path, a tile's place by its name.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "engine/lumivexer.h"
#include "formats/output_factory.h"
#include "support/thread_settings.h"

namespace lv_test {

using Tree = std::map<std::string, std::vector<uint8_t>>;

// The whole file; empty when it cannot be read.
inline std::vector<uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Writes the file anew with these bytes.
inline void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Every file under root, by its path relative to root.
inline Tree readTree(const std::filesystem::path& root) {
    Tree tree;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file())
            tree[std::filesystem::relative(e.path(), root).string()] = readFile(e.path());
    return tree;
}

// Level z, column x, row y of a folder tile's name ("TileGroupN/z-x-y.jpg").
inline bool tileName(const std::string& name, int* z, int* x, int* y) {
    const size_t slash = name.find('/');
    if (slash == std::string::npos)
        return false;
    char dash1 = 0, dash2 = 0;
    std::istringstream in(name.substr(slash + 1));
    return bool(in >> *z >> dash1 >> *x >> dash2 >> *y) && dash1 == '-' && dash2 == '-';
}

class ConversionScratch : public ThreadSettingsTest {
protected:
    explicit ConversionScratch(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override {
        std::random_device rd;
        scratch_ = std::filesystem::temp_directory_path() / (prefix_ + std::to_string(rd()));
        std::filesystem::create_directories(scratch_);
        ThreadSettingsTest::SetUp();
        factory_ = getOutputFactory();
        setOutputFactory(createOutputForOption);
    }
    void TearDown() override {
        ThreadSettingsTest::TearDown();
        setOutputFactory(factory_);
        std::error_code ec;
        std::filesystem::remove_all(scratch_, ec);
    }

    std::filesystem::path scratch_;

private:
    std::string prefix_;
    vd_output_factory factory_ = nullptr;
};

}  // namespace lv_test
