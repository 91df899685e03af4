#pragma once
// Runs a system tool the component checks ask (systemctl, modinfo) and waits for it: no shell, the
// app's own environment (a user unit is reached through the user's session), nothing read and
// nothing shown.
#include <string>
#include <vector>

namespace tamberlyn {

// `words` is the program's absolute path and its arguments. The exit status; -1 when the program
// could not start or a signal ended it.
int runQuietly(std::vector<std::string> words);

} // namespace tamberlyn
