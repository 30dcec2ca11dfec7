#pragma once
// Delivers the events of an automation object to one handler as (name, arguments):
// the events of a remote object (which arrive through its automationEvent signal) and
// the signals of a local object alike.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <vector>

#include "automation/value.h"

namespace kv::ostrel {

class EventLink : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(const QString& name, const std::vector<kv::Value>& args)>;
  EventLink(QObject* source, Handler handler, QObject* parent = nullptr);

 private:
  Handler handler_;
};

}  // namespace kv::ostrel
