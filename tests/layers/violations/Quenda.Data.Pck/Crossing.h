// An archive library header that reaches into the launcher by a relative path.
#include "../QuendaLauncher/Base/Crossing.h"
#include "Sibling.h"
