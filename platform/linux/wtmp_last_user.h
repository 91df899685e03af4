#pragma once
// The name of the user who last logged in at this computer, as the login records in wtmp keep it:
// the newest record of a user process whose name belongs to a person's account. The display
// manager's own accounts and system services leave records too; they never count.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

// Whether `name` is a person's account: one the password database knows with a user id in the
// range the system gives to people (from 1000, never the unprivileged "nobody").
bool isPersonAccount(std::string_view name);

struct WtmpLastUserOptions {
  std::filesystem::path file{"/var/log/wtmp"};
  std::function<bool(std::string_view)> isPerson = isPersonAccount;
};

// Reads backwards from the newest record; nothing when the file is missing, unreadable or holds
// no login of a person.
std::optional<std::string> lastUserFromWtmp(const WtmpLastUserOptions& options = {});

} // namespace tamberlyn
