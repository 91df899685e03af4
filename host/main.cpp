// Entry point of the host. Until the host controller exists the program reports what it is and
// which role its command line selects.
#include <cstdio>
#include <string_view>

namespace {
constexpr std::string_view helperArgument = "--helper";
constexpr std::string_view loginWindowArgument = "--login-window";
} // namespace

int main(int argc, char** argv) {
  bool helper = false;
  bool loginWindow = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    helper = helper || argument == helperArgument;
    loginWindow = loginWindow || argument == loginWindowArgument;
  }
  const char* role = helper ? "helper" : loginWindow ? "login-window" : "app";
  std::printf("tamberlyn-host %s (role: %s)\n", TAMBERLYN_VERSION, role);
  return 0;
}
