// The view classes of the window types.

#include "analysis/control/analysisview.h"
#include "analysis/views/currencyposition.h"
#include "analysis/views/depoposition.h"
#include "analysis/views/forwardposition.h"
#include "analysis/views/openposition.h"
#include "analysis/views/profitcurrency.h"
#include "analysis/views/profitlossdepo.h"
#include "analysis/views/profitlossdeporange.h"
#include "analysis/views/profitlossrange.h"
#include "analysis/views/singlecurrency.h"

namespace kv::analysis {

// Maps each listed window-type code to a new view of its own class, built with the given parent.
// Any number of view types can be added here; each case returns a view of a different class, and
// the caller receives the pointer.
AnalysisView* CreateView(int windowType, QObject* parent) {
  switch (windowType) {
    case kmOpenPosition:
      return new views::OpenPosition(parent);
    case kmForwardPosition:
      return new views::ForwardPosition(parent);
    case kmSingleCurrency:
      return new views::SingleCurrency(parent);
    case kmDepoPosition:
      return new views::DepoPosition(parent);
    case kmCurrencyPosition:
      return new views::CurrencyPosition(parent);
    case kmProfitDepo:
      return new views::Profit_LossDepo(parent);
    case kmProfitRange:
      return new views::Profit_LossRange(parent);
    case kmProfitDepoRange:
      return new views::Profit_LossDepoRange(parent);
    case kmProfitCurrency:
      return new views::ProfitCurrency(parent);
    // Any window type not listed yields nullptr, so every caller must check the result before
    // using it.
    default:
      return nullptr;
  }
}

}  // namespace kv::analysis
