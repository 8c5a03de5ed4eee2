#include "platform/mdns.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/quote.h"

namespace veltrano::platform {
namespace {

using namespace std::chrono_literals;

// How long Advertise waits for the daemon to accept the first registration.
// A daemon still probing its own host name answers within a second or two.
constexpr auto kRegisterWait = 5s;

// One announcement. Avahi calls its callbacks on the poll thread (or, during
// avahi_client_new, on ours before the poll thread runs); every Avahi object
// is touched only there or with the poll lock held.
class AvahiAnnouncement final : public Announcement {
 public:
  AvahiAnnouncement(std::string name, int port) : name_(std::move(name)), port_(port) {}

  ~AvahiAnnouncement() override {
    if (poll_ != nullptr) avahi_threaded_poll_stop(poll_);
    // Freeing the client frees its entry group and withdraws the records.
    if (client_ != nullptr) avahi_client_free(client_);
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
  }

  core::Result<void> start(const core::Context& ctx) {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return core::fail(core::Error("creating the Avahi event loop failed"));
    int err = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), static_cast<AvahiClientFlags>(0),
                               &AvahiAnnouncement::onClient, this, &err);
    if (client_ == nullptr) {
      return core::fail(core::errorf("connecting to the mDNS daemon: {}", avahi_strerror(err)));
    }
    if (avahi_threaded_poll_start(poll_) < 0) {
      return core::fail(core::Error("starting the Avahi event loop failed"));
    }
    std::unique_lock lk(mu_);
    auto until = std::chrono::steady_clock::now() + kRegisterWait;
    while (!first_) {
      if (ctx.done()) return core::fail(*ctx.err());
      // Short slices so an ended context is noticed without a callback.
      if (cv_.wait_until(lk, std::min(until, std::chrono::steady_clock::now() + 100ms)) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= until) {
        return core::fail(core::Error("timed out waiting for the mDNS daemon"));
      }
    }
    if (!first_->empty()) return core::fail(core::Error(*first_));
    return {};
  }

 private:
  void settle(std::string problem) {
    {
      std::lock_guard lk(mu_);
      if (first_) {
        if (!problem.empty()) core::logf("mdns: {}", problem);
        return;
      }
      first_ = std::move(problem);
    }
    cv_.notify_all();
  }

  void publish(AvahiClient* c) {
    if (group_ == nullptr) {
      group_ = avahi_entry_group_new(c, &AvahiAnnouncement::onGroup, this);
      if (group_ == nullptr) {
        settle(fmt::format("creating the entry group: {}", avahi_strerror(avahi_client_errno(c))));
        return;
      }
    }
    if (!avahi_entry_group_is_empty(group_)) return;
    for (;;) {
      int rc = avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                             static_cast<AvahiPublishFlags>(0), name_.c_str(),
                                             std::string(kServiceType).c_str(), "local", nullptr,
                                             static_cast<uint16_t>(port_), "txtvers=1", nullptr);
      if (rc == AVAHI_ERR_COLLISION) {
        rename();
        avahi_entry_group_reset(group_);
        continue;
      }
      if (rc < 0) {
        settle(fmt::format("adding service {}: {}", core::quote(name_), avahi_strerror(rc)));
        return;
      }
      break;
    }
    if (int rc = avahi_entry_group_commit(group_); rc < 0) {
      settle(fmt::format("committing service {}: {}", core::quote(name_), avahi_strerror(rc)));
      return;
    }
    settle("");
  }

  // Another service on the network has our name: take the daemon's
  // suggested alternative ("Name #2") rather than vanish.
  void rename() {
    char* alt = avahi_alternative_service_name(name_.c_str());
    core::logf("mdns: name {} is taken on the network, advertising as {}", core::quote(name_),
               core::quote(alt));
    name_ = alt;
    avahi_free(alt);
  }

  static void onGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
    auto* a = static_cast<AvahiAnnouncement*>(self);
    a->group_ = g;
    switch (state) {
      case AVAHI_ENTRY_GROUP_COLLISION:
        a->rename();
        avahi_entry_group_reset(g);
        a->publish(avahi_entry_group_get_client(g));
        return;
      case AVAHI_ENTRY_GROUP_FAILURE:
        a->settle(fmt::format("announcement failed: {}",
                              avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g)))));
        return;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        return;
    }
  }

  static void onClient(AvahiClient* c, AvahiClientState state, void* self) {
    auto* a = static_cast<AvahiAnnouncement*>(self);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        a->publish(c);
        return;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is (re)registering its host name; our records go back
        // up once it runs again.
        if (a->group_ != nullptr) avahi_entry_group_reset(a->group_);
        return;
      case AVAHI_CLIENT_FAILURE:
        a->onFailure(c);
        return;
      case AVAHI_CLIENT_CONNECTING:
        return;
    }
  }

  // After registering, a daemon restart must not end LAN discovery for the
  // rest of the run: reconnect and publish again once it is back.
  void onFailure(AvahiClient* c) {
    int err = avahi_client_errno(c);
    bool registered;
    {
      std::lock_guard lk(mu_);
      registered = first_.has_value() && first_->empty();
    }
    if (!registered || err != AVAHI_ERR_DISCONNECTED) {
      settle(fmt::format("lost the mDNS daemon: {}", avahi_strerror(err)));
      return;
    }
    core::logf("mdns: lost the mDNS daemon ({}); announcing again when it returns", avahi_strerror(err));
    group_ = nullptr;  // freed with its client
    avahi_client_free(c);
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                               &AvahiAnnouncement::onClient, this, &err);
    if (client_ == nullptr) core::logf("mdns: reconnecting to the mDNS daemon: {}", avahi_strerror(err));
  }

  std::string name_;
  const int port_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;     // replaced on the poll thread when reconnecting
  AvahiEntryGroup* group_ = nullptr;  // poll thread only

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> first_;  // guarded by mu_; empty text = registered
};

class AvahiAnnouncer final : public ServiceAnnouncer {
 public:
  core::Result<std::unique_ptr<Announcement>> Advertise(const core::Context& ctx, std::string_view instanceName,
                                                        int port) override {
    if (port <= 0 || port > 65535) {
      return core::fail(core::errorf("mdns: register: invalid port {}", port));
    }
    auto a = std::make_unique<AvahiAnnouncement>(std::string(instanceName), port);
    if (auto r = a->start(ctx); !r) {
      return core::fail(core::wrapf(r.error(), "mdns: register: {}", r.error()));
    }
    return std::unique_ptr<Announcement>(std::move(a));
  }
};

}  // namespace

std::unique_ptr<ServiceAnnouncer> NewServiceAnnouncer() { return std::make_unique<AvahiAnnouncer>(); }

core::Result<std::unique_ptr<Announcement>> Advertise(const core::Context& ctx, std::string_view instanceName,
                                                      int port) {
  return NewServiceAnnouncer()->Advertise(ctx, instanceName, port);
}

}  // namespace veltrano::platform
