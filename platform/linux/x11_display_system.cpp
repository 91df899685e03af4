/*
 * Drives virtual displays through RandR: an own display is a monitor object without outputs, named
 * with a fixed prefix, whose name atom doubles as its id. A display is reserved by create, becomes
 * real in applySettings through place, and goes in destroy; place may grow the screen, and the
 * last destroy shrinks it again. Mirroring re-points the CRTCs of physical monitors at an own
 * monitor's area. Their earlier set-up is kept in setup_ and on disk, written before the server is
 * changed, so that restore can undo it later in this run or at the next open.
 */
#include "platform/linux/x11_display_system.h"

#include "kit/runtime/log.h"

#include <algorithm>
#include <cmath>
#include <span>

// Xlib's macros (None, Status, Bool...) would break the headers above: it comes last.
#include "platform/linux/x11_monitors.h"

#include <X11/Xatom.h>

namespace tamberlyn {
namespace {

const Log& log() {
  static const Log instance("display");
  return instance;
}

// joined(0, 0, 7) gives "0-0-7"; the identifiers of this class have this form whichever source the
// numbers come from.
std::string joined(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return std::to_string(a) + "-" + std::to_string(b) + "-" + std::to_string(c);
}

// Vendor, model and serial numbers from an output's EDID block; nothing without one.
std::optional<std::string> edidIdentifier(Display* d, RROutput output) {
  // True asks for the atom only if it already exists; 0 means that nobody on this server has named
  // such a property, so no output can carry one.
  const Atom edid = XInternAtom(d, RR_PROPERTY_RANDR_EDID, True);
  if (edid == 0)
    return std::nullopt;
  unsigned char* data = nullptr;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  // The length is counted in 32-bit units, so 128 allows up to 512 bytes; only the first 16 are
  // used below.
  if (XRRGetOutputProperty(d, output, edid, 0, 128, False, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> result;
  // Format 8 means that count is in bytes. The highest index read is 15, hence the minimum of 16.
  if (format == 8 && count >= 16) {
    // The vendor is stored high byte first, product and serial low byte first: bytes 0x12 0x34
    // read as 0x1234 (4660) for the vendor but as 0x3412 (13330) for the product.
    const std::uint32_t vendor = (std::uint32_t{data[8]} << 8) | data[9];
    const std::uint32_t product = std::uint32_t{data[10]} | (std::uint32_t{data[11]} << 8);
    const std::uint32_t serial = std::uint32_t{data[12]} | (std::uint32_t{data[13]} << 8) |
                                 (std::uint32_t{data[14]} << 16) | (std::uint32_t{data[15]} << 24);
    result = joined(vendor, product, serial);
  }
  // The buffer belongs to the caller even when its content was unusable, so it is freed on both
  // paths.
  XFree(data);
  return result;
}

std::optional<std::string> outputName(Display* d, RROutput output) {
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  if (!resources)
    return std::nullopt;
  std::optional<std::string> name;
  if (XRROutputInfo* info = XRRGetOutputInfo(d, resources, output)) {
    // Copied by length into a string of its own, because the info and its name are freed on the
    // next step.
    name = std::string(info->name, static_cast<std::size_t>(info->nameLen));
    XRRFreeOutputInfo(info);
  }
  XRRFreeScreenResources(resources);
  return name;
}

// These deleters let early returns release Xlib's structures. unique_ptr does not call them for
// null, so a failed query can be wrapped directly and tested afterwards.
struct ResourcesFree {
  void operator()(XRRScreenResources* resources) const { XRRFreeScreenResources(resources); }
};
struct OutputFree {
  void operator()(XRROutputInfo* info) const { XRRFreeOutputInfo(info); }
};
struct CrtcFree {
  void operator()(XRRCrtcInfo* info) const { XRRFreeCrtcInfo(info); }
};
using Resources = std::unique_ptr<XRRScreenResources, ResourcesFree>;
using OutputInfo = std::unique_ptr<XRROutputInfo, OutputFree>;
using CrtcInfo = std::unique_ptr<XRRCrtcInfo, CrtcFree>;

// Takes the server's present configuration without making it probe the outputs again, which can be
// slow. The result is a snapshot: modes or CRTCs changed later do not show up in it.
Resources resources(Display* d) {
  return Resources(XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d)));
}

// The returned pointer points into the given resources and is valid only as long as they live.
const XRRModeInfo* findMode(const XRRScreenResources& resources, RRMode id) {
  for (int i = 0; i < resources.nmode; ++i)
    if (resources.modes[i].id == id)
      return &resources.modes[i];
  return nullptr;
}

bool outputHasMode(const XRROutputInfo& output, RRMode mode) {
  return std::find(output.modes, output.modes + output.nmode, mode) != output.modes + output.nmode;
}

// Reduced-blanking timings for a mode the host adds: what matters on the servers that take them
// is the size; the blanking keeps the numbers plausible for a driver that checks them.
XRRModeInfo modeTimings(unsigned width, unsigned height, double rate) {
  // The name stays null here; the caller must set name and nameLength before handing the mode to
  // the server.
  XRRModeInfo mode{};
  mode.width = width;
  mode.height = height;
  mode.hSyncStart = width + 48;
  mode.hSyncEnd = width + 80;
  mode.hTotal = width + 160;
  mode.vSyncStart = height + 3;
  mode.vSyncEnd = height + 9;
  mode.vTotal = height + 30;
  mode.hSkew = 0;
  // Pixels per second including blanking: 1920x1080 at 60 Hz has totals of 2080 and 1110, so the
  // clock is 2080 * 1110 * 60 = 138528000.
  mode.dotClock = static_cast<unsigned long>(
      std::lround(static_cast<double>(mode.hTotal) * mode.vTotal * rate));
  mode.modeFlags = RR_HSyncPositive | RR_VSyncNegative;
  return mode;
}

} // namespace

// 32-bit FNV-1a, relying on unsigned wrap-around. The result depends on the bytes alone, so a name
// yields the same identifier in every run. Reading them as unsigned char keeps bytes above 127
// from being sign-extended.
std::uint32_t XRandRDisplaySystem::nameHash(std::string_view name) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

std::shared_ptr<XRandRDisplaySystem>
XRandRDisplaySystem::open(std::shared_ptr<X11Connection> connection,
                          std::optional<std::filesystem::path> setupFolder) {
  if (!connection)
    return nullptr;
  // Monitor objects came with RandR 1.5, so an older server gives null just as one without the
  // extension does.
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(connection->display(), &eventBase, &errorBase) ||
      !XRRQueryVersion(connection->display(), &major, &minor) || major < 1 ||
      (major == 1 && minor < 5))
    return nullptr;
  std::shared_ptr<XRandRDisplaySystem> system(new XRandRDisplaySystem(std::move(connection)));
  // Without a folder there is no set-up file, and mirror then refuses each request; creating and
  // placing displays still works.
  if (setupFolder) {
    const std::string display = DisplayString(system->connection_->display());
    system->setupFile_.emplace(*setupFolder, display);
    system->setup_.display = display;
    // Put back what a run that died left re-pointed, before its monitor goes below.
    if (auto saved = system->setupFile_->load(); saved && saved->display == display) {
      system->setup_.crtcs = std::move(saved->crtcs);
      // Counted beforehand, because restore takes the entries out of the list.
      const auto count = system->setup_.crtcs.size();
      if (system->restore([](const SavedCrtc&) { return true; }))
        log().notice("put back {} display set-ups an earlier run left changed", count);
      else
        log().error("some of {} display set-ups an earlier run left changed could not be put back",
                    count);
    }
    // Runs after the restore: a mode still shown by a CRTC is skipped, so the CRTCs have to be off
    // it first.
    system->removeUnusedOwnModes();
  }
  // own_ is still empty here, so an output-less monitor with our prefix counts as left over.
  if (const int removed = system->removeLeftoverMonitors(); removed > 0)
    log().notice("removed {} virtual displays an earlier run left behind", removed);
  return system;
}

