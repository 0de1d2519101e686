#include "ui/main_window.h"

namespace morvak {

void MainWindow::_take_screenshot(const std::string&) {}

void MainWindow::_on_toggle_recording() {}

void MainWindow::stop_recording_on_exit() {}

void MainWindow::_on_email_link(const std::string&, const std::string&) {}

} // namespace morvak
