/*
 * Lists the three record fields that take part in its JSON form.
 */
#include "QuendaLauncher/Models/DeviceCache.h"

namespace QuendaLauncher {

TARNESK_JSON_CONTRACT(DeviceCache, JsonField(DeviceCache, deviceId), JsonField(DeviceCache, registeredAt),
                      JsonField(DeviceCache, signalVersion))

}  // namespace QuendaLauncher
