#pragma once
// One TLS pre-shared key, {identity, 32 key bytes}: the record the TLS layer takes. The key
// schedule makes these records, so it reaches the one definition through this header. The
// identity may be logged; the key never is (SecretBytes has no text form).
#include "kit/transport/tamberlyn_transport.h"
