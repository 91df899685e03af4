/*
 * Runs a private dbus-daemon and answers on it, over one sd-bus connection, the login, screen
 * saver and tray calls that tests provoke. Once started, the connection belongs to the loop in
 * run(), which takes bus messages through onMessage() to handle() and then runs work queued by
 * post(). Test threads change properties and send signals through post(), which waits until the
 * loop has done the work. Records that tests read back are shared under mutex_, while state used
 * by the loop alone needs no lock. The bus has to be up before the fake connects to it.
 */
#include "tests/platform/support/fake_logind.h"

#include "tests/platform/support/x_server.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace tamberlyn::test {
namespace {

// The open policy lets a test process own names such as org.freedesktop.login1, which dbus-daemon
// denies unless a rule allows it. start() puts the socket's path in place of @SOCKET@.
constexpr char busConfig[] =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// These views cover whole string literals, so their data() ends in a null and can go straight to
// sd-bus's C functions.
constexpr std::string_view managerInterface = "org.freedesktop.login1.Manager";
constexpr std::string_view sessionInterface = "org.freedesktop.login1.Session";
constexpr std::string_view userInterface = "org.freedesktop.login1.User";
constexpr std::string_view propertiesInterface = "org.freedesktop.DBus.Properties";
constexpr std::string_view screenSaverInterface = "org.freedesktop.ScreenSaver";
constexpr std::string_view seatInterface = "org.freedesktop.login1.Seat";
constexpr char seatPath[] = "/org/freedesktop/login1/seat/seat0";
constexpr char trayWatcherService[] = "org.kde.StatusNotifierWatcher";
constexpr char trayWatcherPath[] = "/StatusNotifierWatcher";
// Toolkits read the watcher's properties through its introspection data.
constexpr char trayWatcherIntrospection[] =
    R"(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
)";

// Where the fake keeps the seat's active session of each class.
std::string seatSessionID(const std::string& sessionClass) {
  // "greeter" gives c1, "user" gives _32, and all other classes share _33. None of these is _31,
  // the session in sessionPath.
  if (sessionClass == "greeter")
    return "c1";
  return sessionClass == "user" ? "_32" : "_33";
}

// The null check matters because a D-Bus method call may leave out its interface, and sd-bus then
// returns null for it.
bool is(const char* text, std::string_view expected) {
  return text != nullptr && expected == text;
}

// A handled call answers a positive number, so that sd-bus does not answer it a second time.
int handled(int result) {
  return result < 0 ? result : 1;
}

} // namespace

// Writes the configuration, spawns the daemon and waits for its address on a pipe. The address
// doubles as the sign that the bus is ready, so a returned bus can be connected to at once.
std::unique_ptr<PrivateBus> PrivateBus::start(std::string& problem) {
  const std::string binary = "/usr/bin/dbus-daemon";
  if (::access(binary.c_str(), X_OK) != 0) {
    problem = "dbus-daemon is not installed (scripts/install-deps installs it)";
    return nullptr;
  }
  // Owned from here on, so an early return also runs the destructor, which stops a daemon that was
  // already spawned.
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  const auto config = bus->folder_.path() / "bus.conf";
  {
    std::string text = busConfig;
    // 8 is the length of @SOCKET@, so the placeholder goes and the text around it stays.
    text.replace(text.find("@SOCKET@"), 8, (bus->folder_.path() / "bus").string());
    // The temporary stream closes at the end of this statement, which puts the whole text on disk
    // before the daemon reads it.
    std::ofstream(config) << text;
  }
  int ends[2];
  // Close-on-exec keeps both original ends out of the daemon, which gets just the copy made on
  // descriptor 3.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    problem = std::strerror(errno);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The write end goes to descriptor 3 without close-on-exec, where the daemon prints its address.
  posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Without --nofork the daemon could move to another process, and pid_ would no longer be the one
  // to stop.
  const std::vector<std::string> argv = {binary, "--nofork", "--nopidfile",
                                         "--config-file=" + config.string(), "--print-address=3"};
  auto pointers = detail::argvPointers(argv);
  const int spawned =
      posix_spawn(&bus->pid_, binary.c_str(), &actions, nullptr, pointers.data(), environ);
  // The parent's write end is closed next; while it stayed open, a daemon that exited early would
  // never show as end of file on the read end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  // posix_spawn returns its error number instead of setting errno, so spawned itself goes to
  // strerror.
  if (spawned != 0) {
    ::close(ends[0]);
    // The process id is unspecified after a failed spawn, and the destructor must not signal a
    // stray one.
    bus->pid_ = -1;
    problem = std::strerror(spawned);
    return nullptr;
  }
  // The daemon prints its address once it accepts clients.
  std::string line;
  // One deadline covers the whole line, so an address that arrives in pieces does not restart the
  // five seconds.
  const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    pollfd descriptor{ends[0], POLLIN, 0};
    // A timeout and a poll error both leave the loop, and the newline check after it tells success
    // from failure.
    if (left.count() <= 0 || ::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0)
      break;
    char buffer[256];
    const auto got = ::read(ends[0], buffer, sizeof buffer);
    if (got <= 0)
      break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  if (line.find('\n') == std::string::npos) {
    problem = "dbus-daemon did not print its address";
    return nullptr;
  }
  bus->address_ = line.substr(0, line.find('\n'));
  return bus;
}

