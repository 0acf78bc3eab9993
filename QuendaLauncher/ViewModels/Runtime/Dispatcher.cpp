/*
 * Posts work to a receiver object on the constructing thread, through a target that handles share,
 * so a late handle finds an empty receiver instead of a deleted one.
 */
#include "QuendaLauncher/ViewModels/Runtime/Dispatcher.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {

Dispatcher::Dispatcher() : target_(std::make_shared<Target>()) {
    if (QCoreApplication::instance() == nullptr) {
        throw InvalidOperationError("The UI dispatcher needs the Qt application object.");
    }
    target_->Receiver = new QObject();
}

Dispatcher::~Dispatcher() {
    QObject* receiver = nullptr;
    {
        std::lock_guard lock(target_->Mutex);
        // Cleared under the lock but deleted outside it, as dropped work may post again while
        // being destroyed and would block on the same mutex.
        receiver = std::exchange(target_->Receiver, nullptr);
    }
    // Deleting the receiver drops the work still posted to it.
    delete receiver;
}

void Dispatcher::Handle::Post(std::function<void()> action) const {
    std::unique_lock lock(target_->Mutex);
    if (target_->Receiver == nullptr) {
        lock.unlock();
        // Destroyed outside the lock: it may own what posts again.
        action = nullptr;
        return;
    }
    // Posted under the lock, so the destructor cannot delete the receiver in between. Queued even
    // on the UI thread: the action never runs inside Post.
    QMetaObject::invokeMethod(target_->Receiver, std::move(action), Qt::QueuedConnection);
}

bool Dispatcher::IsUiThread() const {
    std::lock_guard lock(target_->Mutex);
    return target_->Receiver != nullptr && QThread::currentThread() == target_->Receiver->thread();
}

}  // namespace QuendaLauncher
