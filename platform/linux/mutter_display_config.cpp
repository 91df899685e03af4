/*
 * Talks to GNOME's compositor over D-Bus to list, arrange and mirror monitors, and runs the host's
 * own virtual monitors. create only registers a display; applySettings makes its monitor through a
 * remote session and a PipeWire stream, whose pictures reach the subscriber through a Feed that
 * outlives each stream. Given a lock watch and a queue, a monitor ended by the lock screen is
 * marked waiting and made again after unlock, with its mirroring. lock_ guards the bus connection,
 * ownLock_ the table of own displays and the mirroring state, and each feed has its own lock.
 */
#include "platform/linux/mutter_display_config.h"

#include "kit/runtime/log.h"
#include "platform/linux/desktop_session.h"
#include "platform/linux/mutter_remote_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <systemd/sd-bus.h>
#include <thread>
#include <utility>

namespace tamberlyn {
namespace {

const Log& log() {
  static const Log instance("display");
  return instance;
}

constexpr char displayConfigPath[] = "/org/gnome/Mutter/DisplayConfig";
constexpr char displayConfigInterface[] = "org.gnome.Mutter.DisplayConfig";
constexpr int largestSide = 32767;
// Three seconds, both as the connection's default and for applying a layout. A call made under
// lock_ can hold up other callers for that long.
constexpr std::uint64_t callDeadline = 3'000'000; // microseconds

// Reads one "{sv}" dictionary, keeping string and boolean values by key.
int readProperties(sd_bus_message* m, std::map<std::string, std::string>* strings,
                   std::map<std::string, bool>* booleans,
                   std::map<std::string, std::uint32_t>* numbers) {
  // A map may be null; values of its type are then skipped like those of other types. Returns a
  // negative number on failure. On success the read position is just past the dictionary, where
  // the caller goes on with the next field.
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0)
    return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0)
      return r;
    const char* contents = nullptr;
    if ((r = sd_bus_message_peek_type(m, nullptr, &contents)) < 0)
      return r;
    const std::string type = contents ? contents : "";
    if (type == "s" && strings) {
      const char* value = nullptr;
      if ((r = sd_bus_message_read(m, "v", "s", &value)) < 0)
        return r;
      (*strings)[key] = value ? value : "";
    } else if (type == "b" && booleans) {
      int value = 0;
      if ((r = sd_bus_message_read(m, "v", "b", &value)) < 0)
        return r;
      (*booleans)[key] = value != 0;
    } else if (type == "u" && numbers) {
      std::uint32_t value = 0;
      if ((r = sd_bus_message_read(m, "v", "u", &value)) < 0)
        return r;
      (*numbers)[key] = value;
    } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
      return r;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0)
      return r;
  }
  if (r < 0)
    return r;
  return sd_bus_message_exit_container(m);
}

// Returns a positive number for an entry read, 0 at the end of the enclosing array and a negative
// one on failure, so it serves for a single field and as a loop condition. The strings belong to
// the message and are copied, since the layout outlives it.
int readMonitorSpec(sd_bus_message* m, MutterLayout::Monitor& out) {
  const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *serial = nullptr;
  const int r = sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &serial);
  if (r > 0) {
    out.connector = connector ? connector : "";
    out.vendor = vendor ? vendor : "";
    out.product = product ? product : "";
    out.serial = serial ? serial : "";
  }
  return r;
}

// The compositor takes no layout without a primary logical monitor: the first one becomes it.
void ensurePrimary(MutterMonitorsConfig& config) {
  if (!config.logical.empty() && std::none_of(config.logical.begin(), config.logical.end(),
                                              [](const auto& logical) { return logical.primary; }))
    config.logical.front().primary = true;
}

std::string joined(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return std::to_string(a) + "-" + std::to_string(b) + "-" + std::to_string(c);
}

} // namespace

const MutterLayout::Mode* MutterLayout::Monitor::current() const {
  for (const auto& mode : modes)
    if (mode.current)
      return &mode;
  return nullptr;
}

const MutterLayout::Monitor* MutterLayout::monitor(const std::string& connector) const {
  for (const auto& entry : monitors)
    if (entry.connector == connector)
      return &entry;
  return nullptr;
}

// Walks the GetCurrentState reply in the order of its signature: serial, monitors with their
// modes, logical monitors, properties. A container entered must be left before the next field can
// be read, and a mismatch gives up the whole layout rather than returning part of it. The serial
// is kept because apply has to hand it back.
std::optional<MutterLayout> parseMutterLayout(sd_bus_message* m) {
  MutterLayout layout;
  if (sd_bus_message_read(m, "u", &layout.serial) < 0)
    return std::nullopt;
  if (sd_bus_message_enter_container(m, 'a', "((ssss)a(siiddada{sv})a{sv})") < 0)
    return std::nullopt;
  int r = 0;
  while ((r = sd_bus_message_enter_container(m, 'r', "(ssss)a(siiddada{sv})a{sv}")) > 0) {
    MutterLayout::Monitor monitor;
    if (readMonitorSpec(m, monitor) < 0 ||
        sd_bus_message_enter_container(m, 'a', "(siiddada{sv})") < 0)
      return std::nullopt;
    while ((r = sd_bus_message_enter_container(m, 'r', "siiddada{sv}")) > 0) {
      const char* id = nullptr;
      std::int32_t width = 0, height = 0;
      double rate = 0, preferredScale = 0;
      if (sd_bus_message_read(m, "siidd", &id, &width, &height, &rate, &preferredScale) < 0 ||
          sd_bus_message_skip(m, "ad") < 0)
        return std::nullopt;
      std::map<std::string, bool> flags;
      if (readProperties(m, nullptr, &flags, nullptr) < 0 || sd_bus_message_exit_container(m) < 0)
        return std::nullopt;
      // Looking up a missing flag yields false, so a mode without these properties is neither
      // current nor preferred.
      monitor.modes.push_back(
          {id ? id : "", width, height, rate, flags["is-current"], flags["is-preferred"]});
    }
    if (r < 0 || sd_bus_message_exit_container(m) < 0)
      return std::nullopt;
    std::map<std::string, std::string> strings;
    if (readProperties(m, &strings, nullptr, nullptr) < 0 || sd_bus_message_exit_container(m) < 0)
      return std::nullopt;
    monitor.displayName = strings["display-name"];
    layout.monitors.push_back(std::move(monitor));
  }
  if (r < 0 || sd_bus_message_exit_container(m) < 0)
    return std::nullopt;

  if (sd_bus_message_enter_container(m, 'a', "(iiduba(ssss)a{sv})") < 0)
    return std::nullopt;
  while ((r = sd_bus_message_enter_container(m, 'r', "iiduba(ssss)a{sv}")) > 0) {
    MutterLayout::Logical entry;
    int primary = 0;
    if (sd_bus_message_read(m, "iidub", &entry.x, &entry.y, &entry.scale, &entry.transform,
                            &primary) < 0 ||
        sd_bus_message_enter_container(m, 'a', "(ssss)") < 0)
      return std::nullopt;
    entry.primary = primary != 0;
    MutterLayout::Monitor spec;
    while ((r = readMonitorSpec(m, spec)) > 0)
      entry.connectors.push_back(spec.connector);
    if (r < 0 || sd_bus_message_exit_container(m) < 0 || sd_bus_message_skip(m, "a{sv}") < 0 ||
        sd_bus_message_exit_container(m) < 0)
      return std::nullopt;
    layout.logical.push_back(std::move(entry));
  }
  if (r < 0 || sd_bus_message_exit_container(m) < 0)
    return std::nullopt;
  std::map<std::string, std::uint32_t> numbers;
  if (readProperties(m, nullptr, nullptr, &numbers) < 0)
    return std::nullopt;
  // 1: sizes in the layout are the modes divided by the scale; 2: the modes' own pixels.
  layout.logicalLayout = numbers.count("layout-mode") && numbers["layout-mode"] == 1;
  return layout;
}