// The body runs before the members are destroyed, so the daemon is stopped while its folder still
// exists.
PrivateBus::~PrivateBus() {
  if (pid_ > 0)
    detail::stop(pid_);
}

std::string PrivateBus::missingAddress() const {
  return "unix:path=" + (folder_.path() / "nobody-listens").string();
}

// Each step runs if the ones before it succeeded, so result keeps the first negative errno for the
// message at the end. The thread starts last, because an sd-bus connection must not be used from
// two threads at once.
std::unique_ptr<FakeLogind> FakeLogind::start(const std::string& address, Options options,
                                              std::string& problem) {
  std::unique_ptr<FakeLogind> fake(new FakeLogind(options));
  fake->active_ = options.activeAtStart;
  int result = sd_bus_new(&fake->bus_);
  if (result >= 0)
    result = sd_bus_set_address(fake->bus_, address.c_str());
  if (result >= 0)
    result = sd_bus_set_bus_client(fake->bus_, 1);
  if (result >= 0)
    result = sd_bus_start(fake->bus_);
  // A fallback on "/" receives calls for all object paths below it, so handle() can tell objects
  // apart itself. The raw pointer stays valid when the unique_ptr is moved to the caller.
  if (result >= 0)
    result = sd_bus_add_fallback(fake->bus_, nullptr, "/", &FakeLogind::onMessage, fake.get());
  if (result >= 0)
    result = sd_bus_request_name(fake->bus_, "org.freedesktop.login1", 0);
  if (result >= 0 && options.screenSaver)
    result = sd_bus_request_name(fake->bus_, "org.freedesktop.ScreenSaver", 0);
  if (result >= 0) {
    // Nonblocking, so that run() can drain it after each poll even when nothing was posted.
    fake->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fake->wakeFd_ < 0)
      result = -errno;
  }
  if (result < 0) {
    problem = std::string("fake logind: ") + std::strerror(-result);
    // The thread is not running yet, so the destructor skips the join and just releases what was
    // opened.
    return nullptr;
  }
  fake->thread_ = std::thread([raw = fake.get()] { raw->run(); });
  return fake;
}

// Stops and joins the loop before releasing the connection and descriptors it uses. Read ends
// copied out through inhibitors() are closed here as well, so they are of no use after the fake is
// gone.
FakeLogind::~FakeLogind() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    const std::uint64_t one = 1;
    // The result can be ignored: if the wake-up were lost, the loop's poll would still end after
    // 100 ms and see stopping_.
    [[maybe_unused]] const auto wrote = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  sd_bus_flush_close_unref(bus_);
  for (auto& inhibitor : inhibitors_)
    ::close(inhibitor.readEnd);
  if (wakeFd_ >= 0)
    ::close(wakeFd_);
}

// Takes turns between bus messages and posted work, and sleeps when neither is waiting.
void FakeLogind::run() {
  for (;;) {
    // A positive result means sd-bus made progress and may have more to do, so it is called until
    // it has nothing left or fails.
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mutex_);
      // Checked before the queue is taken, so work still waiting at shutdown is dropped.
      if (stopping_)
        return;
      // Swapping the queue out lets its items run without the mutex, so test threads can read
      // records or post more meanwhile.
      work.swap(work_);
    }
    for (auto& item : work)
      item();
    // A synchronous call inside an item can leave messages in sd-bus's own queue, where poll would
    // not see them, so they are processed before sleeping.
    if (!work.empty())
      continue;
    pollfd descriptors[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                             {wakeFd_, POLLIN, 0}};
    ::poll(descriptors, 2, 100);
    // One read resets the counter however many posts raised it. The queue is looked at again after
    // this, so a post that arrived just before the read is still found.
    std::uint64_t drained = 0;
    [[maybe_unused]] const auto got = ::read(wakeFd_, &drained, sizeof drained);
  }
}

