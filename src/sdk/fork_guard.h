// A child process made by fork() while the library was in use in its parent.
//
// The child gets a copy of the library's memory, the session table, the open session, the
// virtual adapters and the device layer included, together with whatever locks the parent's
// threads held at that instant, but none of those threads. Nothing in that copy may be waited
// on or touched: every export that would need it returns -5 at once instead. Windows has no
// fork(), so there the library is always usable.
#pragma once

namespace sdk {

// Called at the start of every export that needs the session table or the device layer, after
// its argument checks. Returns false in a child forked after the library's first such call (or
// the device layer's first use) in the parent or in any ancestor; the call then returns -5
// without touching anything else. The device layer keeps the guard (usbdevice::
// usableInThisProcess), so its exit-time clean-up answers to the same one.
bool usableInThisProcess();

} // namespace sdk