// Flattens the layout to one entry for each monitor in use. Monitors that mirror each other share
// a logical monitor and so get the same position. One without a current mode is passed over
// silently, one with impossible numbers with an error; the rest are still returned.
std::optional<std::vector<MutterMonitor>> parseMutterState(sd_bus_message* m) {
  const auto layout = parseMutterLayout(m);
  if (!layout)
    return std::nullopt;
  std::vector<MutterMonitor> monitors;
  for (const auto& entry : layout->logical) {
    for (const auto& connector : entry.connectors) {
      const auto* found = layout->monitor(connector);
      const auto* mode = found ? found->current() : nullptr;
      if (!mode)
        continue;
      const double scale = entry.scale;
      // The scale is tested as a negated range so that NaN fails too; it divides the sides below
      // and must not be zero.
      if (mode->width < 1 || mode->height < 1 || mode->width > largestSide ||
          mode->height > largestSide || !(scale > 0 && scale <= 8) || !std::isfinite(mode->rate)) {
        log().error("the compositor reported a monitor of an impossible size; it is left out");
        continue;
      }
      MutterMonitor monitor;
      monitor.connector = found->connector;
      monitor.vendor = found->vendor;
      monitor.product = found->product;
      monitor.serial = found->serial;
      monitor.displayName = found->displayName;
      monitor.x = entry.x;
      monitor.y = entry.y;
      // Quarter turns swap the sides.
      const bool turned = entry.transform % 2 == 1;
      // With a 3840x2160 mode, a quarter turn and scale 2 the sides become 2160 and 3840, and a
      // logical layout makes them 1080 by 1920. modeWidth and modeHeight keep 3840 and 2160.
      const int sideA = turned ? mode->height : mode->width;
      const int sideB = turned ? mode->width : mode->height;
      monitor.width = layout->logicalLayout ? static_cast<int>(std::lround(sideA / scale)) : sideA;
      monitor.height = layout->logicalLayout ? static_cast<int>(std::lround(sideB / scale)) : sideB;
      monitor.scale = scale;
      monitor.primary = entry.primary;
      monitor.modeWidth = mode->width;
      monitor.modeHeight = mode->height;
      monitor.refreshRate = mode->rate;
      monitors.push_back(std::move(monitor));
    }
  }
  return monitors;
}

// Puts the present layout in the form apply sends: each logical monitor's placement with pairs of
// connector and mode id. Monitors without a current mode have no id to send and are left out, as
// are logical monitors this empties. The result serves as the layout to come back to and as the
// one to compare with.
MutterMonitorsConfig currentMonitorsConfig(const MutterLayout& layout) {
  MutterMonitorsConfig config;
  for (const auto& entry : layout.logical) {
    MutterMonitorsConfig::Logical logical{static_cast<const MutterPlacement&>(entry), {}};
    for (const auto& connector : entry.connectors)
      if (const auto* monitor = layout.monitor(connector); monitor && monitor->current())
        logical.monitors.emplace_back(connector, monitor->current()->id);
    if (!logical.monitors.empty())
      config.logical.push_back(std::move(logical));
  }
  return config;
}

