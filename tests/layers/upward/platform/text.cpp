// An include that points upwards, which the layer check must refuse.
#include "ui/main_window.h"
