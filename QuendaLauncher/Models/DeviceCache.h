#pragma once
// The device cache file ("device.json" in the data folder's ".cache"): the device id of this
// launcher installation, as an earlier registration stored it. The launcher only reads it.

#include <cstdint>

#include "QuendaLauncher/Models/JsonContract.h"

namespace QuendaLauncher {

struct DeviceCache {
    Json::String deviceId;
    Json::String registeredAt;  // kept as text; not used
    std::int32_t signalVersion = 0;

    friend bool operator==(const DeviceCache&, const DeviceCache&) = default;
};
TARNESK_JSON_RECORD(DeviceCache);

}  // namespace QuendaLauncher