// Plans a layout in which `connectors` share one logical monitor with `target`. Nothing comes back
// when the target has no current mode or no place, when a connector is unknown or is the target
// itself, or when one lacks a mode of exactly the target's size. It only computes;
// configureMirroring sends the plan.
std::optional<MutterMonitorsConfig> planMirroring(const MutterLayout& layout,
                                                  const std::vector<std::string>& connectors,
                                                  const std::string& target) {
  const auto* own = layout.monitor(target);
  const auto* size = own ? own->current() : nullptr;
  if (!size)
    return std::nullopt;
  std::vector<std::pair<std::string, std::string>> joining;
  for (const auto& connector : connectors) {
    const auto* monitor = layout.monitor(connector);
    if (!monitor || connector == target)
      return std::nullopt;
    const MutterLayout::Mode* best = nullptr;
    for (const auto& mode : monitor->modes) {
      if (mode.width != size->width || mode.height != size->height)
        continue;
      // Among modes of the right size the nearest refresh rate wins: for a target at 60 Hz, 59.94
      // is 0.06 away and beats 75, which is 15 away. At equal distance a preferred mode replaces
      // one that isn't.
      const auto distance = [&](const MutterLayout::Mode& m) {
        return std::abs(m.rate - size->rate);
      };
      if (!best || distance(mode) < distance(*best) ||
          (distance(mode) == distance(*best) && mode.preferred && !best->preferred))
        best = &mode;
    }
    if (!best)
      return std::nullopt;
    joining.emplace_back(connector, best->id);
  }
  MutterMonitorsConfig config;
  MutterMonitorsConfig::Logical mirror;
  bool targetPlaced = false;
  for (const auto& entry : layout.logical) {
    const bool holdsTarget = std::find(entry.connectors.begin(), entry.connectors.end(), target) !=
                             entry.connectors.end();
    MutterMonitorsConfig::Logical kept{static_cast<const MutterPlacement&>(entry), {}};
    for (const auto& connector : entry.connectors) {
      const bool joins =
          std::find(connectors.begin(), connectors.end(), connector) != connectors.end();
      const auto* monitor = layout.monitor(connector);
      if (joins || connector == target || !monitor || !monitor->current())
        continue;
      kept.monitors.emplace_back(connector, monitor->current()->id);
    }
    const bool involved = holdsTarget || kept.monitors.size() != entry.connectors.size();
    if (holdsTarget) {
      targetPlaced = true;
      mirror.x = entry.x;
      mirror.y = entry.y;
    }
    // A primary monitor that joins brings the mark to the mirror. Its old logical monitor may be
    // gone from the plan, and ensurePrimary would otherwise mark whichever comes first.
    if (involved)
      mirror.primary = mirror.primary || entry.primary;
    if (!kept.monitors.empty() && !holdsTarget)
      config.logical.push_back(std::move(kept));
  }
  if (!targetPlaced)
    return std::nullopt;
  // A mirror shows the virtual monitor's pixels one to one.
  mirror.scale = 1;
  mirror.monitors.emplace_back(target, size->id);
  mirror.monitors.insert(mirror.monitors.end(), joining.begin(), joining.end());
  // Alone, it takes the layout's origin: the compositor wants no gap before it.
  if (config.logical.empty()) {
    mirror.x = 0;
    mirror.y = 0;
  }
  config.logical.push_back(std::move(mirror));
  ensurePrimary(config);
  return config;
}

// Cuts a saved layout down to monitors that are still there and still offer the saved mode id;
// nothing comes back when none is left. If the primary one was dropped, the first of the rest
// becomes primary.
std::optional<MutterMonitorsConfig> restorableConfig(const MutterMonitorsConfig& saved,
                                                     const MutterLayout& layout) {
  MutterMonitorsConfig config;
  for (auto entry : saved.logical) {
    std::erase_if(entry.monitors, [&](const auto& monitor) {
      const auto* found = layout.monitor(monitor.first);
      return !found || std::none_of(found->modes.begin(), found->modes.end(),
                                    [&](const auto& mode) { return mode.id == monitor.second; });
    });
    if (!entry.monitors.empty())
      config.logical.push_back(std::move(entry));
  }
  if (config.logical.empty())
    return std::nullopt;
  ensurePrimary(config);
  return config;
}

// Connects to the given address or, without one, to the user's bus, and returns null when that
// fails or no compositor answers the ping. Waiting for unlock needs both `lock` and `queue`; with
// only one of them neither is stored, so code reached through queue_ uses lockWatch_ without a
// test.
std::shared_ptr<MutterDisplayConfig>
MutterDisplayConfig::open(const std::optional<std::string>& busAddress,
                          std::shared_ptr<DesktopLockWatch> lock, std::shared_ptr<Executor> queue) {
  sd_bus* bus = nullptr;
  int result = 0;
  if (busAddress) {
    result = sd_bus_new(&bus);
    if (result >= 0)
      result = sd_bus_set_address(bus, busAddress->c_str());
    if (result >= 0)
      result = sd_bus_set_bus_client(bus, 1);
    if (result >= 0)
      result = sd_bus_start(bus);
  } else {
    result = sd_bus_open_user(&bus);
  }
  if (result < 0) {
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  sd_bus_set_method_call_timeout(bus, callDeadline);
  // The object owns the connection from here on and closes it in its destructor, which is why a
  // failed ping below needs no closing of its own.
  std::shared_ptr<MutterDisplayConfig> config(new MutterDisplayConfig(bus, busAddress));
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  result = sd_bus_call_method(bus, mutter::displayConfigService, displayConfigPath,
                              "org.freedesktop.DBus.Peer", "Ping", &error, &reply, "");
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  if (result < 0)
    return nullptr;
  if (lock && queue) {
    config->lockWatch_ = std::move(lock);
    config->queue_ = std::move(queue);
    // The observer holds a weak reference, so it doesn't keep the configuration alive. Making a
    // monitor blocks for a while and is posted to the queue instead of holding up the watch.
    config->unlocked_ = config->lockWatch_->observe(
        [weak = config->weak_from_this(), queue = config->queue_](bool locked) {
          if (locked)
            return;
          queue->post([weak] {
            auto self = weak.lock();
            if (!self)
              return;
            std::vector<DisplayID> waiting;
            {
              std::lock_guard guard(self->ownLock_);
              for (const auto& [id, own] : self->own_)
                if (own->waiting)
                  waiting.push_back(id);
            }
            for (const auto id : waiting)
              self->remake(id);
          });
        });
  }
  return config;
}

MutterDisplayConfig::~MutterDisplayConfig() {
  // A layout changed for Fill Screen goes back when the host does. Should the host end without
  // this, its virtual monitor goes with its connection, and the compositor lays the remaining
  // monitors out again by itself.
  (void)restoreLayout();
  // Entries are taken out under the lock but released outside it, so no stream or session is torn
  // down while ownLock_ is held. The bus closes last, since restoreLayout above still needs it.
  std::map<DisplayID, std::shared_ptr<Own>> own;
  {
    std::lock_guard guard(ownLock_);
    own.swap(own_);
  }
  own.clear();
  sd_bus_flush_close_unref(bus_);
}

// FNV-1a over the connector's name: the same connector gets the same id each time, without a table
// to keep.
std::uint32_t MutterDisplayConfig::displayID(const std::string& connector) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : connector) {
    hash ^= c;
    hash *= 16777619u;
  }
  // 0 means "no display" to every caller.
  return hash == 0 ? 1 : hash;
}