// Undoes things in dependency order: CRTCs go back first, which frees the added modes and takes
// the CRTCs off the area that shrinks when the last own monitor is destroyed.
XRandRDisplaySystem::~XRandRDisplaySystem() {
  (void)restore([](const SavedCrtc&) { return true; });
  removeUnusedOwnModes();
  // destroy erases the entry before anything else, so the loop advances with each call.
  while (!own_.empty())
    destroy(own_.begin()->first);
}

int XRandRDisplaySystem::removeLeftoverMonitors() {
  Display* d = connection_->display();
  int removed = 0;
  for (const auto& monitor : x11::activeMonitors(d)) {
    // A monitor with outputs is real hardware, and one in own_ belongs to this run; neither may be
    // deleted.
    if (!monitor.outputs.empty() || own_.count(monitor.id))
      continue;
    // rfind with position 0 tests only the start of the name, so this is a prefix check.
    if (x11::atomName(d, monitor.name).rfind(ownPrefix, 0) == 0) {
      XRRDeleteMonitor(d, connection_->rootWindow(), monitor.name);
      ++removed;
    }
  }
  XSync(d, False);
  return removed;
}

std::vector<DisplayID> XRandRDisplaySystem::onlineDisplays() {
  std::vector<DisplayID> ids;
  for (const auto& monitor : x11::activeMonitors(connection_->display()))
    ids.push_back(monitor.id);
  return ids;
}

