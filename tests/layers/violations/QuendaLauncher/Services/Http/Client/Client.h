// A low service that reaches up to one above it, and a part that reaches up to a later part.
#include "../Discovery/Discovery.h"
#include "QuendaLauncher/Services/Install/Workflow.h"
