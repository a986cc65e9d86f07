#include "sdk/thread_application.h"

#include <QThread>

#include <QtCore/private/qthread_p.h>

namespace sdk {

void releaseThreadFromApplication()
{
    // currentThread() adopts a thread that is new to Qt, so its per-thread data exists. The
    // event dispatcher follows with the thread's first event loop, which now creates it even
    // without an application object.
    QThreadData::get2(QThread::currentThread())->requiresCoreApplication = false;
}

} // namespace sdk
