#pragma once
// Common ground of the deal-level report views: binding to the control's grid,
// toolbar and query panel, the stored query, and the asynchronous run of the view's
// stored procedure on a connection of its own.
//
// A run: StartAnalyser raises InitProgress, lets the class confirm it, hands the
// filters to the server (PrepQuery), opens the view's connection and starts the
// procedure. The completion takes a disconnected copy of the result, lets the class
// fill MainRecordset (FillViewRecordset) and shows it (ShowQueryResult), releases
// the connection and raises UnActivProgress. Every path through a run ends the
// progress. A pending run is cancelled by a new refresh and by ClearUtil; its
// completion is dropped.

#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

#include "analysis/control/analysisview.h"
#include "analysis/views/asyncrun.h"
#include "analysis/views/serverfilters.h"
#include "analysis/views/storedquery.h"

namespace kv::widgets {
class ToolbarTool;
class GridColumn;
}  // namespace kv::widgets

namespace kv::analysis::views {

// One grid column of a view's column table.
struct ColumnSpec {
  const char* key;
  const char* caption;
  const char* dataField;
  bool visible;
  int align;  // 0 left, 1 centre, 2 right
};

class ViewBase : public AnalysisView {
  Q_OBJECT
 public:
  explicit ViewBase(QObject* parent = nullptr);
  ~ViewBase() override;

  // --- binding
  void setQPControl(int index, const FilterControl& slot) override;  // 9 outside 0..17
  Q_INVOKABLE void ClearUtil() override;
  EventClass* Util() const { return util_; }

  // --- stored queries
  Q_INVOKABLE void ReadQueryPar(const QString& filterName) override;
  Q_INVOKABLE void WriteQueryPar(const QString& filterName) override;

  // --- run
  Q_INVOKABLE void StartAnalyser() override;
  Q_INVOKABLE void CancelRun() override { run_.stop(); }
  bool IsRunning() const override { return run_.pending(); }
  // The disconnected result of the last run (closed once filled), or null.
  kv::ado::RecordsetPtr ResultRecordset() const { return resultRecordset_; }
  // The dealer condition PrepQuery handed to the server.
  QString DealerFilterText() const { return dealerFilterText_; }
  // The code under which the view stores its filters on the server.
  virtual int FilterOwnerID() const = 0;
  // Where PrepQuery stores the filters (the user context by default).
  void setServerFilters(std::shared_ptr<ServerFilters> sink) { filters_sink_ = std::move(sink); }
  ServerFilters& serverFilters() { return *filters_sink_; }
  AsyncRun& run() { return run_; }

  // Handles a completed run (the connection's completion ends here); public so that
  // a run can be completed from a prepared result.
  void QueryComplete(kv::ado::ErrorPtr error, kv::ado::RecordsetPtr result);

  // --- helpers shared by the views
  // A filter-control property by name; a slot without a control is skipped (set)
  // or reads Empty (get).
  void setSlot(int slot, const char* property, const kv::Value& value);
  kv::Value slotValue(int slot, const char* property) const;
  void setSlotCaption(int slot, const QString& caption);
  kv::widgets::ToolbarTool* tool(const QString& key) const;
  void setToolEnabled(const QString& key, bool on);
  void setToolVisible(const QString& key, bool on);
  void setToolState(const QString& key, int state);

  // The tools a result enables and an empty result disables.
  static const QStringList& resultTools();

 protected:
  // The stored procedure and its parameters.
  virtual QString procedureName() const = 0;
  virtual AsyncRun::Parameters procedureParameters() = 0;
  // Asked before a run; false ends the refresh (progress ended, no server call).
  virtual bool confirmRun() { return true; }
  // Builds MainRecordset from ResultRecordset; sets NumTable and NumDeal.
  virtual void FillViewRecordset() = 0;
  // The value list column whose text names the current group in ReSelectTabl.
  virtual QString groupColumnKey() const { return QStringLiteral("Caption"); }
  virtual const StoredQuery& storedQuery() const = 0;

  bool ExecuteViewProcedure();
  void ShowQueryResult();

  // Grid set-up from a column table; then the stored layout.
  void setupColumns(const std::vector<ColumnSpec>& table);
  // Sets the Format of the named columns (failing steps skipped).
  void setColumnFormats(const QStringList& keys, const QString& format);
  kv::widgets::GridColumn* column(const QString& key) const;
  // The column of a key; error 9 when the grid has none.
  kv::widgets::GridColumn& requireColumn(const QString& key) const;

  // The query-panel dealer steps shared by the views: the dealer condition, the
  // condition handed to the server and the dealer list procedure. Throws when the
  // dealer list could not be stored, so that no run shows every dealer's deals.
  void prepDealers(int owner);
  // The client condition text of a client list.
  static QString clientCondition(const kv::Value& client);
  // Deal-type bits of a deal-type list (Empty for no restriction).
  static kv::Value dealTypeBits(const kv::Value& deal);
  // The desk table handed to the server (Empty when no desk is chosen).
  kv::Value deskTable();
  // Reports a PrepQuery failure: the error goes to the log and to the user.
  void reportPrepareFailure(const kv::AutomationError& e);

  QPointer<EventClass> util_;
  kv::ado::RecordsetPtr resultRecordset_;
  QString dealerFilterText_;
  AsyncRun run_;

 private:
  std::shared_ptr<ServerFilters> filters_sink_;
};

// --- value helpers
// Empty, Null and "All" all mean "no date".
bool isNoDate(const kv::Value& v);
kv::Value todayValue();
kv::Value todayPlusDays(const kv::Value& offset);
// Replaces every ' by '' (the literal escape of condition texts).
QString quoteLiteral(const QString& text);

}  // namespace kv::analysis::views
