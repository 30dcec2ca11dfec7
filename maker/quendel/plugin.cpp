// The component library of the dictionary object Quendel.Lexorin.
#include <QObject>
#include <QtPlugin>

#include "components/component.h"
#include "quendel/lexorin.h"

namespace kv::quendel {

class QuendelPlugin : public QObject, public kv::com::ComponentPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID KvComponentPlugin_iid FILE "quendel.json")
  Q_INTERFACES(kv::com::ComponentPlugin)

 public:
  // Only the ProgID "Quendel.Lexorin" matches, compared without regard to case; any other gives
  // null, and each match returns a new Lexorin with no Qt parent.
  QObject* create(const QString& progId) override {
    if (progId.compare(QLatin1String("Quendel.Lexorin"), Qt::CaseInsensitive) == 0) return new Lexorin;
    return nullptr;
  }
};

}  // namespace kv::quendel

#include "plugin.moc"