std::optional<DisplayID> XRandRDisplaySystem::mainDisplay() {
  auto monitor = x11::chooseMonitor(connection_->display(), std::nullopt);
  if (!monitor)
    return std::nullopt;
  return monitor->id;
}

bool XRandRDisplaySystem::isActive(DisplayID display) {
  return x11::findMonitor(connection_->display(), display).has_value();
}

// Goes by the name prefix and the lack of outputs, not by own_, so it also recognises such a
// monitor made by another process.
bool XRandRDisplaySystem::isOwnVirtualDisplay(DisplayID display) {
  auto monitor = x11::findMonitor(connection_->display(), display);
  return monitor && monitor->outputs.empty() &&
         x11::atomName(connection_->display(), monitor->name).rfind(ownPrefix, 0) == 0;
}

// Tries the most specific source first: the descriptor for displays created here, then the EDID
// numbers of a physical one, and otherwise "0-0-" followed by a name hash. An unknown display
// yields "0-0-0".
std::string XRandRDisplaySystem::identifier(DisplayID display) {
  Display* d = connection_->display();
  auto monitor = x11::findMonitor(d, display);
  if (!monitor)
    return joined(0, 0, 0);
  if (monitor->outputs.empty()) {
    if (auto it = own_.find(display); it != own_.end())
      return joined(it->second.descriptor.vendorID, it->second.descriptor.productID,
                    it->second.descriptor.serialNum);
    return joined(0, 0, nameHash(x11::atomName(d, monitor->name)));
  }
  // A monitor spanning several outputs is identified by its first one.
  const RROutput output = monitor->outputs.front();
  if (auto edid = edidIdentifier(d, output))
    return *edid;
  // The output's name is preferred to the monitor's, which serves only when the output cannot be
  // read.
  return joined(0, 0, nameHash(outputName(d, output).value_or(x11::atomName(d, monitor->name))));
}

std::optional<std::string> XRandRDisplaySystem::name(DisplayID display) {
  auto monitor = x11::findMonitor(connection_->display(), display);
  if (!monitor)
    return std::nullopt;
  auto text = x11::atomName(connection_->display(), monitor->name);
  if (text.empty())
    return std::nullopt;
  return text;
}

std::optional<ScreenRect> XRandRDisplaySystem::bounds(DisplayID display) {
  auto monitor = x11::findMonitor(connection_->display(), display);
  if (!monitor)
    return std::nullopt;
  return ScreenRect{static_cast<double>(monitor->x), static_cast<double>(monitor->y),
                    static_cast<double>(monitor->width), static_cast<double>(monitor->height)};
}

// An own display without applied settings gives an empty list; a physical one gives just the mode
// it has now.
std::vector<DisplayModeInfo> XRandRDisplaySystem::allModes(DisplayID display) {
  std::vector<DisplayModeInfo> modes;
  if (auto it = own_.find(display); it != own_.end()) {
    // X monitors have no modes: the list the display was given is its list.
    for (const auto& mode : it->second.settings.modes)
      modes.push_back({mode.width, mode.height, mode.width, mode.height, mode.refreshRate});
    return modes;
  }
  if (auto current = currentMode(display))
    modes.push_back(*current);
  return modes;
}

std::optional<DisplayModeInfo> XRandRDisplaySystem::currentMode(DisplayID display) {
  auto monitor = x11::findMonitor(connection_->display(), display);
  if (!monitor)
    return std::nullopt;
  // Monitor objects carry no refresh rate. Own displays report the one last applied; for others 60
  // is an assumed value, not a measured one.
  double rate = 60;
  if (auto it = own_.find(display); it != own_.end() && it->second.current)
    rate = it->second.current->refreshRate;
  return DisplayModeInfo{monitor->width, monitor->height, monitor->width, monitor->height, rate};
}

bool XRandRDisplaySystem::setMode(DisplayID display, const DisplayModeInfo& mode) {
  auto it = own_.find(display);
  // Physical outputs keep the mode their user chose.
  if (it == own_.end())
    return false;
  // The mode is remembered only after place succeeded, so current keeps the previous one when the
  // new size is refused.
  if (!place(display, it->second, mode.pixelWidth, mode.pixelHeight))
    return false;
  it->second.current = mode;
  return true;
}