// Must not be called on the loop's own thread, which would then wait for work that it alone can
// run.
void FakeLogind::post(std::function<void()> work) {
  // Returns once the work has run: a caller that changes what the fake answers and then asks it
  // must get the new answer, though the fake's loop might otherwise take the question first.
  auto ran = std::make_shared<std::promise<void>>();
  // The promise is shared because std::function needs a copyable callable, and because the work
  // may still run after the caller has stopped waiting.
  auto done = ran->get_future();
  {
    std::lock_guard lock(mutex_);
    work_.push_back([work = std::move(work), ran] {
      work();
      ran->set_value();
    });
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto wrote = ::write(wakeFd_, &one, sizeof one);
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    ADD_FAILURE() << "the stand-in logind did not run posted work within 30 s";
}

std::vector<FakeLogind::Inhibitor> FakeLogind::inhibitors() const {
  std::lock_guard lock(mutex_);
  return inhibitors_;
}

// An index with nothing recorded yet gives false, so a test can poll this before the inhibitor
// arrives.
bool FakeLogind::released(std::size_t index) const {
  int readEnd = -1;
  {
    std::lock_guard lock(mutex_);
    if (index >= inhibitors_.size())
      return false;
    readEnd = inhibitors_[index].readEnd;
  }
  // A zero timeout makes this a plain look. A pipe reports POLLHUP on its read end once no write
  // end is open in any process.
  pollfd descriptor{readEnd, POLLIN, 0};
  return ::poll(&descriptor, 1, 0) == 1 && (descriptor.revents & POLLHUP) != 0;
}

std::vector<FakeLogind::ScreenSaverCall> FakeLogind::screenSaverCalls() const {
  std::lock_guard lock(mutex_);
  return screenSaverCalls_;
}

std::vector<std::uint32_t> FakeLogind::askedPIDs() const {
  std::lock_guard lock(mutex_);
  return askedPIDs_;
}

int FakeLogind::activeReads() const {
  std::lock_guard lock(mutex_);
  return activeReads_;
}

std::vector<bool> FakeLogind::rebootCalls() const {
  std::lock_guard lock(mutex_);
  return rebootCalls_;
}

// A lock is enough here, without post(), because handle() reads the refusal under the same mutex
// when a Reboot call arrives.
void FakeLogind::refuseReboot(std::optional<Refusal> refusal) {
  std::lock_guard lock(mutex_);
  rebootRefusal_ = std::move(refusal);
}

void FakeLogind::answerCanReboot(std::string answer) {
  std::lock_guard lock(mutex_);
  canReboot_ = std::move(answer);
}

// The value and its signal change in one piece of posted work, so no call is handled between them
// and active_ needs no lock.
void FakeLogind::setActive(bool active, bool withValue) {
  post([this, active, withValue] {
    active_ = active;
    emitActive(withValue);
  });
}

void FakeLogind::repeatActive() {
  post([this] { emitActive(true); });
}

// The body follows PropertiesChanged: the interface, a map of new values, then the names of
// properties whose value is not sent. With a value, Active goes in the map and the list is empty;
// without one it is the reverse, and the listener has to read the property again.
void FakeLogind::emitActive(bool withValue) {
  sd_bus_message* signal = nullptr;
  sd_bus_message_new_signal(bus_, &signal, sessionPath, propertiesInterface.data(),
                            "PropertiesChanged");
  sd_bus_message_append(signal, "s", sessionInterface.data());
  if (withValue)
    sd_bus_message_append(signal, "a{sv}", 1, "Active", "b", static_cast<int>(active_));
  else
    sd_bus_message_append(signal, "a{sv}", 0);
  if (withValue)
    sd_bus_message_append(signal, "as", 0);
  else
    sd_bus_message_append(signal, "as", 1, "Active");
  sd_bus_send(bus_, signal, nullptr);
  // Sending takes its own reference if it has to queue the message, so this one is released either
  // way.
  sd_bus_message_unref(signal);
}

// Sessions are kept by id: after "greeter" and then "user", both c1 and _32 can be read. Two
// classes that share _33 replace each other, and an empty class clears the seat without removing
// any session.
void FakeLogind::showOnSeat(std::string sessionClass) {
  post([this, sessionClass = std::move(sessionClass)] {
    seatClass_ = sessionClass;
    if (!sessionClass.empty())
      shownSessions_[seatSessionID(sessionClass)] = sessionClass;
    sd_bus_message* signal = nullptr;
    sd_bus_message_new_signal(bus_, &signal, seatPath, propertiesInterface.data(),
                              "PropertiesChanged");
    sd_bus_message_append(signal, "s", seatInterface.data());
    sd_bus_message_append(signal, "a{sv}", 0);
    // The new session is named as changed but not sent, so a listener has to read ActiveSession,
    // which seatReads() counts.
    sd_bus_message_append(signal, "as", 1, "ActiveSession");
    sd_bus_send(bus_, signal, nullptr);
    sd_bus_message_unref(signal);
  });
}

// Sends no signal, so a listener learns of the new values when it next reads them. They are held
// once and answer for all sessions shown on the seat.
void FakeLogind::setSeatDisplay(std::string type, std::string display) {
  post([this, type = std::move(type), display = std::move(display)] {
    seatType_ = type;
    seatDisplay_ = display;
  });
}

int FakeLogind::seatReads() const {
  std::lock_guard lock(mutex_);
  return seatReads_;
}

// logind sends true before the machine sleeps and false after it wakes, so a full cycle takes two
// calls.
void FakeLogind::prepareForSleep(bool sleeping) {
  post([this, sleeping] {
    sd_bus_emit_signal(bus_, "/org/freedesktop/login1", managerInterface.data(), "PrepareForSleep",
                       "b", static_cast<int>(sleeping));
  });
}

// The property counts microseconds since the Unix epoch, so a start two seconds after it is stored
// as 2000000.
void FakeLogind::setSessionStart(std::chrono::system_clock::time_point start) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count();
  post([this, micros] { sessionStartMicros_ = static_cast<std::uint64_t>(micros); });
}

