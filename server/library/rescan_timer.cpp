/*
 * Passes requests on to whichever timer list is attached at the moment. One mutex is held across
 * both the test of the pointer and the call through it, so a Detach cannot slip in between the
 * two.
 */
#include "server/library/rescan_timer.h"

#include "server/net/lifetime_monitor.h"

namespace kivo::library {
namespace {
// The timer list keys its entries by data; the rescan timer has one kind.
char rescanTimerData;
}  // namespace

bool RescanTimer::Add(int seconds, std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    if (lifetime_ == nullptr)
        return false;
    // The list's void* argument is ignored, since the moved callback carries its own state.
    lifetime_->Add(&rescanTimerData, seconds,
                   [callback = std::move(callback)](void*) { callback(); });
    return true;
}

void RescanTimer::Flush() {
    std::lock_guard lock(mutex_);
    if (lifetime_ != nullptr)
        lifetime_->Flush();
}

bool RescanTimer::Attached() const {
    std::lock_guard lock(mutex_);
    return lifetime_ != nullptr;
}

void RescanTimer::Attach(net::NetLifetime& lifetime) {
    std::lock_guard lock(mutex_);
    lifetime_ = &lifetime;
}

void RescanTimer::Detach() {
    std::lock_guard lock(mutex_);
    lifetime_ = nullptr;
}

}  // namespace kivo::library
