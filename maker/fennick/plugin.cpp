// The component library of the filter controls: Fennick.Merrow and Fennick.Tavish.
#include <QObject>
#include <QtPlugin>

#include "components/component.h"
#include "fennick/merrow.h"
#include "fennick/tavish.h"

namespace kv::fennick {

// Creates the filter controls for the component registry when it is asked for a program id.
class FennickPlugin : public QObject, public kv::com::ComponentPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID KvComponentPlugin_iid FILE "fennick.json")
  Q_INTERFACES(kv::com::ComponentPlugin)

 public:
  QObject* create(const QString& progId) override {
    // Ids are compared without regard to case. Any other id returns nullptr, which leaves the
    // request to other plugins.
    if (progId.compare(QLatin1String("Fennick.Merrow"), Qt::CaseInsensitive) == 0) return new Merrow;
    if (progId.compare(QLatin1String("Fennick.Tavish"), Qt::CaseInsensitive) == 0) return new Tavish;
    return nullptr;
  }
};

}  // namespace kv::fennick

#include "plugin.moc"
