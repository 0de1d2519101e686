#include "ui/main_window.h"

namespace morvak {

void MainWindow::_on_preferences() {}

void MainWindow::_on_history() {}

} // namespace morvak
