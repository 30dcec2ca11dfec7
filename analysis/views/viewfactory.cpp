// The view classes of the window types.

#include "analysis/control/analysisview.h"
#include "analysis/views/brokersposition.h"
#include "analysis/views/cashflow.h"
#include "analysis/views/conversionreport.h"
#include "analysis/views/currencyposition.h"
#include "analysis/views/dealersreport.h"
#include "analysis/views/deporeport.h"
#include "analysis/views/depoposition.h"
#include "analysis/views/forwardposition.h"
#include "analysis/views/netting.h"
#include "analysis/views/openposition.h"
#include "analysis/views/profitloss.h"
#include "analysis/views/profitcurrency.h"
#include "analysis/views/profitlossdepo.h"
#include "analysis/views/profitlossdeporange.h"
#include "analysis/views/profitlossrange.h"
#include "analysis/views/singlecurrency.h"

namespace kv::analysis {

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
    case kmCashFlow:
      return new views::CashFlow(parent);
    case kmCurrencyPosition:
      return new views::CurrencyPosition(parent);
    case kmPairCounterparty:
      return new views::Profit_LossUSDRUB(parent);
    case kmProffit:
      return new views::Profit_Loss(parent);
    case kmProfitDepo:
      return new views::Profit_LossDepo(parent);
    case kmProfitRange:
      return new views::Profit_LossRange(parent);
    case kmProfitDepoRange:
      return new views::Profit_LossDepoRange(parent);
    case kmProfitCurrency:
      return new views::ProfitCurrency(parent);
    case kmNetting:
      return new views::Netting(parent);
    case kmBrokerPosition:
      return new views::BrokersPosition(parent);
    default:
      return nullptr;
  }
}

AnalysisView* CreateViewClass(const QString& className, QObject* parent) {
  if (className.compare(QLatin1String("DealersReport"), Qt::CaseInsensitive) == 0) return new views::DealersReport(parent);
  if (className.compare(QLatin1String("DepoReport"), Qt::CaseInsensitive) == 0) return new views::DepoReport(parent);
  if (className.compare(QLatin1String("ConversionReport"), Qt::CaseInsensitive) == 0)
    return new views::ConversionReport(parent);
  return nullptr;
}

}  // namespace kv::analysis
