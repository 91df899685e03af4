// One helper call from a separate program, as the app makes it: copied into a signed test bundle
// and run as the calling user. Prints how the call ended. With `--method hold` it is a caller that
// goes quiet instead: it prints "connected" once connected, makes the status exchange, prints
// "served", sends nothing more and prints "closed" once the daemon closes the connection.
#include "host/helper/helper_call.h"
#include "host/helper/helper_frame_io.h"
#include "host/helper/unix_helper_connection.h"
#include "kit/protocol/unique_fd.h"
#include "kit/runtime/asio_executor.h"

#include <cstring>
#include <iostream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>

using namespace tamberlyn;
using namespace std::chrono_literals;

namespace {

// Returns 3 only when the socket can't be made or the path doesn't fit. Every other ending is
// printed and returns 0, so a test has to read the output.
int holdAfterStatus(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Zeroed, so the path copied in below is followed by the terminator it needs. The length check
  // uses >= to keep one byte free for it.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!fd || path.size() >= sizeof address.sun_path)
    return 3;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::cout << "unreachable" << std::endl;
    return 0;
  }
  // `endl` flushes, so a test reading through a pipe sees this word while the program is still
  // waiting.
  std::cout << "connected" << std::endl;
  HelperRequest request;
  request.challenge = Bytes(32, 0x42);
  const auto frame = encodeHelperRequestFrame(request);
  if (!writeHelperFrame(fd.get(), frame.view(), 20s) ||
      readHelperFrame(fd.get(), maximumHelperReplySize, 20s).status != FrameReadStatus::frame) {
    std::cout << "not served" << std::endl;
    return 0;
  }
  std::cout << "served" << std::endl;
  // Nothing more is sent, so this waits until the daemon closes the connection or 120 seconds
  // pass. Only a clean end of stream prints "closed"; every other result prints "still open".
  const auto rest = readHelperFrame(fd.get(), maximumHelperReplySize, 120s);
  std::cout << (rest.status == FrameReadStatus::endOfStream ? "closed" : "still open") << std::endl;
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  std::string socket, method = "sync", path, user, password;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // This option has no value, so it is handled before the check that one follows.
    if (option == "--non-dumpable") {
      ::prctl(PR_SET_DUMPABLE, 0);
      continue;
    }
    if (i + 1 >= argc)
      return 2;
    const std::string value = argv[++i];
    if (option == "--socket")
      socket = value;
    else if (option == "--method")
      method = value;
    else if (option == "--path")
      path = value;
    else if (option == "--user")
      user = value;
    else if (option == "--password")
      password = value;
  }
  // Branches off before any loop or executor is made, since holding works on the bare socket.
  if (method == "hold")
    return holdAfterStatus(socket);
  const std::string_view text = R"({"hostID":"H","hostName":"N","devices":[]})";
  const Bytes accessFile(text.begin(), text.end());
  MainLoop main;
  // The loop lives on the stack, so the shared pointer gets a deleter that does nothing; the
  // default one would try to free it.
  auto mainQueue = std::shared_ptr<Executor>(&main, [](Executor*) {});
  auto deadlines = std::make_shared<ThreadExecutor>("deadlines");
  std::string outcome;
  // The callbacks capture locals by reference, which holds because `main.run()` keeps this
  // function from returning until the result arrives. An empty user or password is passed on as
  // absent, not as an empty text.
  performHelperCall(
      {mainQueue, deadlines, UnixHelperConnection::factory({socket, 0}), nullptr},
      [&](HelperProxy& proxy, HelperProxy::Reply reply) {
        if (method == "update")
          proxy.updateAppFromPath(path, std::move(reply));
        else if (method == "restart")
          proxy.restartWithUser(user.empty() ? std::nullopt : std::optional<std::string>(user),
                                password.empty()
                                    ? std::nullopt
                                    : std::optional<SecretBytes>(SecretBytes(asBytes(password))),
                                std::move(reply));
        else
          proxy.syncAccess(accessFile, std::move(reply));
      },
      [] { return true; }, nullptr, 20s,
      [&](HelperCallResult result) {
        // The outcome is stored before the loop is told to quit, since it is printed as soon as
        // `run` returns.
        outcome = describe(result);
        main.quit();
      });
  main.run();
  std::cout << outcome << std::flush;
  return 0;
}
