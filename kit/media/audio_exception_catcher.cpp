/*
 * Runs a block and turns whatever it throws into one logged line and a false result, with the type
 * name made readable where possible.
 */
#include "kit/media/audio_exception_catcher.h"

#include "kit/runtime/log.h"

#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

namespace tamberlyn {

namespace {

const Log& log() {
  static const Log instance("audio");
  return instance;
}

std::string typeName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates with malloc, so the name is released with free.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void report(const std::string& name, const std::string& reason) {
  std::string line(ExceptionCatcher::caughtFormat);
  const auto first = line.find("%@");
  line.replace(first, 2, name);
  // Searching past the inserted name keeps a "%@" inside it from being taken for the second
  // placeholder.
  line.replace(line.find("%@", first + name.size()), 2, reason);
  log().error("{}", logPublic(line));
}

} // namespace

bool ExceptionCatcher::perform(const std::function<void()>& block) {
  try {
    block();
    return true;
  } catch (const std::exception& error) {
    report(typeName(typeid(error)), error.what());
  } catch (...) {
    report("unknown exception", "");
  }
  return false;
}

} // namespace tamberlyn