// Works the answer out from the server's geometry rather than from setup_, and looks at the
// monitor's first output only. 0 means that it mirrors none of ours.
DisplayID XRandRDisplaySystem::mirroredDisplay(DisplayID display) {
  Display* d = connection_->display();
  auto monitor = x11::findMonitor(d, display);
  if (!monitor || monitor->outputs.empty() || own_.empty())
    return 0;
  auto all = resources(d);
  if (!all)
    return 0;
  OutputInfo output(XRRGetOutputInfo(d, all.get(), monitor->outputs.front()));
  if (!output || output->crtc == 0)
    return 0;
  CrtcInfo crtc(XRRGetCrtcInfo(d, all.get(), output->crtc));
  if (!crtc || crtc->mode == 0)
    return 0;
  // A display mirrors ours when its CRTC shows exactly our monitor's area.
  for (const auto& [id, own] : own_) {
    // For example, an own monitor of 1280x720 at x 1920 matches only a CRTC at that position with
    // that very size; one that merely overlaps it does not count.
    auto target = x11::findMonitor(d, id);
    if (target && target->x == crtc->x && target->y == crtc->y &&
        target->width == static_cast<int>(crtc->width) &&
        target->height == static_cast<int>(crtc->height))
      return id;
  }
  return 0;
}

// A target of 0 ends mirroring for the given displays; any other value starts it. The result is 0
// on success and one of the mirroring codes otherwise.
std::int32_t XRandRDisplaySystem::configureMirroring(const std::vector<DisplayID>& displays,
                                                     DisplayID target) {
  if (target != 0)
    return mirror(displays, target);
  Display* d = connection_->display();
  // Saved entries are matched by output, since a display id says nothing about CRTCs. Displays
  // that no longer exist add no outputs here.
  std::vector<RROutput> outputs;
  for (DisplayID display : displays)
    if (auto monitor = x11::findMonitor(d, display))
      outputs.insert(outputs.end(), monitor->outputs.begin(), monitor->outputs.end());
  const bool restored = restore([&](const SavedCrtc& saved) {
    return std::any_of(saved.outputs.begin(), saved.outputs.end(), [&](std::uint32_t output) {
      return std::find(outputs.begin(), outputs.end(), output) != outputs.end();
    });
  });
  // While another display is still mirrored its entry remains, and the clean-up waits for the last
  // one.
  if (setup_.crtcs.empty())
    removeUnusedOwnModes();
  return restored ? 0 : mirroringFailed;
}

