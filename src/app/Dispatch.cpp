#include "app/Dispatch.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "platform/Dispatcher.h"

namespace app {

void InstallDispatcher() {
  platform::bind_main_thread();
  platform::set_wake_up([] {
    // Safe from any thread: the call is queued to the application object,
    // which lives on the main thread.
    if (QCoreApplication* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(app, [] { platform::check_synchronize(); }, Qt::QueuedConnection);
  });
  platform::check_synchronize();
}

void RemoveDispatcher() { platform::set_wake_up({}); }

}  // namespace app
