// A layer that includes what is below it, which the layer check accepts.
#include "platform/text.h"
