#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace morvak {

struct GlobalShortcut {
    std::string id;          // stable: the desktop keeps the person's keys under it
    std::string description; // what the desktop shows beside the keys
};

// Keys that work wherever the focus is, bound through the desktop portal's
// org.freedesktop.portal.GlobalShortcuts (newer GNOME and KDE); the desktop lets the person pick
// the keys. Where the portal lacks that interface, or there is no portal or no session bus,
// nothing is done and nothing is said. A portal that restarts gets the shortcuts bound again.
// Lives on the thread that creates it (the UI thread) and its main context: it never waits for
// the portal there.
class GlobalShortcuts {
public:
    // `app_id` is the name of the desktop entry, which a portal asks of programs outside a
    // sandbox. `activated` is called with a shortcut's id each time its keys are pressed.
    GlobalShortcuts(std::string app_id, std::vector<GlobalShortcut> shortcuts,
                    std::function<void(const std::string& id)> activated);
    ~GlobalShortcuts();
    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

    // The portal has answered the binding with success (the desktop may still have given some
    // of them no keys yet).
    bool bound() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace morvak
