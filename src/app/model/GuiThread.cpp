#include "app/model/GuiThread.h"

#include <QCoreApplication>
#include <QThread>
#include <mutex>

namespace tavremul::app {

namespace {

struct Door {
    std::mutex lock;
    bool closed = false;
};

Door& door() {
    static Door* shared = new Door();  // used by workers until the process ends
    return *shared;
}

}  // namespace

bool postToGuiThread(std::function<void()> work) {
    Door& d = door();
    std::scoped_lock guard(d.lock);  // held while posting, so closing waits for a post under way
    QCoreApplication* application = QCoreApplication::instance();
    if (d.closed || !application) return false;
    return QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
}

bool onGuiThread() {
    QCoreApplication* application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

void closeGuiThread() {
    Door& d = door();
    std::scoped_lock guard(d.lock);
    d.closed = true;
}

}  // namespace tavremul::app