// Asks for the state and parses it while lock_ is held, because two threads must not use the bus
// connection at once, and the reply lives only until the end of this function. `parse` must return
// an optional; it is empty both after a failed call and after a malformed reply, and the log tells
// the two apart.
template <typename Parse> auto MutterDisplayConfig::currentState(Parse parse) {
  std::lock_guard guard(lock_);
  // Messages nobody asked for (signals, the bus's greeting) would pile up otherwise.
  while (sd_bus_process(bus_, nullptr) > 0) {
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int result =
      sd_bus_call_method(bus_, mutter::displayConfigService, displayConfigPath,
                         displayConfigInterface, "GetCurrentState", &error, &reply, "");
  decltype(parse(reply)) parsed;
  if (result >= 0)
    parsed = parse(reply);
  else
    log().error("the compositor's display configuration does not answer: {}",
                logPublic(std::string(error.name ? error.name : std::strerror(-result))));
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  if (result >= 0 && !parsed)
    log().error("the compositor's display configuration is malformed");
  return parsed;
}

std::vector<MutterMonitor> MutterDisplayConfig::monitors() {
  return currentState(parseMutterState).value_or(std::vector<MutterMonitor>{});
}

std::optional<MutterLayout> MutterDisplayConfig::layout() {
  return currentState(parseMutterLayout);
}

// Sends one layout for the compositor to accept or refuse. `serial` must come from the same reply
// that `config` was built from: the compositor refuses an outdated one, which keeps a plan for an
// older set of monitors from being applied.
bool MutterDisplayConfig::apply(const MutterMonitorsConfig& config, std::uint32_t serial) {
  std::lock_guard guard(lock_);
  sd_bus_message* call = nullptr;
  // Each step runs only while r is not negative, so the first failure skips the rest and the
  // clean-up at the end serves all outcomes.
  int r =
      sd_bus_message_new_method_call(bus_, &call, mutter::displayConfigService, displayConfigPath,
                                     displayConfigInterface, "ApplyMonitorsConfig");
  // Temporary: the compositor keeps it until told otherwise or restarted, never stores it.
  constexpr std::uint32_t temporary = 1;
  if (r >= 0)
    r = sd_bus_message_append(call, "uu", serial, temporary);
  if (r >= 0)
    r = sd_bus_message_open_container(call, 'a', "(iiduba(ssa{sv}))");
  for (const auto& logical : config.logical) {
    if (r >= 0)
      r = sd_bus_message_open_container(call, 'r', "iiduba(ssa{sv})");
    if (r >= 0)
      r = sd_bus_message_append(call, "iidub", logical.x, logical.y, logical.scale,
                                logical.transform, logical.primary ? 1 : 0);
    if (r >= 0)
      r = sd_bus_message_open_container(call, 'a', "(ssa{sv})");
    for (const auto& [connector, mode] : logical.monitors)
      if (r >= 0)
        r = sd_bus_message_append(call, "(ssa{sv})", connector.c_str(), mode.c_str(), 0);
    if (r >= 0)
      r = sd_bus_message_close_container(call);
    if (r >= 0)
      r = sd_bus_message_close_container(call);
  }
  if (r >= 0)
    r = sd_bus_message_close_container(call);
  if (r >= 0)
    r = sd_bus_message_append(call, "a{sv}", 0);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  if (r >= 0)
    r = sd_bus_call(bus_, call, callDeadline, &error, &reply);
  if (r < 0)
    log().error("the compositor refused the monitors' layout: {}",
                logPublic(std::string(error.message ? error.message
                                      : error.name  ? error.name
                                                    : std::strerror(-r))));
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_error_free(&error);
  return r >= 0;
}

std::string MutterDisplayConfig::ownConnector(DisplayID display) {
  std::lock_guard guard(ownLock_);
  const auto found = own_.find(display);
  return found == own_.end() ? std::string() : found->second->connector;
}

// An own display's id was fixed by create before the compositor named its connector, so it has to
// be looked up. Hashing would give another id, and a new one whenever a remade monitor gets a new
// name.
DisplayID MutterDisplayConfig::idOf(const std::string& connector) {
  std::lock_guard guard(ownLock_);
  for (const auto& [id, own] : own_)
    if (!own->connector.empty() && own->connector == connector)
      return id;
  return displayID(connector);
}

// Shares ownership, so that the entry outlives a destroy that runs while the caller still works on
// it.
std::shared_ptr<MutterDisplayConfig::Own> MutterDisplayConfig::ownDisplay(DisplayID display) {
  std::lock_guard guard(ownLock_);
  const auto found = own_.find(display);
  return found == own_.end() ? nullptr : found->second;
}

// Makes up a monitor for an own display that waits for unlock, from the first mode in its
// settings, so that callers go on seeing a screen of that size. The connector stays empty.
// `listed` is passed in so that the compositor needn't be asked while ownLock_ is held.
std::optional<MutterMonitor>
MutterDisplayConfig::waitingMonitor(DisplayID display, const std::vector<MutterMonitor>& listed) {
  std::lock_guard guard(ownLock_);
  const auto found = own_.find(display);
  if (found == own_.end() || !found->second->waiting || found->second->settings.modes.empty())
    return std::nullopt;
  const Own& own = *found->second;
  const auto& size = own.settings.modes.front();
  MutterMonitor monitor;
  monitor.displayName = own.descriptor.name;
  monitor.width = monitor.modeWidth = static_cast<int>(size.width);
  monitor.height = monitor.modeHeight = static_cast<int>(size.height);
  monitor.refreshRate = own.refreshRate;
  // A display made before keeps its last position. Otherwise, beside monitors at 0 and 1920 with
  // widths 1920 and 2560, it gets 4480.
  if (own.listed) {
    monitor.x = own.listed->x;
    monitor.y = own.listed->y;
  } else {
    // The compositor puts a new monitor right of the others.
    for (const auto& other : listed)
      monitor.x = std::max(monitor.x, other.x + other.width);
  }
  return monitor;
}

bool MutterDisplayConfig::waitsForUnlock(DisplayID display) {
  std::lock_guard guard(ownLock_);
  const auto found = own_.find(display);
  return found != own_.end() && found->second->waiting;
}

// The compositor's list comes first and the made-up monitor of a waiting display second. isActive,
// name, bounds and currentMode build on this, so each of them costs a round trip.
std::optional<MutterMonitor> MutterDisplayConfig::monitor(DisplayID display) {
  const auto listed = monitors();
  for (const auto& monitor : listed)
    if (idOf(monitor.connector) == display)
      return monitor;
  return waitingMonitor(display, listed);
}

std::vector<DisplayID> MutterDisplayConfig::onlineDisplays() {
  std::vector<DisplayID> ids;
  for (const auto& monitor : monitors())
    ids.push_back(idOf(monitor.connector));
  // An own display waiting for unlock is still the device's screen.
  std::lock_guard guard(ownLock_);
  for (const auto& [id, own] : own_)
    if (own->waiting && std::find(ids.begin(), ids.end(), id) == ids.end())
      ids.push_back(id);
  return ids;
}

std::optional<DisplayID> MutterDisplayConfig::mainDisplay() {
  const auto all = monitors();
  for (const auto& monitor : all)
    if (monitor.primary)
      return idOf(monitor.connector);
  if (all.empty())
    return std::nullopt;
  return idOf(all.front().connector);
}

bool MutterDisplayConfig::isActive(DisplayID display) {
  return monitor(display).has_value();
}

// An entry from create alone isn't enough: it needs a monitor or must be waiting for one, and the
// display must also be found now. The lock is let go first, as monitor takes it again and waits
// for the compositor.
bool MutterDisplayConfig::isOwnVirtualDisplay(DisplayID display) {
  {
    std::lock_guard guard(ownLock_);
    const auto found = own_.find(display);
    if (found == own_.end() || (found->second->connector.empty() && !found->second->waiting))
      return false;
  }
  return monitor(display).has_value();
}

// Own displays answer from their descriptor, so the text stays the same whether or not a monitor
// exists at the moment: vendor 1, product 2 and serial 3 give 1-2-3. Others give 0-0 and a hash of
// the connector, unknown ones 0-0-0.
std::string MutterDisplayConfig::identifier(DisplayID display) {
  {
    std::lock_guard guard(ownLock_);
    if (const auto own = own_.find(display); own != own_.end())
      return joined(own->second->descriptor.vendorID, own->second->descriptor.productID,
                    own->second->descriptor.serialNum);
  }
  auto found = monitor(display);
  if (!found)
    return joined(0, 0, 0);
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : found->connector) {
    hash ^= c;
    hash *= 16777619u;
  }
  return joined(0, 0, hash);
}

