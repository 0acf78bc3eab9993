// A service folder that has no place in the order.
#include "QuendaLauncher/Services/Http/Client/Client.h"
