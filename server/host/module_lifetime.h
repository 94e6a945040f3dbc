#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// The server module's lifetime rule. Every live configuration object and every
// client lock of the class object holds one lock. When the count falls to
// zero the shutdown monitor is woken; it posts the quit request once the
// count has stayed at zero, with no lock or unlock in between, for the whole
// shutdown time-out. A module that never had a lock never quits by itself.
//
// Threads: Lock and Unlock may be called from any thread. StartMonitor and
// StopMonitor are called by the main thread. postQuit runs on the monitor
// thread (or, with delayed shutdown off, on the thread that unlocked).
namespace kivo::host {

class ModuleLifetime {
  public:
    static constexpr std::chrono::milliseconds kShutdownTimeout{5000};
    static constexpr std::chrono::milliseconds kPauseAfterRevoke{1000};

    explicit ModuleLifetime(std::function<void()> postQuit,
                            std::chrono::milliseconds timeout = kShutdownTimeout);
    ~ModuleLifetime();  // stops the monitor
    ModuleLifetime(const ModuleLifetime&) = delete;
    ModuleLifetime& operator=(const ModuleLifetime&) = delete;

    long Lock();
    long Unlock();

    // Switched off when the class object could not be registered: the last
    // unlock then posts the quit request at once.
    void SetDelayedShutdown(bool on) { delayedShutdown_ = on; }
    bool DelayedShutdown() const { return delayedShutdown_; }

    // Starts the monitor thread. False if it could not be started.
    bool StartMonitor();
    // Ends the monitor thread without posting (the process is leaving anyway).
    void StopMonitor();

  private:
    void Monitor();
    // Waits for the shutdown event (auto-reset). False if StopMonitor asked
    // the monitor to end; nullopt-like timeouts are reported through timedOut.
    bool WaitForEvent(std::chrono::milliseconds timeout, bool& timedOut);
    void SignalEvent();

    const std::function<void()> postQuit_;
    const std::chrono::milliseconds timeout_;
    std::atomic<bool> delayedShutdown_{true};
    std::atomic<long> lockCount_{0};
    std::atomic<bool> activity_{false};

    std::mutex eventMutex_;  // guards eventSignaled_ and stopRequested_
    std::condition_variable eventChanged_;
    bool eventSignaled_ = false;
    bool stopRequested_ = false;

    std::thread monitor_;  // main thread only
};

}  // namespace kivo::host
