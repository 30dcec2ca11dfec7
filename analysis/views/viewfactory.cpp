// The view classes of the window types.

#include "analysis/control/analysisview.h"
#include "analysis/views/currencyposition.h"
#include "analysis/views/openposition.h"

namespace kv::analysis {

AnalysisView* CreateView(int windowType, QObject* parent) {
  switch (windowType) {
    case kmOpenPosition:
      return new views::OpenPosition(parent);
    case kmCurrencyPosition:
      return new views::CurrencyPosition(parent);
    default:
      return nullptr;
  }
}

}  // namespace kv::analysis
