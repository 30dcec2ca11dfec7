// The component library PendrelSQL: the analysis control, its event bridge and the
// report view classes, created by ProgID.
#include <QObject>
#include <QtPlugin>

#include "analysis/control/analysisview.h"
#include "analysis/control/detailwindow.h"
#include "analysis/control/pendrel.h"
#include "components/component.h"

namespace kv::analysis {

namespace {

// View classes by name and the window type that creates them.
const std::pair<const char*, int> kViewClasses[] = {
    {"OpenPosition", kmOpenPosition},       {"ForwardPosition", kmForwardPosition},
    {"SingleCurrency", kmSingleCurrency},   {"DepoPosition", kmDepoPosition},
    {"CashFlow", kmCashFlow},               {"CurrencyPosition", kmCurrencyPosition},
    {"Profit_LossUSDRUB", kmPairCounterparty}, {"Netting", kmNetting},
    {"Profit_Loss", kmProffit},             {"Profit_LossDepo", kmProfitDepo},
    {"Profit_LossRange", kmProfitRange},    {"Profit_LossDepoRange", kmProfitDepoRange},
    {"BrokersPosition", kmBrokerPosition},  {"ProfitCurrency", kmProfitCurrency},
};

}  // namespace

// Creates the analysis control, its event bridge and the view classes by ProgID. The constructor
// hands the view and detail-window factories to the rest of the library when those parts are built
// in.
class PendrelSqlPlugin : public QObject, public kv::com::ComponentPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID KvComponentPlugin_iid FILE "pendrelsql.json")
  Q_INTERFACES(kv::com::ComponentPlugin)

 public:
  PendrelSqlPlugin() {
#ifdef KV_HAVE_ANALYSIS_VIEWS
    Pendrel::setViewFactory([](int type, QObject* parent) { return CreateView(type, parent); });
#endif
#ifdef KV_HAVE_ANALYSIS_WINDOWS
    setDetailWindowFactory([] { return CreateFrmDetails(); });
#endif
  }

  QObject* create(const QString& progId) override {
    // Only the text after the first dot counts, compared without case: "X.Pendrel" gives
    // "Pendrel", while "A.B.C" gives "B.C", which matches nothing.
    const QString name = progId.section(QLatin1Char('.'), 1);
    if (name.compare(QLatin1String("Pendrel"), Qt::CaseInsensitive) == 0) return new Pendrel;
    if (name.compare(QLatin1String("EventClass"), Qt::CaseInsensitive) == 0) return new EventClass;
#ifdef KV_HAVE_ANALYSIS_VIEWS
    // Named view classes are tried first; any other name falls to CreatePublicView, and a name
    // neither knows returns null.
    for (const auto& [cls, type] : kViewClasses)
      if (name.compare(QLatin1String(cls), Qt::CaseInsensitive) == 0) return CreateView(type);
    if (AnalysisView* view = CreatePublicView(name)) return view;
#endif
    return nullptr;
  }
};

}  // namespace kv::analysis

#include "plugin.moc"
