// A base header that reaches up to the utilities.
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Utils/Logger.h"
