/*
 * Passes the events of one source to a single handler as a name and a list of values: a remote
 * object through its automationEvent signal, a local object through a SignalRelay parented to this
 * link. A null source connects nothing.
 */
#include "eventlink.h"

#include "components/dbus.h"
#include "components/dispatch.h"

namespace kv::ostrel {

EventLink::EventLink(QObject* source, Handler handler, QObject* parent) : QObject(parent), handler_(std::move(handler)) {
  if (!source) return;
  if (auto* remote = qobject_cast<kv::com::RemoteObject*>(source)) {
    connect(remote, &kv::com::RemoteObject::automationEvent, this,
            [this](const QString& name, const std::vector<kv::Value>& args) { handler_(name, args); });
    return;
  }
  new kv::com::SignalRelay(
      source,
      [this](QObject*, const QMetaMethod& signal, void** a) {
        std::vector<kv::Value> args;
        // A signal whose arguments cannot be converted is dropped without calling the handler.
        try {
          args = kv::com::SignalRelay::arguments(signal, a);
        } catch (const kv::AutomationError&) {
          return;
        }
        handler_(QString::fromLatin1(signal.name()), args);
      },
      this);
}

}  // namespace kv::ostrel