// Until this has run, handle() leaves tray calls unserved, as on a desktop with no tray.
void FakeLogind::startTrayWatcher() {
  post([this] {
    trayWatcher_ = true;
    sd_bus_request_name(bus_, trayWatcherService, 0);
  });
}

std::vector<std::string> FakeLogind::trayItems() const {
  std::lock_guard lock(mutex_);
  return trayItems_;
}

// Clears the record alone; no signal tells the bus that items went away.
void FakeLogind::forgetTrayItems() {
  std::lock_guard lock(mutex_);
  trayItems_.clear();
}

// The call is made on the loop's thread and blocks it until the item answers, so other calls to
// the fake wait meanwhile. An error reply counts as no answer.
bool FakeLogind::activateTrayItem(const std::string& service) {
  auto answered = std::make_shared<std::promise<bool>>();
  auto result = answered->get_future();
  post([this, service, answered] {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The two integers are the x and y arguments that Activate takes.
    const int called =
        sd_bus_call_method(bus_, service.c_str(), "/StatusNotifierItem",
                           "org.kde.StatusNotifierItem", "Activate", &error, &reply, "ii", 640, 12);
    // After a failed call the reply is still null, which the unref accepts.
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    answered->set_value(called >= 0);
  });
  return result.wait_for(std::chrono::seconds(30)) == std::future_status::ready && result.get();
}

// The watcher's side of the tray: items register by their service name (or, sent by some
// toolkits, an object path on the sender's connection), and a host is always there.
int FakeLogind::handleTrayWatcher(sd_bus_message* message, const char* member, const char* sender) {
  if (is(member, "RegisterStatusNotifierItem")) {
    const char* item = nullptr;
    if (sd_bus_message_read(message, "s", &item) <= 0)
      return 0;
    // An item that connection :1.7 registers as a path is stored as ":1.7", while one registered
    // by a service name keeps that name.
    const std::string service = item[0] == '/' && sender ? sender : item;
    {
      std::lock_guard lock(mutex_);
      trayItems_.push_back(service);
    }
    sd_bus_emit_signal(bus_, trayWatcherPath, trayWatcherService, "StatusNotifierItemRegistered",
                       "s", service.c_str());
    return handled(sd_bus_reply_method_return(message, ""));
  }
  if (is(member, "RegisterStatusNotifierHost"))
    return handled(sd_bus_reply_method_return(message, ""));
  return 0;
}

