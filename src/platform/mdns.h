// The LAN announcement: an mDNS/DNS-SD service that companion apps browse
// for. The server sees only this interface; the Avahi client stays inside
// mdns.cpp.
#pragma once

#include <memory>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace veltrano::platform {

inline constexpr std::string_view kServiceType = "_veltrano-server._tcp";
inline constexpr std::string_view kServiceDomain = "local.";

// A running announcement; destroying it withdraws the records.
class Announcement {
 public:
  virtual ~Announcement() = default;
};

class ServiceAnnouncer {
 public:
  virtual ~ServiceAnnouncer() = default;
  // Registers instanceName on every interface with the given port and the
  // TXT entry "txtvers=1", and returns once the daemon has accepted it (or
  // when ctx ends). The announcement lasts as long as the returned owner.
  // Failures: "mdns: register: <cause>". Never hangs when no daemon runs.
  virtual core::Result<std::unique_ptr<Announcement>> Advertise(const core::Context& ctx,
                                                                std::string_view instanceName, int port) = 0;
};

// The announcer of this platform (the Avahi daemon through its client).
std::unique_ptr<ServiceAnnouncer> NewServiceAnnouncer();

// NewServiceAnnouncer()->Advertise(...).
core::Result<std::unique_ptr<Announcement>> Advertise(const core::Context& ctx, std::string_view instanceName,
                                                      int port);

}  // namespace veltrano::platform
