#pragma once

// Connections kept open between transfers, so that the next file to the same server goes over one
// that is already logged in. A connection is either lent out, to one transfer at a time, or idle
// here; one idle for longer than the limit is closed.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace morvak::net {

template <typename T> class IdlePool {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Options {
        std::chrono::milliseconds idle_limit{std::chrono::seconds(60)};
        // Idle connections kept per key; one returned beyond that is closed.
        std::size_t per_key = 8;
        // A thread of its own closes connections as their idle time runs out. Without it they are
        // closed only when the pool is next used; a pool with it must live as long as the process.
        bool reaper = true;
        // The clock; tests give one of their own (with no reaper).
        std::function<TimePoint()> now = [] {
            return std::chrono::steady_clock::now();
        };
    };

    explicit IdlePool(Options options) : options_(std::move(options)) {}
    IdlePool(const IdlePool&) = delete;
    IdlePool& operator=(const IdlePool&) = delete;

    // An idle connection of `key`, the one returned last first; null when there is none.
    std::unique_ptr<T> take(const std::string& key) {
        std::vector<std::unique_ptr<T>> expired; // closed after the lock is let go
        std::lock_guard lock(mutex_);
        collect_expired(expired);
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
            if (it->key == key) {
                auto item = std::move(it->item);
                idle_.erase(std::next(it).base());
                return item;
            }
        }
        return nullptr;
    }

    // A connection whose transfer ended cleanly, for the next one of `key`.
    void give_back(const std::string& key, std::unique_ptr<T> item) {
        if (!item) {
            return;
        }
        std::vector<std::unique_ptr<T>> expired;
        std::unique_lock lock(mutex_);
        collect_expired(expired);
        const auto same = static_cast<std::size_t>(std::count_if(
            idle_.begin(), idle_.end(), [&](const Entry& e) { return e.key == key; }));
        if (same >= options_.per_key) {
            expired.push_back(std::move(item));
            return;
        }
        // The reaper waits for the oldest; only one that waits for any needs waking.
        const bool first = idle_.empty();
        idle_.push_back({key, std::move(item), options_.now()});
        start_reaper();
        lock.unlock();
        if (first) {
            wake_.notify_all();
        }
    }

    // Closes the connections that have been idle for the limit.
    void close_expired() {
        std::vector<std::unique_ptr<T>> expired;
        std::lock_guard lock(mutex_);
        collect_expired(expired);
    }

    // Closes every idle connection (at quit); those lent out are not touched.
    void close_all() {
        std::vector<Entry> all;
        std::lock_guard lock(mutex_);
        all.swap(idle_);
    }

    void set_idle_limit(std::chrono::milliseconds limit) {
        {
            std::lock_guard lock(mutex_);
            options_.idle_limit = limit;
        }
        wake_.notify_all();
    }

    std::size_t idle_count() const {
        std::lock_guard lock(mutex_);
        return idle_.size();
    }
    std::size_t idle_count(const std::string& key) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(
            idle_.begin(), idle_.end(), [&](const Entry& e) { return e.key == key; }));
    }

private:
    struct Entry {
        std::string key;
        std::unique_ptr<T> item;
        TimePoint since;
    };

    // Moves out what has been idle too long; the caller closes it once the lock is let go, as a
    // close may wait a moment on the network.
    void collect_expired(std::vector<std::unique_ptr<T>>& out) {
        const TimePoint now = options_.now();
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (now - it->since >= options_.idle_limit) {
                out.push_back(std::move(it->item));
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void start_reaper() {
        if (!options_.reaper || reaper_started_) {
            return;
        }
        try {
            std::thread([this] { reap(); }).detach();
            reaper_started_ = true;
        } catch (const std::system_error&) {
            // Without a thread, idle connections still close at the next use and at quit.
        }
    }

    void reap() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (idle_.empty()) {
                wake_.wait(lock);
            } else {
                const auto oldest = std::min_element(
                    idle_.begin(), idle_.end(),
                    [](const Entry& a, const Entry& b) { return a.since < b.since; });
                wake_.wait_until(lock, oldest->since + options_.idle_limit);
            }
            std::vector<std::unique_ptr<T>> expired;
            collect_expired(expired);
            lock.unlock();
            expired.clear();
            lock.lock();
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    Options options_;
    std::vector<Entry> idle_;
    bool reaper_started_ = false;
};

} // namespace morvak::net
