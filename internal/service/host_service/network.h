// The conversion of the system's interface list into the service's records.
#pragma once

#include <ifaddrs.h>

#include "internal/service/host_service/host_service.h"

namespace service::host_service {

// One entry per address, in list order, interfaces in order of first
// appearance; an interface with no address gets one entry without one.
// Sorted as Sort does.
NetworkInterfaces FromIfaddrs(const ifaddrs* list);

}  // namespace service::host_service