std::optional<std::string> MutterDisplayConfig::name(DisplayID display) {
  auto found = monitor(display);
  if (!found)
    return std::nullopt;
  if (!found->displayName.empty())
    return found->displayName;
  if (!found->product.empty())
    return found->product;
  return found->connector;
}

std::optional<ScreenRect> MutterDisplayConfig::bounds(DisplayID display) {
  auto found = monitor(display);
  if (!found)
    return std::nullopt;
  return ScreenRect{static_cast<double>(found->x), static_cast<double>(found->y),
                    static_cast<double>(found->width), static_cast<double>(found->height)};
}

// For monitors that aren't the host's only the mode in use is offered, which fits setMode refusing
// to change them.
std::vector<DisplayModeInfo> MutterDisplayConfig::allModes(DisplayID display) {
  std::vector<DisplayModeInfo> modes;
  {
    std::lock_guard guard(ownLock_);
    if (const auto own = own_.find(display); own != own_.end()) {
      // A virtual monitor has the sizes it was given.
      for (const auto& mode : own->second->settings.modes)
        modes.push_back({mode.width, mode.height, mode.width, mode.height, mode.refreshRate});
      return modes;
    }
  }
  if (auto current = currentMode(display))
    modes.push_back(*current);
  return modes;
}

std::optional<DisplayModeInfo> MutterDisplayConfig::currentMode(DisplayID display) {
  auto found = monitor(display);
  if (!found)
    return std::nullopt;
  // For an own display the rate asked for counts, not the one the compositor reports; setMode may
  // have changed it without making a new monitor.
  double rate = found->refreshRate;
  {
    std::lock_guard guard(ownLock_);
    if (const auto own = own_.find(display); own != own_.end())
      rate = own->second->refreshRate;
  }
  return DisplayModeInfo{found->width, found->height, found->modeWidth, found->modeHeight, rate};
}

// At an unchanged pixel size just the rate is noted, which spares the stream a restart; another
// size means a new monitor through applySettings.
bool MutterDisplayConfig::setMode(DisplayID display, const DisplayModeInfo& mode) {
  VirtualDisplaySettings settings;
  {
    std::lock_guard guard(ownLock_);
    const auto own = own_.find(display);
    // The user's monitors keep the modes they chose.
    if (own == own_.end())
      return false;
    settings = own->second->settings;
  }
  auto current = currentMode(display);
  if (current && current->pixelWidth == mode.pixelWidth &&
      current->pixelHeight == mode.pixelHeight) {
    std::lock_guard guard(ownLock_);
    if (const auto own = own_.find(display); own != own_.end())
      own->second->refreshRate = mode.refreshRate;
    return true;
  }
  const VirtualDisplayMode chosen{static_cast<std::uint32_t>(mode.pixelWidth),
                                  static_cast<std::uint32_t>(mode.pixelHeight), mode.refreshRate};
  // applySettings makes the first mode, so the chosen one moves to the front, and erasing it
  // beforehand avoids a duplicate: choosing B from A, B gives B, A.
  std::erase(settings.modes, chosen);
  settings.modes.insert(settings.modes.begin(), chosen);
  return applySettings(display, settings);
}

// Only registers the display; no monitor exists until applySettings. The id depends on the serial
// number alone, so a second create with the same number replaces the first entry.
DisplayID MutterDisplayConfig::create(const VirtualDisplayDescriptor& descriptor) {
  const DisplayID id = displayID("TAMBERLYN-" + std::to_string(descriptor.serialNum));
  auto own = std::make_shared<Own>();
  own->descriptor = descriptor;
  std::lock_guard guard(ownLock_);
  own_[id] = std::move(own);
  return id;
}

// Makes the display anew at the first mode. Invalid settings are refused before the old monitor is
// touched; past that point it is gone even if the new one can't be made. While the computer is
// locked, true means accepted for later.
bool MutterDisplayConfig::applySettings(DisplayID display, const VirtualDisplaySettings& settings) {
  const auto own = ownDisplay(display);
  if (!own || settings.modes.empty())
    return false;
  const auto& first = settings.modes.front();
  if (first.width < 2 || first.height < 2 || first.width > largestSide ||
      first.height > largestSide)
    return false;
  // The monitor of the old size goes first; its stream's end is not the display's end.
  retire(*own);
  own->blankMade = 0;
  {
    // The old size's picture is no picture of the new monitor.
    std::lock_guard guard(own->feed->lock);
    own->feed->kept = KeptPicture{};
    own->feed->cursor.reset();
  }
  // The shell refuses a virtual monitor at its lock screen: the display is made after unlock
  // instead of failing now, which would show the device another screen.
  if (lockWatch_ && lockWatch_->locked()) {
    log().notice("the device's screen waits: the computer is locked");
    std::lock_guard guard(ownLock_);
    own->settings = settings;
    own->refreshRate = first.refreshRate;
    own->waiting = true;
    return true;
  }
  return make(display, own, settings);
}

