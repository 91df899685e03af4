// The app's side of login-window access as a separate program, copied into a signed test bundle:
// the host controller of the app role with its real helper client, on a layout a test made.
// Standard input gives paired-device lists, one JSON array a line: the first is what the app
// starts with (the list its keychain holds), each later one is saved as pairing would save it.
// End of input quits. Each sentence about login-window access is printed as it is published.
#include "host/core/host_controller.h"
#include "host/core/roles.h"
#include "host/helper/helper_client.h"
#include "host/helper/unix_helper_connection.h"
#include "host/loginwindow/login_access_install.h"
#include "host/loginwindow/login_window_access.h"
#include "kit/protocol/json.h"
#include "kit/runtime/asio_executor.h"
#include "kit/stores/host_trust_stores.h"
#include "platform/sim/fake_keychain.h"

#include <iostream>
#include <string>
#include <thread>

using namespace tamberlyn;

namespace {

std::optional<TrustedDeviceList> parseDevices(const std::string& line) {
  try {
    const Json list = Json::parse(line);
    if (!list.is_array())
      return std::nullopt;
    TrustedDeviceList devices;
    for (const auto& device : list)
      devices.push_back(JsonCoding<TrustedDevice>::decode(device));
    return devices;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

} // namespace

int main(int argc, char** argv) {
  std::filesystem::path root, socket;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--root")
      root = argv[i + 1];
    else if (option == "--socket")
      socket = argv[i + 1];
  }
  std::string line;
  std::optional<TrustedDeviceList> initial;
  if (root.empty() || socket.empty() || !std::getline(std::cin, line) ||
      !(initial = parseDevices(line))) {
    std::cerr << "usage: login_access_app_program --root ROOT --socket SOCKET < device lists\n";
    return 2;
  }
  const auto layout = LoginAccess::Layout::under(root);
  FakeKeychain keychain;
  auto store = makeSecureTrustStore(keychain.operations());
  store->save(*initial, true);

  MainLoop loop;
  std::shared_ptr<Executor> main(&loop, [](Executor*) {});
  ThreadExecutor networkQueue("network");
  auto deadlines = std::make_shared<ThreadExecutor>("helper deadlines");

  HostController::Setup setup;
  setup.mainQueue = main;
  setup.networkQueue = std::shared_ptr<Executor>(&networkQueue, [](Executor*) {});
  setup.makeInputQueue = [] { return std::make_shared<ThreadExecutor>("input"); };
  setup.identity = HostIdentity{"HOST-1", "Ada's computer", "2.1", "Workstation1,1"};
  setup.stores.mode = HostTrustMode::keychain;
  setup.stores.secure = store;
  TlsPskAcceptor::Options listening;
  listening.address = "127.0.0.1";
  setup.listenerBackend = std::make_shared<TlsDeviceListenerBackend>(networkQueue, listening);
  setup.port = 0;
  LoginWindowAccess::Options access;
  access.readInstalledVersion = [layout] { return LoginAccess::installedVersion(layout); };
  setup.services.loginAccess = std::make_shared<LoginWindowAccess>(std::move(access));
  HelperClient::Options helper;
  helper.environment = {main, deadlines, UnixHelperConnection::factory({socket, 0}), nullptr};
  const auto bundle = mainBundlePath();
  helper.bundlePath = bundle;
  helper.userName = HelperClient::currentUserName;
  helper.installed = [layout] { return LoginAccess::installedVersion(layout).has_value(); };
  helper.copyDiffers = [layout, bundle] {
    return !LoginAccess::installedCopyIsCurrent(layout, bundle);
  };
  setup.services.helper = std::make_shared<HelperClient>(std::move(helper));

  std::shared_ptr<HostController> controller;
  Subscription messages;
  loop.post([&] {
    controller = HostController::create(std::move(setup));
    messages = controller->loginAccessMessage.observe([](const std::optional<std::string>& text) {
      if (text)
        std::cout << "message: " << *text << "\n" << std::flush;
    });
  });
  std::thread input([&] {
    std::string next;
    while (std::getline(std::cin, next)) {
      auto devices = parseDevices(next);
      if (!devices) {
        std::cerr << "not a device list: " << next << "\n";
        continue;
      }
      loop.post([&controller, devices = std::move(*devices)]() mutable {
        controller->paired().trustedDevices.set(std::move(devices));
        controller->paired().saveTrustedDevices();
      });
    }
    loop.post([&loop] { loop.quit(); });
  });
  loop.run();
  input.join();
  messages = {};
  controller.reset();
  return 0;
}
