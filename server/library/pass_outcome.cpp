/*
 * Turns pass results into names and keeps the state of rescan passes behind one mutex: a start
 * marks a pass as running, an end stores its outcome.
 */
#include "server/library/pass_outcome.h"

namespace kivo::library {

const char* PassResultName(PassResult result) {
    switch (result) {
        case PassResult::kNone:
            return "none";
        case PassResult::kCompleted:
            return "completed";
        case PassResult::kInterrupted:
            return "interrupted";
        case PassResult::kFailed:
            return "failed";
    }
    return "none";
}

// `last_` is left alone, so Last() goes on giving the previous outcome until PassEnded() replaces
// it.
void PassRecord::PassStarted() {
    std::lock_guard lock(mutex_);
    running_ = true;
    progress_.foldersSeen = 0;
    progress_.filesSeen = 0;
}

void PassRecord::PassEnded(const PassOutcome& outcome) {
    std::lock_guard lock(mutex_);
    last_ = outcome;
    running_ = false;
}

PassOutcome PassRecord::Last() const {
    std::lock_guard lock(mutex_);
    return last_;
}

bool PassRecord::Running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

}  // namespace kivo::library