// Takes down the monitor but keeps the entry with its settings and feed. It leaves `waiting`
// false, so a caller that wants the display to wait must set that afterwards. blankMade is left
// alone, or madeBlank, which calls this, would lose its count.
void MutterDisplayConfig::retire(Own& own) {
  own.later.cancel();
  own.firstPicture.cancel();
  own.attempts = 0;
  // Cleared before the stream closes, so that the handlers take the coming end for an intended one
  // and report nothing.
  if (own.live)
    own.live->store(false);
  auto retiring = std::move(own.stream);
  auto session = std::move(own.session);
  retiring.reset();
  session.reset();
  std::lock_guard guard(ownLock_);
  own.connector.clear();
  own.waiting = false;
  ++ownChanges_;
}

// Starts a session, reads its stream, waits for the compositor to list a new monitor and then
// publishes all of it in the entry. A failure before that returns false with the entry's session,
// stream and connector untouched, and the caller decides whether to retry, wait or report the end.
// The old monitor must have been retired already.
bool MutterDisplayConfig::make(DisplayID display, const std::shared_ptr<Own>& own,
                               const VirtualDisplaySettings& settings) {
  const auto& first = settings.modes.front();
  // The connector's name isn't known in advance; the new monitor is later recognised by not being
  // in this list.
  std::vector<std::string> before;
  for (const auto& monitor : monitors())
    before.push_back(monitor.connector);
  std::string problem;
  auto session = MutterRemoteSession::open(problem, busAddress_);
  const auto stream =
      session ? session->recordVirtual(MutterRemoteSession::CursorMode::metadata) : std::nullopt;
  if (!stream || !session->start(problem)) {
    log().error("the compositor refused a virtual monitor: {}", logPublic(problem));
    return false;
  }
  // Numbers each attempt at a monitor for this entry. Timers and posted work carry the number and
  // drop out when a newer one has taken over.
  const auto number = ++own->made;
  {
    std::lock_guard guard(own->feed->lock);
    // The exchange spends the flag: if it was set, received drops this monitor's pictures, and the
    // next monitor made gets its own again.
    own->feed->pictured = false;
    own->feed->losesPictures = losesNextPictures_.exchange(false);
  }
  auto live = std::make_shared<std::atomic<bool>>(true);
  // With a lock watch an end is looked at on the queue first: the lock screen ends the stream.
  auto ended = [feed = own->feed, live, weak = weak_from_this(), queue = queue_, display,
                number](const std::string& reason) {
    if (!live->load())
      return;
    // Handled on the queue and not here, as endedThere may retire the entry and with it the very
    // stream or session that is calling.
    if (queue) {
      queue->post([weak, display, number, reason] {
        if (auto self = weak.lock())
          self->endedThere(display, number, reason, false);
      });
      return;
    }
    std::lock_guard guard(feed->lock);
    if (feed->ended)
      feed->ended(reason);
  };
  if (queue_)
    session->onClosed([ended] { ended("The compositor ended the virtual monitor's session."); });
  PipeWireVideoStream::Handlers handlers;
  handlers.picture = [feed = own->feed](const PipeWirePicture& picture) {
    feed->received(picture);
  };
  handlers.ended = ended;
  // The rate is handed over as a whole number of at least 1: 59.94 becomes 60 and 0 becomes 1.
  const auto rate = static_cast<std::uint32_t>(std::lround(std::max(first.refreshRate, 1.0)));
  auto reader = PipeWireVideoStream::open(
      *session->node(*stream),
      PipeWireVideoStream::Size{static_cast<int>(first.width), static_cast<int>(first.height)},
      rate, std::move(handlers), problem);
  if (!reader) {
    live->store(false);
    log().error("the virtual monitor's stream cannot be read: {}", logPublic(problem));
    return false;
  }
  // The compositor adds the monitor once the stream runs at its size.
  std::optional<MutterMonitor> listed;
  // Asks again every 20 ms until the deadline. Besides being new, the monitor must have the mode
  // size asked for, so that one of another size plugged in meanwhile isn't taken for it.
  const auto deadline = std::chrono::steady_clock::now() + appearDeadline;
  while (!listed && std::chrono::steady_clock::now() < deadline) {
    for (const auto& monitor : monitors())
      if (std::find(before.begin(), before.end(), monitor.connector) == before.end() &&
          monitor.modeWidth == static_cast<int>(first.width) &&
          monitor.modeHeight == static_cast<int>(first.height))
        listed = monitor;
    if (!listed)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!listed) {
    live->store(false);
    log().error("the compositor showed no virtual monitor of {}x{}", first.width, first.height);
    return false;
  }
  {
    // Published in one go under the lock, so that readers holding it see either no monitor or a
    // complete one. `listed` is kept for waitingMonitor, which gives the display its old place
    // while locked.
    std::lock_guard guard(ownLock_);
    own->session = std::move(session);
    own->stream = std::move(reader);
    own->live = std::move(live);
    own->connector = listed->connector;
    own->listed = listed;
    own->waiting = false;
    own->settings = settings;
    own->refreshRate = first.refreshRate;
    ++ownChanges_;
  }
  if (queue_)
    own->firstPicture = queue_->after(firstPictureDeadline, [weak = weak_from_this(), display,
                                                             number] {
      if (auto self = weak.lock())
        self->madeBlank(display, number);
    });
  std::lock_guard guard(own->feed->lock);
  if (own->feed->placed)
    own->feed->placed(ScreenRect{static_cast<double>(listed->x), static_cast<double>(listed->y),
                                 static_cast<double>(listed->width),
                                 static_cast<double>(listed->height)});
  return true;
}

