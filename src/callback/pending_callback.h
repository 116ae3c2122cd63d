// PendingCallback: one listener taken into one emission.
#pragma once

#include "callback/callback_entry.h"
#include "module/pyref.h"

namespace tallowmere {

struct PendingCallback {
    // The callable of a strong entry, or the weak-reference object of a weak one.
    PyRef object;
    // The entry's id, so a weak entry found dead can be retired.
    ConnectionId id;
    bool weak;
};

} // namespace tallowmere