// Works in four steps: plan from what the CRTCs show now, save the plan, find or add a mode of the
// right size, then re-point. The order matters, since a refusal while planning leaves both server
// and file as they were, and later failures have a record to go back by.
std::int32_t XRandRDisplaySystem::mirror(const std::vector<DisplayID>& displays, DisplayID target) {
  Display* d = connection_->display();
  const auto own = own_.find(target);
  auto area = x11::findMonitor(d, target);
  // Without a place to keep the set-up, a crash would leave the monitors re-pointed for good.
  if (!setupFile_ || own == own_.end() || !area || area->width < 1 || area->height < 1)
    return mirroringUnsupported;
  auto all = resources(d);
  if (!all)
    return mirroringFailed;

  // Every CRTC showing one of the displays, each once.
  std::vector<SavedCrtc> planned;
  for (DisplayID display : displays) {
    auto monitor = x11::findMonitor(d, display);
    if (!monitor || monitor->outputs.empty())
      return mirroringUnsupported;
    for (RROutput id : monitor->outputs) {
      OutputInfo output(XRRGetOutputInfo(d, all.get(), id));
      if (!output || output->crtc == 0)
        return mirroringUnsupported;
      // Two outputs cloned from one CRTC yield a single entry, whose outputs list names both of
      // them.
      if (std::any_of(planned.begin(), planned.end(),
                      [&](const SavedCrtc& p) { return p.crtc == output->crtc; }))
        continue;
      CrtcInfo crtc(XRRGetCrtcInfo(d, all.get(), output->crtc));
      if (!crtc || crtc->mode == 0)
        return mirroringUnsupported;
      SavedCrtc saved;
      saved.crtc = static_cast<std::uint32_t>(output->crtc);
      saved.output = static_cast<std::uint32_t>(id);
      // Kept beside the id so that restoreOne can tell whether the id still means the same output.
      saved.outputName = std::string(output->name, static_cast<std::size_t>(output->nameLen));
      saved.mode = static_cast<std::uint32_t>(crtc->mode);
      saved.x = crtc->x;
      saved.y = crtc->y;
      saved.width = crtc->width;
      saved.height = crtc->height;
      saved.rotation = crtc->rotation;
      // Copied, because the array is freed with crtc at the end of this turn.
      saved.outputs.assign(crtc->outputs, crtc->outputs + crtc->noutput);
      planned.push_back(std::move(saved));
    }
  }

  // Written down before anything changes; a CRTC already re-pointed keeps its first set-up.
  const CrtcSetup before = setup_;
  // The applied values record where we put the CRTC; restoreOne later compares them with the
  // server to see whether the set-up is still ours.
  for (auto& plan : planned) {
    plan.appliedX = area->x;
    plan.appliedY = area->y;
    plan.appliedWidth = static_cast<std::uint32_t>(area->width);
    plan.appliedHeight = static_cast<std::uint32_t>(area->height);
    auto known = std::find_if(setup_.crtcs.begin(), setup_.crtcs.end(),
                              [&](const SavedCrtc& s) { return s.crtc == plan.crtc; });
    if (known == setup_.crtcs.end()) {
      setup_.crtcs.push_back(plan);
      continue;
    }
    // Only the applied part is updated. For a CRTC that already mirrors, plan holds the mirrored
    // geometry: if it began at x 0 and now shows x 1920, taking the plan's x would make 1920 the
    // place to return to.
    known->appliedX = plan.appliedX;
    known->appliedY = plan.appliedY;
    known->appliedWidth = plan.appliedWidth;
    known->appliedHeight = plan.appliedHeight;
  }
  if (!saveSetup()) {
    // Memory returns to its earlier state too, so that it does not claim a change that was never
    // made.
    setup_ = before;
    return mirroringFailed;
  }

  // A mode of the area's size that every output involved offers, else one the host adds.
  const auto width = static_cast<unsigned>(area->width);
  const auto height = static_cast<unsigned>(area->height);
  std::vector<RROutput> involved;
  for (const auto& plan : planned)
    for (auto output : plan.outputs)
      involved.push_back(output);
  // 0 stands for "not found yet" and also ends both searches below at their first match.
  RRMode mode = 0;
  for (int i = 0; i < all->nmode && mode == 0; ++i) {
    const XRRModeInfo& candidate = all->modes[i];
    if (candidate.width != width || candidate.height != height)
      continue;
    bool offered = true;
    // One mode has to suit all outputs of the request; an output that cannot be read counts as not
    // offering it.
    for (auto id : involved) {
      OutputInfo output(XRRGetOutputInfo(d, all.get(), id));
      offered = offered && output && outputHasMode(*output, candidate.id);
    }
    if (offered)
      mode = candidate.id;
  }
  if (mode == 0) {
    std::string name =
        std::string(ownModePrefix) + std::to_string(width) + "x" + std::to_string(height);
    // A mode added for an earlier request of this size is found by its name and reused, for
    // example the prefix followed by "1920x1080".
    for (int i = 0; i < all->nmode && mode == 0; ++i)
      if (std::string_view(all->modes[i].name, all->modes[i].nameLength) == name)
        mode = all->modes[i].id;
    if (mode == 0) {
      const double rate = own->second.current ? own->second.current->refreshRate : 60.0;
      XRRModeInfo timings = modeTimings(width, height, rate);
      // timings only borrows the characters, so name has to outlive the XRRCreateMode call.
      timings.name = name.data();
      timings.nameLength = static_cast<unsigned>(name.size());
      mode = XRRCreateMode(d, connection_->rootWindow(), &timings);
      XSync(d, False);
    }
    if (mode == 0) {
      (void)restore([&](const SavedCrtc& s) {
        return std::any_of(planned.begin(), planned.end(),
                           [&](const SavedCrtc& p) { return p.crtc == s.crtc; });
      });
      return mirroringFailed;
    }
    // The server drives an output only with a mode on that output's list, so the mode is added
    // wherever it is not listed yet.
    for (auto id : involved) {
      OutputInfo output(XRRGetOutputInfo(d, all.get(), id));
      if (output && !outputHasMode(*output, mode))
        XRRAddOutputMode(d, id, mode);
    }
    XSync(d, False);
  }

  for (const auto& plan : planned) {
    // Taken anew each turn: the request carries the snapshot's configuration timestamp, and the
    // server refuses one that is out of date.
    auto fresh = resources(d);
    // The saved ids are 32-bit, while Xlib expects an array of its own wider id type; hence the
    // converted copy.
    std::vector<RROutput> outputs(plan.outputs.begin(), plan.outputs.end());
    const Status status =
        fresh ? XRRSetCrtcConfig(d, fresh.get(), plan.crtc, CurrentTime, area->x, area->y, mode,
                                 RR_Rotate_0, outputs.data(), static_cast<int>(outputs.size()))
              : RRSetConfigFailed;
    if (status != RRSetConfigSuccess) {
      // In the rollback, a CRTC newly planned but not yet reached normally still has its old
      // geometry, so it does not match its applied values and restoreOne leaves it alone.
      log().error("the server refused to re-point a display: {}", static_cast<int>(status));
      // Nothing stays half done: every CRTC of this request goes back.
      (void)restore([&](const SavedCrtc& s) {
        return std::any_of(planned.begin(), planned.end(),
                           [&](const SavedCrtc& p) { return p.crtc == s.crtc; });
      });
      if (setup_.crtcs.empty())
        removeUnusedOwnModes();
      return mirroringFailed;
    }
  }
  XSync(d, False);
  return 0;
}

