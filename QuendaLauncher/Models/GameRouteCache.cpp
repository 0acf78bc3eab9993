/*
 * Binds the route cache record to its JSON members; class_ reads and writes as "class", a C++
 * keyword.
 */
#include "QuendaLauncher/Models/GameRouteCache.h"

namespace QuendaLauncher {

TARNESK_JSON_CONTRACT(GameRouteCache, JsonField(GameRouteCache, address),
                      JsonFieldNamed(GameRouteCache, class_, "class"), JsonField(GameRouteCache, receivedAt))

}  // namespace QuendaLauncher
