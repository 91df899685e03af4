/*
 * Turns the host's privileged actions into operations for `performHelperCall`. Each action packs
 * what it needs into a lambda that runs later, after the status check and authorization, and makes
 * one proxy call there. The lambdas own their data and never refer back to the client. Only a
 * restart can be cancelled by its caller.
 */
#include "host/helper/helper_client.h"

#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace tamberlyn {

HelperClient::HelperClient(Options options) : options_(std::move(options)) {}

// A query function that was not set counts as a no, here and in `installedCopyDiffers`.
bool HelperClient::loginAccessInstalled() const {
  return options_.installed && options_.installed();
}

bool HelperClient::installedCopyDiffers() const {
  return options_.copyDiffers && options_.copyDiffers();
}

void HelperClient::replaceAccessFile(AccessFileSource source, Authorization authorized,
                                     Completion completion) {
  performHelperCall(
      options_.environment,
      [source = std::move(source)](HelperProxy& proxy, HelperProxy::Reply reply) {
        // The source is read only now, after authorization, so the file sent is as fresh as
        // possible and a refused call never reads it.
        auto body = source();
        if (auto* sentence = std::get_if<std::string>(&body)) {
          // Nothing to send: the call answers itself and ends unconfirmed.
          reply(std::move(*sentence));
          return;
        }
        proxy.syncAccess(std::move(std::get<Bytes>(body)), std::move(reply));
      },
      std::move(authorized), nullptr, helperCallTimeout, std::move(completion));
}

void HelperClient::updateInstalledCopy(Authorization authorized, Completion completion) {
  performHelperCall(
      options_.environment,
      [path = options_.bundlePath.string()](HelperProxy& proxy, HelperProxy::Reply reply) {
        proxy.updateAppFromPath(path, std::move(reply));
      },
      std::move(authorized), nullptr, helperCallTimeout, std::move(completion));
}

void HelperClient::restart(std::optional<SecretBytes> password,
                           std::shared_ptr<HelperCallCancellation> cancellation,
                           Authorization authorized, Completion completion) {
  std::optional<std::string> user;
  if (password)
    user = options_.userName ? options_.userName() : currentUserName();
  // The operation runs once at most; a password it never sends is wiped with it.
  auto secret = std::make_shared<std::optional<SecretBytes>>(std::move(password));
  performHelperCall(
      options_.environment,
      [user = std::move(user), secret](HelperProxy& proxy, HelperProxy::Reply reply) {
        // Emptying the shared slot leaves the only password in `sending`, which moves on into the
        // request. Without a password, both arguments stay empty and the restart is a plain one.
        auto sending = std::exchange(*secret, std::nullopt);
        if (!sending) {
          proxy.restartWithUser(std::nullopt, std::nullopt, std::move(reply));
          return;
        }
        proxy.restartWithUser(user, std::move(sending), std::move(reply));
      },
      std::move(authorized), std::move(cancellation), helperCallTimeout, std::move(completion));
}

std::optional<std::string> HelperClient::currentUserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit, and 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing entry is not an error to getpwuid_r: it returns 0 and leaves `found` null, so both
  // are checked. The name points into `buffer` and must be copied before returning.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_name || !*found->pw_name)
    return std::nullopt;
  return std::string(found->pw_name);
}

} // namespace tamberlyn