// The fixed properties are answered in one call each; the item list is built by hand because its
// length is known only at run time.
int FakeLogind::trayWatcherProperty(sd_bus_message* message, const char* property) {
  if (is(property, "IsStatusNotifierHostRegistered"))
    return handled(sd_bus_reply_method_return(message, "v", "b", 1));
  if (is(property, "ProtocolVersion"))
    return handled(sd_bus_reply_method_return(message, "v", "i", 0));
  if (!is(property, "RegisteredStatusNotifierItems"))
    return 0;
  // Takes the mutex itself, so the caller must not be holding it.
  const std::vector<std::string> items = trayItems();
  sd_bus_message* reply = nullptr;
  int result = sd_bus_message_new_method_return(message, &reply);
  if (result >= 0)
    result = sd_bus_message_open_container(reply, 'v', "as");
  if (result >= 0)
    result = sd_bus_message_open_container(reply, 'a', "s");
  for (const auto& item : items)
    if (result >= 0)
      result = sd_bus_message_append(reply, "s", item.c_str());
  // Containers close from the inside out, first the array and then the variant around it.
  if (result >= 0)
    result = sd_bus_message_close_container(reply);
  if (result >= 0)
    result = sd_bus_message_close_container(reply);
  if (result >= 0)
    result = sd_bus_send(bus_, reply, nullptr);
  sd_bus_message_unref(reply);
  return handled(result);
}

int FakeLogind::onMessage(sd_bus_message* message, void* userdata, sd_bus_error* error) {
  return static_cast<FakeLogind*>(userdata)->handle(message, error);
}

