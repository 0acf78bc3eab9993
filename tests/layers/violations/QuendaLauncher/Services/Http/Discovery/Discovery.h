// A later part of the same service, which may use the earlier ones.
#include "../Client/Client.h"