// Decides whether a stream's end came from the lock screen or is real. Locked means wait for
// unlock. Otherwise it looks once more after 500 ms with `late` set, and the subscriber hears of
// the end if the computer is still unlocked then. Ends of older, retired or waiting monitors are
// ignored.
void MutterDisplayConfig::endedThere(DisplayID display, std::uint64_t number,
                                     const std::string& reason, bool late) {
  const auto own = ownDisplay(display);
  if (!own || own->made != number || own->waiting || !own->live || !own->live->load())
    return;
  if (lockWatch_->locked()) {
    waitForUnlock(display, *own);
    return;
  }
  // The screen saver's word may come a moment after the shell ended the stream.
  if (!late) {
    own->later = queue_->after(std::chrono::milliseconds(500),
                               [weak = weak_from_this(), display, number, reason] {
                                 if (auto self = weak.lock())
                                   self->endedThere(display, number, reason, true);
                               });
    return;
  }
  // The session and the stream may both report the same end; with the flag cleared the subscriber
  // hears of it once.
  own->live->store(false);
  std::lock_guard guard(own->feed->lock);
  if (own->feed->ended)
    own->feed->ended(reason);
}

void MutterDisplayConfig::waitForUnlock(DisplayID display, Own& own) {
  log().notice("the device's screen waits: the computer is locked");
  // The last picture stays in the feed: it is what the device goes on showing.
  retire(own);
  {
    std::lock_guard guard(ownLock_);
    // Only now, since retire above clears it. The settings stay in the entry for remake to use.
    own.waiting = true;
  }
  // Unlocked while this waited on the queue: the unlock found nothing waiting then.
  if (!lockWatch_->locked())
    queue_->post([weak = weak_from_this(), display] {
      if (auto self = weak.lock())
        self->remake(display);
    });
}

// Does nothing unless the display still waits and the computer is unlocked, so repeated calls for
// one unlock do no harm. A lock that returns between two attempts leaves the display waiting for
// the next unlock.
void MutterDisplayConfig::remake(DisplayID display) {
  const auto own = ownDisplay(display);
  if (!own || !own->waiting || lockWatch_->locked())
    return;
  VirtualDisplaySettings settings;
  {
    std::lock_guard guard(ownLock_);
    settings = own->settings;
  }
  if (settings.modes.empty())
    return;
  if (make(display, own, settings)) {
    log().notice("the device's screen is back after unlock");
    own->attempts = 0;
    // Fill Screen, asked for while locked or undone by the lock: the monitors mirror it again.
    mirrorAgain(display);
    return;
  }
  {
    std::lock_guard guard(ownLock_);
    own->waiting = true;
  }
  // The limit counts all attempts: if it were 3, the first two failures would set a timer and the
  // third would give up.
  if (++own->attempts < remakeAttempts) {
    own->later = queue_->after(remakeInterval, [weak = weak_from_this(), display] {
      if (auto self = weak.lock())
        self->remake(display);
    });
    return;
  }
  own->attempts = 0;
  {
    std::lock_guard guard(ownLock_);
    own->waiting = false;
  }
  std::lock_guard guard(own->feed->lock);
  if (own->feed->ended)
    own->feed->ended("The compositor refused the device's screen after unlock.");
}

// A monitor made again may have another connector, so the layout is planned afresh. The request is
// copied out because configureMirroring takes ownLock_ itself. A failure is only logged and
// doesn't end the display.
void MutterDisplayConfig::mirrorAgain(DisplayID display) {
  std::optional<Mirror> mirror;
  {
    std::lock_guard guard(ownLock_);
    mirror = mirror_;
  }
  if (mirror && mirror->target == display)
    if (const auto error = configureMirroring(mirror->displays, display); error != 0)
      log().error("the monitors do not mirror the device's screen made again: {}", error);
}

// Runs when the time for a first picture is up and replaces a monitor that sent none, at most
// blankRemakes times in a row; after that the monitor is left standing with an error in the log.
// The checks match those of endedThere, so a timer of an older monitor does nothing.
void MutterDisplayConfig::madeBlank(DisplayID display, std::uint64_t number) {
  const auto own = ownDisplay(display);
  if (!own || own->made != number || own->waiting || !own->live || !own->live->load())
    return;
  {
    std::lock_guard guard(own->feed->lock);
    if (own->feed->pictured) {
      own->blankMade = 0;
      return;
    }
  }
  if (own->blankMade >= blankRemakes) {
    log().error("the device's screen shows no picture: the compositor sent none");
    return;
  }
  ++own->blankMade;
  log().notice("the device's screen showed no picture: it is made again");
  VirtualDisplaySettings settings;
  {
    std::lock_guard guard(ownLock_);
    settings = own->settings;
  }
  retire(*own);
  if (make(display, own, settings)) {
    mirrorAgain(display);
    return;
  }
  // Locked meanwhile: the screen waits for unlock as it does when the lock ends it.
  if (lockWatch_->locked()) {
    waitForUnlock(display, *own);
    return;
  }
  std::lock_guard guard(own->feed->lock);
  if (own->feed->ended)
    own->feed->ended("The compositor refused the device's screen.");
}

// Removes the entry first, so that posted work and timers find nothing to act on, and drops the
// handlers before retire closes the stream. A layout changed for mirroring is not put back here;
// configureMirroring with target 0 or the destructor does that.
void MutterDisplayConfig::destroy(DisplayID display) noexcept {
  std::shared_ptr<Own> own;
  {
    std::lock_guard guard(ownLock_);
    const auto found = own_.find(display);
    if (found == own_.end())
      return;
    own = std::move(found->second);
    own_.erase(found);
    if (mirror_ && mirror_->target == display)
      mirror_.reset();
  }
  {
    std::lock_guard guard(own->feed->lock);
    own->feed->picture = nullptr;
    own->feed->ended = nullptr;
    own->feed->placed = nullptr;
  }
  retire(*own);
}

