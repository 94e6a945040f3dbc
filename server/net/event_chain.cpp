/*
 * Drives the poll loop: a pass runs the posted functions, gathers descriptors through PreSelect,
 * waits, then hands the results out through PostSelect. The entry list has no lock, so other
 * threads reach the loop only through the atomic stop flag, the mutex-guarded posted list and the
 * wake-up eventfd. While hooks run, removal just blanks a slot, and the list is compacted once the
 * index loop is over. Both Run and the destructor finish through End, which does its work once.
 */
#include "server/net/event_chain.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <stdexcept>

namespace kivo::net {
namespace {

// Runs a hook; a fault inside one object must not end the whole loop.
template <class Fn>
void Guarded(Fn&& fn) {
    try {
        fn();
    } catch (...) {
        // Dropped on purpose: the hook's object keeps its own state.
    }
}

}  // namespace

void NetPollSet::Add(int fd, short events) {
    if (fd < 0) {
        return;
    }
    // One entry per descriptor lets Revents stop at its first match. POLLIN and then POLLOUT for
    // the same fd give one entry with both bits.
    for (auto& entry : fds_) {
        if (entry.fd == fd) {
            entry.events |= events;
            return;
        }
    }
    fds_.push_back(pollfd{fd, events, 0});
}

short NetPollSet::Revents(int fd) const {
    for (const auto& entry : fds_) {
        if (entry.fd == fd) {
            return entry.revents;
        }
    }
    return 0;
}

void NetPollSet::LowerTimeout(int ms) {
    if (ms < 0) {
        return;
    }
    // -1 stands for an unlimited wait, so any limit replaces it: from -1, calls with 500, 200 and
    // 900 leave 500, 200 and 200.
    if (timeoutMs_ < 0 || ms < timeoutMs_) {
        timeoutMs_ = ms;
    }
}

NetChain::NetChain() {
    // Sockets of the kit write with MSG_NOSIGNAL; ignoring SIGPIPE as well
    // covers descriptors handed to other code.
    std::signal(SIGPIPE, SIG_IGN);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        throw std::runtime_error("eventfd failed");
    }
}

NetChain::~NetChain() {
    End();
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
}

void NetChain::Add(NetChainObject* object) {
    entries_.push_back(Entry{object, nullptr});
}

NetChainObject* NetChain::AddOwned(std::unique_ptr<NetChainObject> object) {
    NetChainObject* raw = object.get();
    entries_.push_back(Entry{raw, std::move(object)});
    return raw;
}

void NetChain::Remove(NetChainObject* object) {
    for (auto& entry : entries_) {
        if (entry.object == object) {
            // During a hook pass only the pointer is cleared and the owned object stays alive, so
            // an object can remove itself and still return from its own hook. The later
            // Remove(nullptr) matches the blank slots and destroys what they own.
            entry.object = nullptr;
            if (!iterating_) {
                entry.owned.reset();
            }
        }
    }
    if (!iterating_) {
        std::erase_if(entries_, [](const Entry& e) { return e.object == nullptr; });
    }
}

void NetChain::Stop() {
    stop_.store(true);
    Unblock();
}

void NetChain::Unblock() {
    uint64_t one = 1;
    ssize_t written = write(wakeFd_, &one, sizeof one);
    (void)written;  // a full counter still wakes the loop
}

bool NetChain::Post(std::function<void()> fn) {
    {
        std::lock_guard lock(postMutex_);
        // Checked under the same lock End closes the queue with, so nothing is queued after the
        // close. True means queued, not run: End discards what is still waiting.
        if (postClosed_) {
            return false;
        }
        posted_.push_back(std::move(fn));
    }
    Unblock();
    return true;
}

bool NetChain::IsChainThread() const {
    // Before Run the stored id is the default one, which equals no running thread, so the answer
    // is false.
    return chainThread_.load() == std::this_thread::get_id();
}

void NetChain::RunPosted() {
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(postMutex_);
        // Swapping the list out lets the functions run without the lock, so they may call Post
        // themselves. What they post waits for the next pass, and its wake-up keeps poll from
        // sleeping.
        work.swap(posted_);
    }
    for (auto& fn : work) {
        Guarded(fn);
    }
}

void NetChain::Run() {
    chainThread_.store(std::this_thread::get_id());
    while (!stop_.load()) {
        RunPosted();
        // A posted function may have called Stop; without this check the hooks would run for one
        // more pass.
        if (stop_.load()) {
            break;
        }
        NetPollSet set;
        set.Add(wakeFd_, POLLIN);
        iterating_ = true;
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (NetChainObject* object = entries_[i].object) {
                Guarded([&] { object->PreSelect(set); });
            }
        }
        iterating_ = false;
        Remove(nullptr);  // compacts entries removed during the hooks
        int result = poll(set.fds_.data(), set.fds_.size(), set.timeoutMs_);
        // A signal during the wait is treated as a timeout with nothing ready.
        if (result < 0 && errno == EINTR) {
            result = 0;
            for (auto& entry : set.fds_) {
                entry.revents = 0;
            }
        }
        set.result_ = result;
        if (set.Revents(wakeFd_) & POLLIN) {
            uint64_t count = 0;
            // Reading resets the counter; otherwise the descriptor would stay readable and each
            // later poll would return at once. Three Unblock calls leave a count of 3, which this
            // one read clears.
            ssize_t got = read(wakeFd_, &count, sizeof count);
            (void)got;
        }
        iterating_ = true;
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (NetChainObject* object = entries_[i].object) {
                Guarded([&] { object->PostSelect(set); });
            }
        }
        iterating_ = false;
        Remove(nullptr);
    }
    End();
}

void NetChain::End() {
    if (ended_) {
        return;
    }
    ended_ = true;
    stop_.store(true);
    {
        std::lock_guard lock(postMutex_);
        postClosed_ = true;
        posted_.clear();
    }
    // Destroy hooks may remove objects (their own or others'); iterate by index
    // over a stable vector.
    iterating_ = true;
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (NetChainObject* object = entries_[i].object) {
            Guarded([&] { object->OnChainDestroy(); });
        }
    }
    iterating_ = false;
    // Owned objects go in the order they were added.
    std::vector<Entry> entries;
    // The member list is emptied first, so a destructor that calls Remove finds nothing to change
    // while the owned objects are being released.
    entries.swap(entries_);
    for (auto& entry : entries) {
        entry.owned.reset();
    }
}

}  // namespace kivo::net
