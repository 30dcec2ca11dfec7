// The component library of the interface library Sarnova.Veyla.
#include <QObject>
#include <QtPlugin>

#include "components/component.h"
#include "sarnova/veyla.h"

namespace kv::sarnova {

class SarnovaPlugin : public QObject, public kv::com::ComponentPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID KvComponentPlugin_iid FILE "sarnova.json")
  Q_INTERFACES(kv::com::ComponentPlugin)

 public:
  // Only the ProgID "Sarnova.Veyla" matches, compared without regard to case; any other gives
  // null, and each match returns a new Veyla with no Qt parent.
  QObject* create(const QString& progId) override {
    if (progId.compare(QLatin1String("Sarnova.Veyla"), Qt::CaseInsensitive) == 0) return new Veyla;
    return nullptr;
  }
};

}  // namespace kv::sarnova

#include "plugin.moc"
