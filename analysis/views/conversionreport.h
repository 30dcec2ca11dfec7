#pragma once
// ConversionReport: the layout of a currency-conversion report (sells and buys of
// each currency pair per day with their rates, summary rows per pair). The class
// has no window type and no data source: a run hands the filters to the server
// under its owner code and ends with an empty grid. A host creates it and binds it
// to the control.

#include "analysis/views/viewbase.h"
#include "kv_analysis_views_export.h"

namespace kv::analysis::views {

class KV_ANALYSIS_VIEWS_EXPORT ConversionReport : public ViewBase {
  Q_OBJECT
 public:
  explicit ConversionReport(QObject* parent = nullptr);

  static constexpr int kOwner = 71;
  int FilterOwnerID() const override { return kOwner; }

  bool has(Family family) const override;

  void SetUtil(EventClass* util) override;
  Q_INVOKABLE void StartAnalyser() override;
  bool IsRunning() const override { return false; }
  Q_INVOKABLE void RefreshDirectory() override;
  Q_INVOKABLE void InitQuPar(const QString& nameFilter) override;
  Q_INVOKABLE void ReNewFControl() override;
  Q_INVOKABLE void PrepQuery() override;
  Q_INVOKABLE void RenewRecordset() override;
  Q_INVOKABLE void RebindTable() override;
  Q_INVOKABLE void FormatValue() override;
  Q_INVOKABLE void FormatRate() override;

  // No fetch exists: nothing to build.
  void FillViewRecordset() override;
  void SetupViewColumns();

 protected:
  QString procedureName() const override { return {}; }
  AsyncRun::Parameters procedureParameters() override { return {}; }
  const StoredQuery& storedQuery() const override { return query_table_; }
  const DetailLink* detailLink() const override;

 private:
  StoredQuery query_table_;
};

}  // namespace kv::analysis::views
