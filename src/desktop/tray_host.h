#pragma once

namespace morvak {

// Whether a StatusNotifier host is registered on the session bus: someone shows indicators.
bool status_notifier_host_registered();

// Whether an XEmbed system tray runs on the default X11 display's screen; false on Wayland.
bool x11_system_tray_present();

} // namespace morvak