// Puts back the entries that which selects and keeps the others. A selected entry leaves the list
// even if restoring it failed; the failure shows only in the result. An empty list succeeds
// without writing the file.
template <typename Which> bool XRandRDisplaySystem::restore(Which which) {
  if (setup_.crtcs.empty())
    return true;
  bool all = true;
  std::vector<SavedCrtc> kept;
  for (auto& saved : setup_.crtcs) {
    if (!which(saved)) {
      kept.push_back(std::move(saved));
      continue;
    }
    // restoreOne stands on the left so that it still runs after an earlier entry has failed.
    all = restoreOne(saved) && all;
  }
  setup_.crtcs = std::move(kept);
  if (!saveSetup())
    all = false;
  return all;
}

// True means that there is nothing left to do for this entry, which includes leaving it alone
// because the server or the user has moved on. False means that a query or the change itself
// failed.
bool XRandRDisplaySystem::restoreOne(const SavedCrtc& saved) {
  Display* d = connection_->display();
  auto all = resources(d);
  if (!all)
    return false;
  const auto crtcs = std::span(all->crtcs, static_cast<std::size_t>(all->ncrtc));
  const auto outputs = std::span(all->outputs, static_cast<std::size_t>(all->noutput));
  // The ids are handed out by the server, so all three must still exist before any of them is
  // used.
  if (std::find(crtcs.begin(), crtcs.end(), saved.crtc) == crtcs.end() ||
      std::find(outputs.begin(), outputs.end(), saved.output) == outputs.end() ||
      findMode(*all, saved.mode) == nullptr)
    return true; // not the server the set-up was taken on
  // An id can exist and yet mean another output after a server restart; the name settles it.
  OutputInfo output(XRRGetOutputInfo(d, all.get(), saved.output));
  if (!output ||
      std::string_view(output->name, static_cast<std::size_t>(output->nameLen)) != saved.outputName)
    return true;
  CrtcInfo crtc(XRRGetCrtcInfo(d, all.get(), saved.crtc));
  if (!crtc)
    return false;
  // Someone set this CRTC up since: theirs stays.
  if (crtc->x != saved.appliedX || crtc->y != saved.appliedY || crtc->width != saved.appliedWidth ||
      crtc->height != saved.appliedHeight) {
    log().notice("a display was set up anew since Fill Screen; it stays as it is");
    return true;
  }
  std::vector<RROutput> crtcOutputs(saved.outputs.begin(), saved.outputs.end());
  // Position, mode, rotation and outputs go back in one request, undoing the unrotated set-up that
  // mirror applied.
  const Status status =
      XRRSetCrtcConfig(d, all.get(), saved.crtc, CurrentTime, saved.x, saved.y, saved.mode,
                       saved.rotation, crtcOutputs.data(), static_cast<int>(crtcOutputs.size()));
  XSync(d, False);
  if (status != RRSetConfigSuccess) {
    log().error("a display's set-up could not be put back: {}", static_cast<int>(status));
    return false;
  }
  return true;
}

// Removes modes with our name prefix that no CRTC shows, whichever run added them. Modes still in
// use stay for a later call.
void XRandRDisplaySystem::removeUnusedOwnModes() {
  Display* d = connection_->display();
  auto all = resources(d);
  if (!all)
    return;
  std::vector<RRMode> used;
  for (int i = 0; i < all->ncrtc; ++i)
    if (CrtcInfo crtc(XRRGetCrtcInfo(d, all.get(), all->crtcs[i])); crtc && crtc->mode != 0)
      used.push_back(crtc->mode);
  bool changed = false;
  for (int i = 0; i < all->nmode; ++i) {
    const XRRModeInfo& mode = all->modes[i];
    if (std::string_view(mode.name, mode.nameLength).rfind(ownModePrefix, 0) != 0 ||
        std::find(used.begin(), used.end(), mode.id) != used.end())
      continue;
    // The server will not destroy a mode that an output still lists, so it is taken off the
    // outputs first.
    for (int o = 0; o < all->noutput; ++o)
      if (OutputInfo output(XRRGetOutputInfo(d, all.get(), all->outputs[o]));
          output && outputHasMode(*output, mode.id))
        XRRDeleteOutputMode(d, all->outputs[o], mode.id);
    XRRDestroyMode(d, mode.id);
    changed = true;
  }
  if (changed)
    XSync(d, False);
}

// Without a file there is nothing to write, which counts as success and lets restore work
// unchanged.
bool XRandRDisplaySystem::saveSetup() {
  return !setupFile_ || setupFile_->save(setup_);
}

// Only reserves the name and id; no monitor exists until applySettings places one. The same serial
// number gives the same atom and so the same id, and a second call replaces the entry. 0 means
// failure.
DisplayID XRandRDisplaySystem::create(const VirtualDisplayDescriptor& descriptor) {
  const std::string name = std::string(ownPrefix) + std::to_string(descriptor.serialNum);
  const Atom atom = XInternAtom(connection_->display(), name.c_str(), False);
  if (atom == 0)
    return 0;
  own_[static_cast<DisplayID>(atom)] = Own{descriptor, {}, std::nullopt};
  return static_cast<DisplayID>(atom);
}