// Picks the answer by interface and member, on the loop's thread. Returning 0 leaves a call to
// sd-bus's default handling, a negative errno becomes an error reply, and a positive number means
// the answer was already sent.
int FakeLogind::handle(sd_bus_message* message, sd_bus_error*) {
  if (!sd_bus_message_is_method_call(message, nullptr, nullptr))
    return 0;
  const char* interface = sd_bus_message_get_interface(message);
  const char* member = sd_bus_message_get_member(message);
  const char* sender = sd_bus_message_get_sender(message);
  if (is(interface, managerInterface) && is(member, "Inhibit")) {
    const char *what, *who, *why, *mode;
    if (sd_bus_message_read(message, "ssss", &what, &who, &why, &mode) <= 0)
      return 0;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
      return -errno;
    {
      std::lock_guard lock(mutex_);
      // The strings belong to the message, so they are copied into the record, together with the
      // read end that released() watches.
      inhibitors_.push_back({what, who, why, mode, ends[0]});
    }
    // sd-bus duplicates the descriptor for the reply, so the fake's own write end is closed right
    // after; kept open, it would stop released() from ever turning true.
    const int result = sd_bus_reply_method_return(message, "h", ends[1]);
    ::close(ends[1]);
    return handled(result);
  }
  if (is(interface, managerInterface) && is(member, "GetSessionByPID")) {
    std::uint32_t pid = 0;
    if (sd_bus_message_read(message, "u", &pid) <= 0)
      return 0;
    {
      std::lock_guard lock(mutex_);
      askedPIDs_.push_back(pid);
    }
    // The process id is recorded before this, so a refused question is counted too. A caller can
    // still reach the same session through GetUser and the user's Display.
    if (!options_.sessionForProcess)
      return handled(sd_bus_reply_method_errorf(message, "org.freedesktop.login1.NoSessionForPID",
                                                "PID %u does not belong to any known session",
                                                pid));
    return handled(sd_bus_reply_method_return(message, "o", sessionPath));
  }
  if (is(interface, managerInterface) && is(member, "CanReboot")) {
    std::string answer;
    {
      std::lock_guard lock(mutex_);
      answer = canReboot_;
    }
    return handled(sd_bus_reply_method_return(message, "s", answer.c_str()));
  }
  if (is(interface, managerInterface) && is(member, "Reboot")) {
    // sd-bus writes a D-Bus Boolean into an int, so a bool here would be too small.
    int interactive = 0;
    if (sd_bus_message_read(message, "b", &interactive) <= 0)
      return 0;
    std::optional<Refusal> refusal;
    {
      std::lock_guard lock(mutex_);
      rebootCalls_.push_back(interactive != 0);
      // Copied under the lock, so the pointers in the error below stay valid if a test changes the
      // refusal meanwhile.
      refusal = rebootRefusal_;
    }
    if (!refusal)
      return handled(sd_bus_reply_method_return(message, ""));
    // The last field is 0 so that sd-bus does not try to free strings that belong to refusal.
    const sd_bus_error error = {refusal->name.c_str(),
                                refusal->message.empty() ? nullptr : refusal->message.c_str(), 0};
    return handled(sd_bus_reply_method_error(message, &error));
  }
  if (is(interface, managerInterface) && is(member, "GetUser"))
    return handled(sd_bus_reply_method_return(message, "o", userPath));
  if (is(interface, propertiesInterface) && is(member, "Get")) {
    const char *owner, *property;
    if (sd_bus_message_read(message, "ss", &owner, &property) <= 0)
      return 0;
    if (is(owner, sessionInterface) && is(property, "Active")) {
      {
        std::lock_guard lock(mutex_);
        ++activeReads_;
      }
      return handled(sd_bus_reply_method_return(message, "v", "b", static_cast<int>(active_)));
    }
    if (is(owner, seatInterface) && is(property, "ActiveSession")) {
      {
        std::lock_guard lock(mutex_);
        ++seatReads_;
      }
      // An object path cannot be empty, so "/" stands beside the empty id when no session has the
      // seat.
      if (seatClass_.empty())
        return handled(sd_bus_reply_method_return(message, "v", "(so)", "", "/"));
      const std::string id = seatSessionID(seatClass_);
      const std::string path = "/org/freedesktop/login1/session/" + id;
      return handled(sd_bus_reply_method_return(message, "v", "(so)", id.c_str(), path.c_str()));
    }
    // Finds the session by the last part of the object path: .../session/c1 looks up c1 and gives
    // its class. A path not shown on the seat, sessionPath included, gets an error.
    if (is(owner, sessionInterface) &&
        (is(property, "Class") || is(property, "Type") || is(property, "Display"))) {
      constexpr std::string_view sessionsPath = "/org/freedesktop/login1/session/";
      const std::string_view path = sd_bus_message_get_path(message);
      const auto shown = path.starts_with(sessionsPath)
                             ? shownSessions_.find(std::string(path.substr(sessionsPath.size())))
                             : shownSessions_.end();
      if (shown == shownSessions_.end())
        return handled(sd_bus_reply_method_errorf(
            message, "org.freedesktop.DBus.Error.UnknownObject", "no such session"));
      const std::string& value = is(property, "Class")  ? shown->second
                                 : is(property, "Type") ? seatType_
                                                        : seatDisplay_;
      return handled(sd_bus_reply_method_return(message, "v", "s", value.c_str()));
    }
    // Until a start is set this does not match, and the read falls through to the final 0 and
    // fails.
    if (is(owner, sessionInterface) && is(property, "Timestamp") && sessionStartMicros_)
      return handled(sd_bus_reply_method_return(message, "v", "t", *sessionStartMicros_));
    if (trayWatcher_ && is(owner, trayWatcherService))
      return trayWatcherProperty(message, property);
    if (is(owner, userInterface) && is(property, "Display"))
      return handled(sd_bus_reply_method_return(message, "v", "(so)", "31", sessionPath));
    return 0;
  }
  if (trayWatcher_ && is(interface, trayWatcherService))
    return handleTrayWatcher(message, member, sender);
  if (trayWatcher_ && is(interface, "org.freedesktop.DBus.Introspectable") &&
      is(member, "Introspect") && is(sd_bus_message_get_path(message), trayWatcherPath))
    return handled(sd_bus_reply_method_return(message, "s", trayWatcherIntrospection));
  if (options_.screenSaver && is(interface, screenSaverInterface)) {
    ScreenSaverCall call;
    call.member = member ? member : "";
    call.sender = sender ? sender : "";
    if (call.member == "Inhibit") {
      const char *application, *reason;
      if (sd_bus_message_read(message, "ss", &application, &reason) <= 0)
        return 0;
      call.application = application;
      call.reason = reason;
      // Cookies count up from 7000, so two Inhibit calls get 7000 and 7001 and a test can match
      // each release to its request.
      call.cookie = nextCookie_++;
    } else if (call.member != "UnInhibit" || sd_bus_message_read(message, "u", &call.cookie) <= 0) {
      // Other members, and an UnInhibit without a readable cookie, are not recorded.
      return 0;
    }
    // Recorded before the answer, so a caller that has its answer finds the call recorded.
    {
      std::lock_guard lock(mutex_);
      screenSaverCalls_.push_back(call);
    }
    if (call.member == "Inhibit")
      return handled(sd_bus_reply_method_return(message, "u", call.cookie));
    return handled(sd_bus_reply_method_return(message, ""));
  }
  return 0;
}

} // namespace tamberlyn::test
