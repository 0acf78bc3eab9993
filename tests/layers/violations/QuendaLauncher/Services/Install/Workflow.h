// A service high in the order, which may use those below it.
#include "QuendaLauncher/Services/Http/Client/Client.h"
