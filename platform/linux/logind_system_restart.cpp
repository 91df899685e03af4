#include "platform/linux/logind_system_restart.h"

#include "kit/runtime/log.h"
#include "platform/linux/logind_bus.h"

#include <cstring>
#include <optional>
#include <string>
#include <systemd/sd-bus.h>
#include <utility>

namespace tamberlyn {
namespace {

const Log& log() {
  static const Log instance("restart");
  return instance;
}

// The refusal as one fragment of the caller's sentence: the bus error's message without its own
// full stop, else the error's name; a local failure without either gives the errno text.
std::string refusalText(const sd_bus_error& error, int result) {
  std::string text;
  if (error.message && *error.message)
    text = error.message;
  else if (error.name && *error.name)
    text = error.name;
  else if (result < 0)
    text = std::strerror(-result);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n'))
    text.pop_back();
  return text;
}

} // namespace

void LogindSystemRestart::restartThroughLoginWindow(Completion completion) {
  std::optional<std::string> failure;
  std::string problem;
  if (const SdBus bus = connectBus(BusKind::system, options_.systemBusAddress, problem)) {
    sd_bus_error error{}; // empty: no name, no message
    // Not interactive: nobody sits at this computer to answer an authentication prompt.
    const int result =
        sd_bus_call_method(bus.get(), login1::service, login1::managerPath,
                           login1::managerInterface, "Reboot", &error, nullptr, "b", 0);
    if (result < 0)
      failure = refusalText(error, result);
    sd_bus_error_free(&error);
    if (failure)
      log().notice("logind refused to restart: {}", logPublic(*failure));
    else
      log().notice("restart asked of logind");
  } else {
    log().notice("no system bus to restart through: {}", logPublic(problem));
    failure = std::string(noBusMessage);
  }
  if (completion)
    completion(std::move(failure));
}

std::optional<std::string> LogindSystemRestart::restartPermission() {
  std::string problem;
  const SdBus bus = connectBus(BusKind::system, options_.systemBusAddress, problem);
  if (!bus)
    return std::nullopt;
  sd_bus_error error{};
  sd_bus_message* reply = nullptr;
  std::optional<std::string> answer;
  if (sd_bus_call_method(bus.get(), login1::service, login1::managerPath, login1::managerInterface,
                         "CanReboot", &error, &reply, "") >= 0) {
    const char* text = nullptr;
    if (sd_bus_message_read(reply, "s", &text) > 0 && text)
      answer = std::string(text);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return answer;
}

} // namespace tamberlyn
