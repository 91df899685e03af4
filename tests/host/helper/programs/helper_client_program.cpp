// One helper call from a separate program, as the app makes it: copied into a signed test bundle
// and run as the calling user. Prints how the call ended.
#include "host/helper/helper_call.h"
#include "host/helper/unix_helper_connection.h"
#include "kit/runtime/asio_executor.h"

#include <iostream>
#include <string>
#include <sys/prctl.h>

using namespace tamberlyn;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  std::string socket, method = "sync", path, user, password;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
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
  const std::string_view text = R"({"hostID":"H","hostName":"N","devices":[]})";
  const Bytes accessFile(text.begin(), text.end());
  MainLoop main;
  auto mainQueue = std::shared_ptr<Executor>(&main, [](Executor*) {});
  auto deadlines = std::make_shared<ThreadExecutor>("deadlines");
  std::string outcome;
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
        outcome = describe(result);
        main.quit();
      });
  main.run();
  std::cout << outcome << std::flush;
  return 0;
}