// The first mode in the list becomes the current one. Settings are stored only after place
// succeeded, so a refusal keeps the earlier ones.
bool XRandRDisplaySystem::applySettings(DisplayID display, const VirtualDisplaySettings& settings) {
  auto it = own_.find(display);
  if (it == own_.end() || settings.modes.empty())
    return false;
  const auto& first = settings.modes.front();
  if (!place(display, it->second, first.width, first.height))
    return false;
  it->second.settings = settings;
  it->second.current =
      DisplayModeInfo{first.width, first.height, first.width, first.height, first.refreshRate};
  return true;
}

// Puts the monitor at y 0, to the right of the others, growing the screen if it does not fit. It
// serves both first placement and resizing, and returns false when the size or position is out of
// range or the screen cannot hold it.
bool XRandRDisplaySystem::place(DisplayID display, Own& own, std::int64_t width,
                                std::int64_t height) {
  Display* d = connection_->display();
  const Window root = connection_->rootWindow();
  // 32767 is the largest signed 16-bit value, the range of X coordinates; the right edge is
  // checked against it below as well.
  if (width < 1 || height < 1 || width > 32767 || height > 32767)
    return false;
  // Right of everything else on the screen.
  // A monitor re-pointed for Fill Screen counts where it will be again.
  std::int64_t left = 0;
  // Uses the place to return to: a monitor saved at x 0 with width 1920 reserves 1920 pixels, even
  // while its CRTC shows an area further right.
  for (const auto& saved : setup_.crtcs)
    left = std::max<std::int64_t>(left, std::int64_t{saved.x} + saved.width);
  for (const auto& monitor : x11::activeMonitors(d)) {
    // The check for outputs is needed because all_of is true for an empty list, which would make
    // each virtual monitor count as re-pointed.
    const bool repointed =
        !monitor.outputs.empty() &&
        std::all_of(monitor.outputs.begin(), monitor.outputs.end(), [&](RROutput output) {
          return std::any_of(setup_.crtcs.begin(), setup_.crtcs.end(), [&](const SavedCrtc& saved) {
            return std::find(saved.outputs.begin(), saved.outputs.end(), output) !=
                   saved.outputs.end();
          });
        });
    // The display's own old geometry is left out, otherwise each resize would push it further
    // right by its own width.
    if (monitor.id != display && !repointed)
      left = std::max<std::int64_t>(left, std::int64_t{monitor.x} + monitor.width);
  }
  const std::int64_t right = left + width;
  if (right > 32767)
    return false;
  Framebuffer now = framebuffer();
  if (right > now.width || height > now.height) {
    int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
    XRRGetScreenSizeRange(d, root, &minWidth, &minHeight, &maxWidth, &maxHeight);
    // Growing never reduces either side. On a 1920x1080 screen a 1280x720 display ends at 3200, so
    // 3200x1080 is wanted, which makes 847x286 mm.
    const std::int64_t wantWidth = std::max(right, now.width);
    const std::int64_t wantHeight = std::max(height, now.height);
    if (wantWidth <= maxWidth && wantHeight <= maxHeight) {
      if (!framebufferBefore_)
        framebufferBefore_ = now;
      // 96 pixels per inch, as X servers assume.
      const Framebuffer want{wantWidth, wantHeight,
                             std::lround(static_cast<double>(wantWidth) * 25.4 / 96),
                             std::lround(static_cast<double>(wantHeight) * 25.4 / 96)};
      // Noted only when the resize took effect; restoreFramebuffer uses it to tell our size from
      // someone else's.
      if (resizeFramebuffer(want))
        framebufferGrown_ = want;
    }
    // Measured again rather than assumed, since the resize may have been skipped or refused.
    now = framebuffer();
    if (right > now.width || height > now.height) {
      restoreFramebuffer();
      return false; // RandR would take it, but nothing could be drawn there
    }
  }
  XRRMonitorInfo* monitor = XRRAllocateMonitor(d, 0);
  if (!monitor)
    return false;
  // The server refuses a second monitor of the same name: the old geometry goes first.
  if (x11::findMonitor(d, display))
    XRRDeleteMonitor(d, root, static_cast<Atom>(display));
  monitor->name = static_cast<Atom>(display);
  // Leaves the user's choice of primary monitor untouched.
  monitor->primary = False;
  monitor->automatic = False;
  monitor->x = static_cast<int>(left);
  monitor->y = 0;
  monitor->width = static_cast<int>(width);
  monitor->height = static_cast<int>(height);
  monitor->mwidth = static_cast<int>(std::lround(own.descriptor.widthMillimeters));
  monitor->mheight = static_cast<int>(std::lround(own.descriptor.heightMillimeters));
  XRRSetMonitor(d, root, monitor);
  XFree(monitor);
  XSync(d, False);
  return true;
}

