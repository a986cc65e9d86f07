// What the peers that play the adapters with the virtual adapter's model share: the adapters a
// case asks for as the model's configuration, quiet so that nothing happens on its own.
#pragma once

#include "driver_peer.h"
#include "drivers/virtual/virtual_adapter.h"

#include <string>

namespace contract {

// Why the model cannot present these adapters, or "" when it can.
inline std::string modelCannotPresent(const Adapters& adapters)
{
    return adapters.count >= 1 && adapters.count <= 8 ? std::string() : "it presents 1 to 8 adapters";
}

inline drivers::virtual_adapter::Config modelConfig(const Adapters& adapters)
{
    drivers::virtual_adapter::Config c;
    // Nothing happens on its own: no reports, no bus timing, replies at once.
    c.diagIntervalMs = 0;
    c.realtime = false;
    c.ackDelayUs = 0;
    c.adapters = adapters.count;
    c.legacyIn = adapters.legacyIn;
    c.highSpeed = adapters.highSpeed;
    c.serial = adapters.serial;
    return c;
}

} // namespace contract
