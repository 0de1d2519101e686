#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace morvak::main_loop {

// Runs `fn` once on the UI thread from the main loop. Callbacks run in the order posted. This is
// the only way for a worker thread to reach a widget or a store.
void post(std::function<void()> fn);

// Runs `job` on a thread of its own, counted until it returns (see wait_for_background_work).
void start_counted(std::function<void()> job);

// Waits until every job of in_background has returned, for at most `limit`; true when none is
// left. Quitting calls it so that no listing or deletion is still inside the network libraries
// when they are torn down at exit.
bool wait_for_background_work(std::chrono::milliseconds limit);

// Runs `work` on a thread of its own and hands `done` its outcome on the UI thread: the value, or
// else the text of what it threw. `work` must touch no widget and no store.
template <typename T>
void in_background(std::function<T()> work,
                   std::function<void(std::optional<T>, const std::string&)> done) {
    start_counted([work = std::move(work), done = std::move(done)]() mutable {
        std::optional<T> value;
        std::string error;
        try {
            value = work();
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "Unknown error";
        }
        post([done = std::move(done), value = std::move(value), error = std::move(error)] {
            done(value, error);
        });
    });
}

} // namespace morvak::main_loop
