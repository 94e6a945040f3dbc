/*
 * Counts locks and lets a monitor thread post the quit request after a quiet spell at zero. Unlock
 * wakes that thread through an auto-reset event, and Monitor then waits one time-out at a time
 * until a wait passes without a new signal. StopMonitor uses the same condition variable to end
 * the thread and joins it, also from the destructor.
 */
#include "server/host/module_lifetime.h"

#include <pthread.h>

#include <system_error>

namespace kivo::host {

ModuleLifetime::ModuleLifetime(std::function<void()> postQuit, std::chrono::milliseconds timeout)
    : postQuit_(std::move(postQuit)), timeout_(timeout) {}

ModuleLifetime::~ModuleLifetime() {
    StopMonitor();
}

long ModuleLifetime::Lock() {
    return ++lockCount_;
}

long ModuleLifetime::Unlock() {
    const long count = --lockCount_;
    if (count == 0) {
        if (delayedShutdown_) {
            // Set before the signal, so a fall to zero that lands just as Monitor's wait runs out
            // is still noticed there.
            activity_ = true;
            SignalEvent();
        } else {
            postQuit_();
        }
    }
    return count;
}

bool ModuleLifetime::StartMonitor() {
    try {
        monitor_ = std::thread([this] { Monitor(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void ModuleLifetime::StopMonitor() {
    {
        std::lock_guard lock(eventMutex_);
        stopRequested_ = true;
    }
    eventChanged_.notify_all();
    if (monitor_.joinable())
        monitor_.join();
}

void ModuleLifetime::SignalEvent() {
    {
        std::lock_guard lock(eventMutex_);
        eventSignaled_ = true;
    }
    eventChanged_.notify_all();
}

bool ModuleLifetime::WaitForEvent(std::chrono::milliseconds timeout, bool& timedOut) {
    std::unique_lock lock(eventMutex_);
    auto ready = [this] { return eventSignaled_ || stopRequested_; };
    if (timeout.count() < 0) {
        eventChanged_.wait(lock, ready);
    } else if (!eventChanged_.wait_for(lock, timeout, ready)) {
        timedOut = true;
        return true;
    }
    // Stop is tested before the signal, so a pending fall to zero cannot delay the end of the
    // thread.
    if (stopRequested_)
        return false;
    timedOut = false;
    eventSignaled_ = false;  // auto-reset
    return true;
}

void ModuleLifetime::Monitor() {
    ::pthread_setname_np(::pthread_self(), "kivo-lifetime");
    bool timedOut = false;
    for (;;) {
        if (!WaitForEvent(std::chrono::milliseconds(-1), timedOut))
            return;
        // A new fall to zero within the time-out starts it again.
        do {
            activity_ = false;
            if (!WaitForEvent(timeout_, timedOut))
                return;
        } while (!timedOut);
        // With 5000 ms, falls to zero at 0 and 3000 ms lead to a post at 8000 ms. If a lock is
        // held by then, the outer loop waits for the next fall.
        if (!activity_ && lockCount_ == 0)
            break;
    }
    postQuit_();
}

}  // namespace kivo::host
