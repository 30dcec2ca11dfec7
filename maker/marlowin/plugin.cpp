// The component library of the login object Marlowin.Pellago.
#include <QObject>
#include <QtPlugin>

#include "components/component.h"
#include "marlowin/pellago.h"

namespace kv::marlowin {

// Lets the component loader find the login component by its interface id, with the plugin metadata
// read from marlowin.json.
class MarlowinPlugin : public QObject, public kv::com::ComponentPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID KvComponentPlugin_iid FILE "marlowin.json")
  Q_INTERFACES(kv::com::ComponentPlugin)

 public:
  QObject* create(const QString& progId) override {
    // The program id is matched without regard to case; any other id returns null, so the caller
    // must handle a null result.
    if (progId.compare(QLatin1String("Marlowin.Pellago"), Qt::CaseInsensitive) == 0) return new Pellago;
    return nullptr;
  }
};

}  // namespace kv::marlowin

#include "plugin.moc"
