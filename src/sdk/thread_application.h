// The session thread's independence from the host's Qt application object.
#pragma once

namespace sdk {

// Makes the calling thread deliver its events, timers and queued calls whether or not the
// process has a Qt application object. Call it before the thread creates its first event loop.
//
// Qt ties event delivery on every thread to the one process-wide application object: without
// one, or once it is destroyed, events are silently dropped, so blocking crossings come back
// undelivered and an event loop is never told to quit. That object belongs to the host, which
// may create it before or after a session opens, on any thread, destroy it while a session is
// open, or never have one; and a second one made by the library would collide with the host's.
// Qt exempts its own internal threads from the tie; the session thread is exempted the same way
// (a flag of Qt's per-thread data, reached through Qt's private header, so it is bound to the
// Qt version the library is built against).
void releaseThreadFromApplication();

} // namespace sdk
