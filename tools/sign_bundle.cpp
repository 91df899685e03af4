// Signs an application bundle folder so the host can tell who built it and that nothing in it
// changed since. Usage:
//   tamberlyn-sign-bundle --generate-key KEY.pem
//   tamberlyn-sign-bundle --key KEY.pem [--identifier ID] BUNDLE
//   tamberlyn-sign-bundle --verify BUNDLE
#include "platform/bundle_signature.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tamberlyn;

constexpr std::string_view defaultIdentifier = "com.vellacourt.tamberlyn.host";

// Returns 2, so a script can tell a wrong command line from a bundle or key that failed, which
// gives 1.
int usage() {
  std::fprintf(stderr, "usage: tamberlyn-sign-bundle --generate-key KEY.pem\n"
                       "       tamberlyn-sign-bundle --key KEY.pem [--identifier ID] BUNDLE\n"
                       "       tamberlyn-sign-bundle --verify BUNDLE\n");
  return 2;
}

// The exit status is 0 for a valid signature and 1 for an absent or broken one, with the reason on
// standard output.
int verify(const std::string& bundle) {
  const auto check = checkBundleSignature(bundle);
  switch (check.signing) {
  case BundleSigning::absent:
    std::printf("not signed\n");
    return 1;
  case BundleSigning::valid:
    std::printf("valid\nidentifier %s\nteam %s\n", check.identifier.c_str(),
                check.teamIdentifier.c_str());
    return 0;
  case BundleSigning::broken:
    std::printf("broken: %s\n", check.problem.c_str());
    return 1;
  }
  // Reached only if `signing` holds a value outside the three cases.
  return 1;
}

} // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string key;
  std::string identifier(defaultIdentifier);
  std::string bundle;
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const auto& arg = args[i];
      const bool hasValue = i + 1 < args.size();
      // The value has to be the last argument: with two arguments, i is 0 and 0 + 2 equals the
      // size. Anything after it makes the option fall through to usage(), since it starts with
      // "--".
      if (arg == "--generate-key" && hasValue && i + 2 == args.size()) {
        const auto team = generateBundleSigningKey(args[i + 1]);
        std::printf("team %s\n", team.c_str());
        return 0;
      }
      if (arg == "--verify" && hasValue && i + 2 == args.size())
        return verify(args[i + 1]);
      // The ++i consumes the value, so the loop does not take it for the bundle path.
      if (arg == "--key" && hasValue) {
        key = args[++i];
      } else if (arg == "--identifier" && hasValue) {
        identifier = args[++i];
      } else if (!arg.starts_with("--") && bundle.empty()) {
        bundle = arg;
      } else {
        return usage();
      }
    }
    if (key.empty() || bundle.empty())
      return usage();
    // The signature is read back at once, so the exit status tells whether the signed bundle
    // checks out and not just that signing did not throw.
    signBundle(bundle, key, identifier);
    return verify(bundle);
  } catch (const BundleSigningError& error) {
    std::fprintf(stderr, "tamberlyn-sign-bundle: %s\n", error.what());
    return 1;
  }
}
