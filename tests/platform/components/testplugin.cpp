// A component library for the tests: one working class and one that yields nothing.
#include "components/component.h"
#include "testobjects.h"

class TestPlugin : public QObject, public kv::com::ComponentPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID KvComponentPlugin_iid FILE "testplugin.json")
  Q_INTERFACES(kv::com::ComponentPlugin)
 public:
  QObject* create(const QString& progId) override {
    if (progId == QLatin1String("KvTest.Calculator")) return new Calculator;
    return nullptr;
  }
};

#include "testplugin.moc"
