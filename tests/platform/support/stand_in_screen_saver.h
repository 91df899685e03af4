/*
 * Serves a small screen saver object on the bus at a given address until destroyed. Callers and
 * the bus thread meet through atomics: setActive only records the wanted state, and the serving
 * loop turns a difference into a new state and a signal. Construction returns while the bus setup
 * may still be running, so waitUntilServing comes before any use of the object.
 */
#pragma once
// GNOME's shell screen saver as a private bus carries it, for tests that lock and unlock a
// desktop without a shell (header-only): GetActive, and ActiveChanged at each change asked of it.
// All bus work happens on its own thread.
#include "tests/support/waiting.h"

#include <atomic>
#include <chrono>
#include <string>
#include <systemd/sd-bus.h>
#include <thread>

namespace tamberlyn::test {

class StandInScreenSaver {
public:
  explicit StandInScreenSaver(const std::string& busAddress) {
    // Started in the body, once the flags declared after thread_ are initialised, because serve
    // uses them.
    thread_ = std::thread([this, busAddress] { serve(busAddress); });
  }
  ~StandInScreenSaver() {
    stop_ = true;
    thread_.join();
  }
  bool waitUntilServing() {
    return tamberlyn::testing::eventually([&] { return serving_.load(); },
                                          std::chrono::seconds(10));
  }
  void setActive(bool active) { wanted_ = active; }

private:
  static int getActive(sd_bus_message* call, void* data, sd_bus_error*) {
    auto* self = static_cast<StandInScreenSaver*>(data);
    return sd_bus_reply_method_return(call, "b", static_cast<int>(self->active_));
  }

  void serve(const std::string& address) {
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("GetActive", "", "b", &StandInScreenSaver::getActive, 0),
        SD_BUS_SIGNAL("ActiveChanged", "b", 0), SD_BUS_VTABLE_END};
    // The first failing step skips the rest, leaving serving_ false and the loop unentered.
    const bool up = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 &&
                    sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
                    sd_bus_add_object_vtable(bus, &slot, "/org/gnome/ScreenSaver",
                                             "org.gnome.ScreenSaver", vtable, this) >= 0 &&
                    sd_bus_request_name(bus, "org.gnome.ScreenSaver", 0) >= 0;
    serving_ = up;
    while (up && !stop_) {
      // States are compared, not queued: true then false within one round emits nothing.
      if (const bool wanted = wanted_; wanted != active_) {
        active_ = wanted;
        sd_bus_emit_signal(bus, "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged",
                           "b", static_cast<int>(wanted));
      }
      if (sd_bus_process(bus, nullptr) > 0)
        continue;
      // Sleeps at most 20 ms, since neither stop_ nor wanted_ wakes the bus.
      sd_bus_wait(bus, 20'000);
    }
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> serving_{false};
  std::atomic<bool> wanted_{false};
  // Touched only by the bus thread, which also runs getActive, so it needs no atomic.
  bool active_ = false;
};

} // namespace tamberlyn::test
