// A stage that may use the interfaces at the top and earlier stages, but not the facade nor a
// later stage.
#include "QuendaLauncher/Services/Update/Common/Texts.h"
#include "QuendaLauncher/Services/Update/Engine.h"
#include "QuendaLauncher/Services/Update/IEngine.h"
#include "QuendaLauncher/Services/Update/Prefetch/Plan.h"