// Answers by trying it out: the real pointer is moved for a moment, so this is not a passive
// query.
bool XRandRDisplaySystem::pointerCanEnter(DisplayID display) {
  Display* d = connection_->display();
  auto monitor = x11::findMonitor(d, display);
  if (!monitor || monitor->width < 1 || monitor->height < 1)
    return false;
  if (pointerReaches(monitor->x, monitor->y, monitor->width, monitor->height))
    return true;
  log().error("the X server keeps the pointer out of a display no CRTC shows");
  return false;
}

// Warps the pointer to the middle of the area, reads where it ended up and puts it back. For
// 1280x720 at x 1920 the probe is (2560, 360); a server that confines the pointer reports another
// place.
bool XRandRDisplaySystem::pointerReaches(std::int64_t x, std::int64_t y, std::int64_t width,
                                         std::int64_t height) {
  Display* d = connection_->display();
  const Window root = connection_->rootWindow();
  Window rootReturn = 0, child = 0;
  int beforeX = 0, beforeY = 0, windowX = 0, windowY = 0;
  unsigned int mask = 0;
  // False when the pointer is on another screen; there is then no position to return to, and the
  // step back is skipped.
  const bool known = XQueryPointer(d, root, &rootReturn, &child, &beforeX, &beforeY, &windowX,
                                   &windowY, &mask) != False;
  const auto probeX = static_cast<int>(x + width / 2);
  const auto probeY = static_cast<int>(y + height / 2);
  XWarpPointer(d, 0, root, 0, 0, 0, 0, probeX, probeY);
  XSync(d, False);
  // Starts outside the screen, so that an unanswered query cannot look like a hit.
  int atX = -1, atY = -1;
  const bool read =
      XQueryPointer(d, root, &rootReturn, &child, &atX, &atY, &windowX, &windowY, &mask) != False;
  if (known) {
    XWarpPointer(d, 0, root, 0, 0, 0, 0, beforeX, beforeY);
    XSync(d, False);
  }
  return read && atX == probeX && atY == probeY;
}

// Width and height are asked of the server through the root window, so they follow a resize; the
// millimetres come from Xlib's own record of the screen.
XRandRDisplaySystem::Framebuffer XRandRDisplaySystem::framebuffer() {
  Display* d = connection_->display();
  XWindowAttributes attributes{};
  XGetWindowAttributes(d, connection_->rootWindow(), &attributes);
  const int screen = DefaultScreen(d);
  return Framebuffer{attributes.width, attributes.height, DisplayWidthMM(d, screen),
                     DisplayHeightMM(d, screen)};
}

bool XRandRDisplaySystem::resizeFramebuffer(const Framebuffer& size) {
  Display* d = connection_->display();
  XRRSetScreenSize(d, connection_->rootWindow(), static_cast<int>(size.width),
                   static_cast<int>(size.height), static_cast<int>(size.widthMillimeters),
                   static_cast<int>(size.heightMillimeters));
  XSync(d, False);
  // The resize request has no reply of its own, so success is read from the root window. Only
  // pixels are compared, not millimetres.
  const auto now = framebuffer();
  return now.width == size.width && now.height == size.height;
}

// Acts only after place has grown the screen and once no own monitor is active, since a remaining
// one could lie in the added area.
void XRandRDisplaySystem::restoreFramebuffer() {
  if (!framebufferBefore_)
    return;
  Display* d = connection_->display();
  for (const auto& monitor : x11::activeMonitors(d))
    if (own_.count(monitor.id))
      return;
  // Copied out and cleared before resizing, so the next growth records its starting size afresh,
  // whatever happens below.
  const Framebuffer before = *framebufferBefore_;
  framebufferBefore_.reset();
  const auto now = framebuffer();
  // Someone else resized it since: theirs stays.
  if (now.width != framebufferGrown_.width || now.height != framebufferGrown_.height)
    return;
  if (!resizeFramebuffer(before))
    log().error("the screen could not go back to {}x{}", before.width, before.height);
}

void XRandRDisplaySystem::destroy(DisplayID display) noexcept {
  // Erased first, so an unknown id or a repeated call does nothing further, and restoreFramebuffer
  // no longer counts this display as ours.
  if (own_.erase(display) == 0)
    return;
  XRRDeleteMonitor(connection_->display(), connection_->rootWindow(), static_cast<Atom>(display));
  XSync(connection_->display(), False);
  restoreFramebuffer();
}

} // namespace tamberlyn
