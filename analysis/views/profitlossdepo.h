#pragma once
// The deposit profit-and-loss views. DepoMarginView holds what both windows share:
// the grid columns of the margin rows, their number formats and highlighting, the
// stored query, the query panel's lists and the deposit engine (depomargin.h).
//
// Profit_LossDepo: the "Profit/Loss Depo" window (window type 10). The deposits that
// run over the report day (cnt_ProfitLossDepo, owner 12) become one row per currency
// with the amounts given and taken, their overnight-equivalent average rates, the
// day's margin in the currency and in USD, the position and its rate; the sum of the
// USD margins shows on the toolbar. A row leads to its deals in the detail window.

#include "analysis/views/depomargin.h"
#include "analysis/views/profitview.h"
#include "kv_analysis_views_export.h"

namespace kv::analysis::views {

class KV_ANALYSIS_VIEWS_EXPORT DepoMarginView : public ProfitView {
  Q_OBJECT
 public:
  explicit DepoMarginView(QObject* parent = nullptr);

  bool has(Family family) const override;

  Q_INVOKABLE void RefreshDirectory() override;
  Q_INVOKABLE void FormatValue() override;
  Q_INVOKABLE void FormatRate() override;

  // The sum of the rows' margins in USD of the last run.
  kv::Currency TotalPLinUSD() const { return totalPLinUSD_; }

 protected:
  const StoredQuery& storedQuery() const override { return query_table_; }
  void showResultTotals() override;

  // Lays out the grid columns (then the stored layout).
  virtual void SetupViewColumns() = 0;
  // The binding steps both windows take, in order, around the detail tool.
  void bindDepoView(EventClass* util, bool detailTool);
  // Loads the stored query into the panel, with the captions of the date boxes.
  void loadDepoPanel(const QString& nameFilter, const QString& startCaption, const QString& endCaption);
  // Grid columns: the class's leading columns, then the margin columns.
  void setupMarginColumns(std::vector<ColumnSpec> leading);
  // The margin fields after the class's leading ones.
  void renewMarginRecordset(std::initializer_list<FieldSpec> leading);
  // Appends the engine's rows; `day` is written as Caption when set (a day serial),
  // the currency then going to CcyID.
  void appendMarginRows(const depo::Walk& walk, const kv::Value& day);
  // The engine's log entries go to the user context's error log.
  static depo::LogSink userLog();

  kv::Currency totalPLinUSD_{};
  StoredQuery query_table_;
};

class KV_ANALYSIS_VIEWS_EXPORT Profit_LossDepo : public DepoMarginView {
  Q_OBJECT
 public:
  explicit Profit_LossDepo(QObject* parent = nullptr);

  static constexpr int kOwner = 12;
  int FilterOwnerID() const override { return kOwner; }

  void SetUtil(EventClass* util) override;
  Q_INVOKABLE void InitQuPar(const QString& nameFilter) override;
  Q_INVOKABLE void ReNewFControl() override;
  Q_INVOKABLE void PrepQuery() override;
  Q_INVOKABLE void RenewRecordset() override;
  Q_INVOKABLE void RebindTable() override;

  // One row per currency group of the last result (public for tests).
  void FillViewRecordset() override;
  void SetupViewColumns() override;

 protected:
  QString procedureName() const override { return QStringLiteral("cnt_ProfitLossDepo"); }
  // The tax switch as the run started, for the fill.
  void prepareFill() override { fillWithTaxe_ = withTaxe_; }
  AsyncRun::Parameters procedureParameters() override;
  const DetailLink* detailLink() const override;

 private:
  bool fillWithTaxe_ = false;
};

}  // namespace kv::analysis::views
