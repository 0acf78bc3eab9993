// The updater may use what it shares with the launcher, never a service.
#include "QuendaLauncher/Services/Install/Workflow.h"
#include "QuendaLauncher/Shared/Paths.h"
