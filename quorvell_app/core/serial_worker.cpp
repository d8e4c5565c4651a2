#include "core/serial_worker.h"

#include <QMetaObject>

namespace quorvell {

SerialWorker::SerialWorker(const QString& name)
    : _thread(new QThread)
    , _receiver(new QObject)
    , _home(std::make_shared<Home>())
{
    _home->object = new QObject;
    _thread->setObjectName(name);
    _receiver->moveToThread(_thread);
    QObject::connect(_thread, &QThread::finished, _receiver, &QObject::deleteLater);
    _thread->start();
}

SerialWorker::~SerialWorker()
{
    {
        std::lock_guard lock(_home->mutex);
        delete _home->object; // answers still on their way are dropped
        _home->object = nullptr;
    }
    _thread->quit();
    _thread->wait();
    delete _thread;
}

void SerialWorker::_submit(std::function<void()> fn)
{
    QMetaObject::invokeMethod(_receiver, std::move(fn), Qt::QueuedConnection);
}

} // namespace quorvell
