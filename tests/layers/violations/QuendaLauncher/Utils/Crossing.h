// A utility that reaches up to a service.
#include "QuendaLauncher/Services/Http/Client/Client.h"