// Replaces the display's handlers, which stay in place while monitors come and go beneath them.
// `picture` must be callable, as it may be called before this returns. False for a display that
// isn't registered.
bool MutterDisplayConfig::subscribe(DisplayID display,
                                    std::function<void(const PipeWirePicture&)> picture,
                                    std::function<void(const std::string&)> ended,
                                    std::function<void(const ScreenRect&)> placed) {
  std::shared_ptr<Feed> feed;
  {
    std::lock_guard guard(ownLock_);
    const auto found = own_.find(display);
    if (found == own_.end())
      return false;
    feed = found->second->feed;
  }
  std::lock_guard guard(feed->lock);
  feed->picture = std::move(picture);
  feed->ended = std::move(ended);
  feed->placed = std::move(placed);
  // What the display shows now, at once: a still screen sends no other.
  if (!feed->kept.empty()) {
    // A new subscriber has not seen the cursor's picture yet, so it is marked as new; otherwise it
    // would seem to be a mere change of position.
    std::optional<PipeWireCursor> cursor = feed->cursor;
    if (cursor)
      cursor->newPicture = cursor->hasPicture;
    // Points into the kept pixels, so it holds only during the call. The feed's lock keeps a newer
    // picture from overtaking it.
    const PipeWirePicture now{feed->kept.pixels.data(),
                              feed->kept.width,
                              feed->kept.height,
                              feed->kept.stride(),
                              feed->kept.order,
                              cursor ? &*cursor : nullptr,
                              std::nullopt};
    feed->picture(now);
  }
  return true;
}

// Stores an update before passing it on, so that a later subscriber can be given the present
// state. The handler runs under the lock, so a slow one holds up subscribe and unsubscribe.
void MutterDisplayConfig::Feed::received(const PipeWirePicture& update) {
  std::lock_guard guard(lock);
  if (update.pixels && losesPictures)
    return;
  if (update.pixels) {
    pictured = true;
    (void)kept.take(update);
  }
  if (update.cursor) {
    // An update without a new cursor picture brings only a position: the stored shape stays, and
    // just place and visibility change.
    if (!cursor || update.cursor->newPicture)
      cursor = *update.cursor;
    cursor->inside = update.cursor->inside;
    cursor->x = update.cursor->x;
    cursor->y = update.cursor->y;
  }
  if (picture)
    picture(update);
}

// Taking the feed's lock waits for a handler running on another thread to finish, and none starts
// afterwards. The kept picture stays for the next subscriber.
void MutterDisplayConfig::unsubscribe(DisplayID display) {
  std::shared_ptr<Feed> feed;
  {
    std::lock_guard guard(ownLock_);
    const auto found = own_.find(display);
    if (found == own_.end())
      return;
    feed = found->second->feed;
  }
  std::lock_guard guard(feed->lock);
  feed->picture = nullptr;
  feed->ended = nullptr;
  feed->placed = nullptr;
}

// Returns the own display whose picture `display` shows, or 0 when there is none or the compositor
// doesn't answer. An own display is not said to mirror itself.
DisplayID MutterDisplayConfig::mirroredDisplay(DisplayID display) {
  {
    // While the device's screen waits for unlock, the mirroring asked for stands.
    std::lock_guard guard(ownLock_);
    if (mirror_) {
      const auto target = own_.find(mirror_->target);
      if (target != own_.end() && target->second->waiting &&
          std::find(mirror_->displays.begin(), mirror_->displays.end(), display) !=
              mirror_->displays.end())
        return mirror_->target;
    }
  }
  const auto current = layout();
  if (!current)
    return 0;
  std::map<std::string, DisplayID> own;
  {
    std::lock_guard guard(ownLock_);
    for (const auto& [id, entry] : own_)
      if (!entry->connector.empty())
        own[entry->connector] = id;
  }
  // A monitor mirrors the host's display when both show one logical monitor.
  for (const auto& logical : current->logical) {
    const bool holds = std::any_of(logical.connectors.begin(), logical.connectors.end(),
                                   [&](const auto& c) { return idOf(c) == display; });
    if (!holds)
      continue;
    for (const auto& connector : logical.connectors)
      if (const auto found = own.find(connector); found != own.end() && found->second != display)
        return found->second;
  }
  return 0;
}

// Makes `displays` mirror `target`; a target of 0 puts the earlier layout back. Unsupported means
// no change was sent, because the target has no monitor, the layout can't be read, a display is
// missing or no mode fits. While the target waits for unlock, the request is stored and counts as
// success.
std::int32_t MutterDisplayConfig::configureMirroring(const std::vector<DisplayID>& displays,
                                                     DisplayID target) {
  if (target == 0) {
    {
      std::lock_guard guard(ownLock_);
      mirror_.reset();
    }
    return restoreLayout() ? 0 : mirroringFailed;
  }
  // The device's screen waits for unlock: the monitors mirror it once it is made.
  if (waitsForUnlock(target)) {
    std::lock_guard guard(ownLock_);
    mirror_ = Mirror{displays, target};
    return 0;
  }
  const std::string targetConnector = ownConnector(target);
  const auto current = layout();
  if (targetConnector.empty() || !current)
    return mirroringUnsupported;
  std::vector<std::string> connectors;
  for (const auto& monitor : currentState(parseMutterState).value_or(std::vector<MutterMonitor>{}))
    if (std::find(displays.begin(), displays.end(), idOf(monitor.connector)) != displays.end())
      connectors.push_back(monitor.connector);
  if (connectors.size() != displays.size())
    return mirroringUnsupported;
  const auto plan = planMirroring(*current, connectors, targetConnector);
  if (!plan) {
    log().notice("no monitor mode fits the device's screen; Fill Screen is not available");
    return mirroringUnsupported;
  }
  {
    // Saved before the change is sent. If the compositor refuses it, a later restoreLayout finds
    // the layout equal to the saved one and sends nothing.
    std::lock_guard guard(ownLock_);
    // The layout before the first change is the one to come back to.
    if (!savedLayout_)
      savedLayout_ = currentMonitorsConfig(*current);
  }
  if (!apply(*plan, current->serial))
    return mirroringFailed;
  // Noted only after success, so a refused request leaves the earlier mirroring on record for
  // mirrorAgain.
  std::lock_guard guard(ownLock_);
  mirror_ = Mirror{displays, target};
  return 0;
}

// Takes the saved layout out, so a second call does nothing and returns true. The state is read
// anew, for its serial and because monitors may have gone since the layout was saved.
bool MutterDisplayConfig::restoreLayout() {
  std::optional<MutterMonitorsConfig> saved;
  {
    std::lock_guard guard(ownLock_);
    saved = std::exchange(savedLayout_, std::nullopt);
  }
  if (!saved)
    return true;
  const auto current = layout();
  if (!current)
    return false;
  const auto config = restorableConfig(*saved, *current);
  // Nothing is sent when none of the saved monitors is left or the layout is already as saved,
  // which spares the screens a needless change.
  if (!config || *config == currentMonitorsConfig(*current))
    return true;
  return apply(*config, current->serial);
}

} // namespace tamberlyn
