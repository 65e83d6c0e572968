// The one settings object of the process: thread budget and counts, qualities, tile
// size, resampling, colour space, chroma subsampling and the log sink. The application
// fills it; the converter, the writers and the readers read it from their own threads.
#pragma once

#include <atomic>
#include <mutex>

#include "core/refcount.h"

class vd_logoutput_base;

class vd_global_base {};

class vd_global : public vd_global_base, public vd_refcount {
public:
    // Most encoder threads a conversion runs.
    static constexpr int kMaxEncoderThreads = 12;

    vd_global() = default;
    ~vd_global() override;
    vd_global(const vd_global&) = delete;
    vd_global& operator=(const vd_global&) = delete;

    virtual bool getUseSourceTileSize() { return useSourceTileSize_; }
    virtual void setUseSourceTileSize(bool v) { useSourceTileSize_ = v; }
    virtual void setThreadBudget(int v) { threadBudget_ = v; }
    virtual int getThreadBudget() { return threadBudget_; }
    virtual void setLoaderThreads(int v) { loaderThreads_ = v; }
    virtual int getLoaderThreads() { return loaderThreads_; }
    // Stores the smaller of v and 12 and returns what it stored.
    virtual int setEncoderThreads(int v);
    virtual int getEncoderThreads() { return encoderThreads_; }
    virtual void setUseThreads(bool v) { useThreads_ = v; }
    virtual bool getUseThreads() { return useThreads_; }
    virtual int getJ2KDecoder() { return j2kDecoder_; }
    // Only the built-in decoder (0) exists; any other choice is reported and ignored.
    virtual void setJ2KDecoder(int v);
    virtual bool getSpareFlagA() { return spareFlagA_; }
    virtual bool getSpareFlagB() { return spareFlagB_; }
    virtual void setSpareFlagB(bool v) { spareFlagB_ = v; }
    // Asked afresh on every call.
    virtual int getProcessorCount();
    virtual void setQuality(int v) { quality_ = v; }
    virtual int getQuality() { return quality_; }
    virtual void setJ2KQuality(int v) { j2kQuality_ = v; }
    virtual int getJ2KQuality() { return j2kQuality_; }
    virtual void setMaxQuality(int v) { maxQuality_ = v; }
    virtual int getMaxQuality() { return maxQuality_; }
    virtual void setSpareFlagC(bool v) { spareFlagC_ = v; }
    virtual bool getSpareFlagC() { return spareFlagC_; }
    virtual int getOutputColorspace() { return outputColorspace_; }
    virtual void setOutputColorspace(int v) { outputColorspace_ = v; }
    virtual void setSubsampling(int v) { subsampling_ = v; }
    virtual int getSubsampling() { return subsampling_; }
    virtual bool getUseSourceSubsampling() { return useSourceSubsampling_; }
    virtual void setUseSourceSubsampling(bool v) { useSourceSubsampling_ = v; }
    virtual void setPreferredTileSize(int v) { preferredTileSize_ = v; }
    virtual int getPreferredTileSize() { return preferredTileSize_; }
    virtual void setInterpolation(int v) { resampleCode_ = v; }
    virtual int getInterpolation() { return resampleCode_; }
    virtual void setJobFlag(bool v) { jobFlag_ = v; }
    virtual bool getJobFlag() { return jobFlag_; }
    virtual void setOptimizedHuffman(bool v) { optimizedHuffman_ = v; }
    virtual bool getOptimizedHuffman() { return optimizedHuffman_; }
    // Takes a reference on the new sink (may be null) and releases the old one.
    virtual void setLogOutput(vd_logoutput_base* sink);
    // With a sink set, stores it in *out with one more reference for the caller; with
    // none, leaves *out untouched.
    virtual void getLogOutput(vd_ptr<vd_logoutput_base>* out);

private:
    // Engine threads read these while the worker may lower and restore the thread
    // counts around a job, hence atomics.
    std::mutex sinkLock_;  // the sink's swap and its handing out with a reference
    vd_logoutput_base* logSink_ = nullptr;
    std::atomic<bool> optimizedHuffman_{false};
    std::atomic<bool> jobFlag_{false};
    std::atomic<bool> useSourceTileSize_{true};
    std::atomic<int> threadBudget_{2};
    std::atomic<int> resampleCode_{2};
    std::atomic<int> preferredTileSize_{256};
    std::atomic<int> loaderThreads_{0};
    std::atomic<int> encoderThreads_{0};
    std::atomic<bool> useThreads_{false};
    std::atomic<bool> spareFlagA_{false};
    std::atomic<bool> spareFlagB_{false};
    std::atomic<int> j2kDecoder_{0};
    std::atomic<int> quality_{50};
    std::atomic<int> maxQuality_{80};
    std::atomic<int> j2kQuality_{50};
    std::atomic<int> subsampling_{4};
    std::atomic<bool> useSourceSubsampling_{true};
    std::atomic<bool> spareFlagC_{false};
    std::atomic<int> outputColorspace_{3};
};

// The access function: stores the settings object in *out with one more reference for
// the caller and returns it, creating it with its defaults on first use. A null out gives
// null; so does a failed creation, and the next call tries again.
vd_global* getGlobal(vd_ptr<vd_global>* out);

// Registers releaseGlobalAtExit once; a static initialiser calls it.
void initGlobalRelease();
// Drops the process-wide holder's reference when the object exists.
void releaseGlobalAtExit();
