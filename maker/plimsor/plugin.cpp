// The component library of the report generator: Plimsor.Dravik.
#include <QObject>
#include <QtPlugin>

#include "components/component.h"
#include "plimsor/dravik.h"

namespace kv::plimsor {

// Creates the report generator for the component host: create compares the requested program id
// with "Plimsor.Dravik" without regard to case and returns a new parentless Dravik, or nullptr for
// any other id.
class PlimsorPlugin : public QObject, public kv::com::ComponentPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID KvComponentPlugin_iid FILE "plimsor.json")
  Q_INTERFACES(kv::com::ComponentPlugin)

 public:
  QObject* create(const QString& progId) override {
    if (progId.compare(QLatin1String("Plimsor.Dravik"), Qt::CaseInsensitive) == 0) return new Dravik;
    return nullptr;
  }
};

}  // namespace kv::plimsor

#include "plugin.moc"
