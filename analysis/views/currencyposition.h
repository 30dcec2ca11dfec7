#pragma once
// CurrencyPosition: the "Currency Position" window (window type 5). The deals of
// each currency that cnt_CurrencyPosition returns for the report date, one grid row
// per deal and after them one summary row with the currency's net amount and its
// number of deals. With WithRecalc the summary adds the recalculation amount the
// server delivers for the currency, and the currency, pair, deal-type, category and
// desk filters are dropped.

#include <functional>

#include "analysis/views/viewbase.h"
#include "kv_analysis_views_export.h"

namespace kv::analysis::views {

class KV_ANALYSIS_VIEWS_EXPORT CurrencyPosition : public ViewBase {
  Q_OBJECT
 public:
  explicit CurrencyPosition(QObject* parent = nullptr);

  static constexpr int kOwner = 7;
  int FilterOwnerID() const override { return kOwner; }

  bool has(Family family) const override;
  bool WithRecalc() const override { return withRecalc_; }
  void setWithRecalc(bool on) override { withRecalc_ = on; }
  QString RecStatus() const override { return recStatus_; }

  void SetUtil(EventClass* util) override;
  void RefreshDirectory() override;
  void InitQuPar(const QString& nameFilter) override;
  void ReadQueryPar(const QString& filterName) override;
  void PrepQuery() override;
  void RenewRecordset() override;
  void RebindTable() override;
  void FormatValue() override;
  void FormatRate() override {}
  void ReNewFControl() override;
  kv::Value FitchData(int colIndex, const kv::Value& rowBookmark) override;
  void UnboundChangeData(RowValues& values) override;

  void FillViewRecordset() override;
  void SetupViewColumns();

  // The OK/Cancel question before a run that combines pairs with recalculation;
  // true to run. Tests replace the message box.
  using ConfirmHook = std::function<bool(const QString& text)>;
  static void setConfirmHook(ConfirmHook hook);

 protected:
  QString procedureName() const override { return QStringLiteral("cnt_CurrencyPosition"); }
  AsyncRun::Parameters procedureParameters() override;
  bool confirmRun() override;
  const StoredQuery& storedQuery() const override { return query_table_; }
  // The recalculation switch as the run started, for the fill.
  void prepareFill() override { fillWithRecalc_ = withRecalc_; }

 private:
  bool withRecalc_ = false;
  bool fillWithRecalc_ = false;
  QString recStatus_;
  StoredQuery query_table_;
};

}  // namespace kv::analysis::views
