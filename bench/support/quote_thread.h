// The stand-in quote server on a thread and a session-bus connection of its own, so
// that a benchmark's main thread can be a client of the programs it feeds. Every
// update the server posts is handed to a callback on the server's thread.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QThread>

#include <functional>

#include "quoteserver/quoteserver.h"

namespace kvbench {

class QuoteThread {
 public:
  using Posted = std::function<void(const QString& item, const QByteArray& value)>;

  ~QuoteThread() { stop(); }

  // Claims the "REUTER" service; false when it cannot.
  bool start(Posted posted) {
    worker_.start();
    context_.moveToThread(&worker_);
    run([this, posted] {
      auto bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("bench-quotes-thread"));
      server_ = new kv::tools::QuoteServer(QStringLiteral("REUTER"), bus);
      if (!server_->start(false)) {
        delete server_;
        server_ = nullptr;
        return;
      }
      QObject::connect(server_, &kv::tools::QuoteServer::updatePosted, server_, posted, Qt::DirectConnection);
    });
    return server_ != nullptr;
  }

  // Runs f on the server's thread and waits for it.
  template <class F>
  void run(F f) {
    QMetaObject::invokeMethod(&context_, f, Qt::BlockingQueuedConnection);
  }

  // The server; use it only inside run().
  kv::tools::QuoteServer* server() const { return server_; }

  void stop() {
    if (!worker_.isRunning()) return;
    run([this] {
      delete server_;
      server_ = nullptr;
      QDBusConnection::disconnectFromBus(QStringLiteral("bench-quotes-thread"));
    });
    worker_.quit();
    worker_.wait();
  }

 private:
  QThread worker_;
  QObject context_;
  kv::tools::QuoteServer* server_ = nullptr;
};

}  // namespace kvbench
