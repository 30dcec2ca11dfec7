// The component library of the common service object Vestrel.Tessor.
#include <QObject>
#include <QtPlugin>

#include "components/component.h"
#include "vestrel/tessor.h"

namespace kv::vestrel {

class VestrelPlugin : public QObject, public kv::com::ComponentPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID KvComponentPlugin_iid FILE "vestrel.json")
  Q_INTERFACES(kv::com::ComponentPlugin)

 public:
  QObject* create(const QString& progId) override {
    // Only the prog id Vestrel.Tessor, matched without regard to case, yields an object: a new
    // Tessor without a parent. Any other id gives null.
    if (progId.compare(QLatin1String("Vestrel.Tessor"), Qt::CaseInsensitive) == 0) return new Tessor;
    return nullptr;
  }
};

}  // namespace kv::vestrel

#include "plugin.moc"
