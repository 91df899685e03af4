#pragma once
// The keychain primitives over the freedesktop Secret Service (libsecret): one generic-password
// item is one Secret Service item whose attributes are its service, account, keychain and access
// group. The calls block; callers run them on their own queue.
//
// Never "item not found" for what could not be read: a locked item, or a missing item while the
// collection new items go to is locked, answers `interactionNotAllowed` when the query forbids
// interaction, and `userCanceled` when an allowed unlock did not happen; a missing or broken
// service answers `notAvailable`. A later save therefore never overwrites what a load could not
// see.
#include "platform/keychain.h"

namespace tamberlyn {

// Operations talking to the Secret Service of the session bus ($DBUS_SESSION_BUS_ADDRESS, read
// when the first call connects).
KeychainOperations secretServiceKeychainOperations();

} // namespace tamberlyn
