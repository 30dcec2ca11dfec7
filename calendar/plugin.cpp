// The holiday-calendar control library Tamrio: the control Calendar and the column
// set classes GridFields and GridField, created by ProgID.
#include <QObject>
#include <QtPlugin>

#include "calendar/calendar.h"
#include "calendar/gridfields.h"
#include "components/component.h"

namespace kv::tamrio {

class TamrioPlugin : public QObject, public kv::com::ComponentPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID KvComponentPlugin_iid FILE "tamrio.json")
  Q_INTERFACES(kv::com::ComponentPlugin)

 public:
  QObject* create(const QString& progId) override {
    const QString name = progId.section(QLatin1Char('.'), 1);
    if (name.compare(QLatin1String("Calendar"), Qt::CaseInsensitive) == 0) return new Calendar;
    if (name.compare(QLatin1String("GridFields"), Qt::CaseInsensitive) == 0) return new GridFields;
    if (name.compare(QLatin1String("GridField"), Qt::CaseInsensitive) == 0) return new GridField;
    return nullptr;
  }
};

}  // namespace kv::tamrio

#include "plugin.moc"
