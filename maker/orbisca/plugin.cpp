// The component library of the restart helper Orbisca.Renfal.
#include <QObject>
#include <QtPlugin>

#include "components/component.h"
#include "orbisca/renfal.h"

namespace kv::orbisca {

// Lets the component loader find the restart helper component by its interface id, with the plugin
// metadata read from orbisca.json.
class OrbiscaPlugin : public QObject, public kv::com::ComponentPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID KvComponentPlugin_iid FILE "orbisca.json")
  Q_INTERFACES(kv::com::ComponentPlugin)

 public:
  QObject* create(const QString& progId) override {
    // The program id is matched without regard to case; any other id returns null for the caller
    // to handle.
    if (progId.compare(QLatin1String("Orbisca.Renfal"), Qt::CaseInsensitive) == 0) return new Renfal;
    return nullptr;
  }
};

}  // namespace kv::orbisca

#include "plugin.moc"
