// The facade at the top of a service in stages, which uses every stage.
#include "QuendaLauncher/Services/Update/IEngine.h"
#include "QuendaLauncher/Services/Update/Prefetch/Plan.h"
#include "QuendaLauncher/Services/Update/Sync/Sync.h"
