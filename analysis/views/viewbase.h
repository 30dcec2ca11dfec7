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
//
// The fill runs on a worker thread so that the window stays responsive: the grid
// holds its reads of the view's rows meanwhile (it shows what it has read), the
// worker sees copies of the window thread's user context and module state, and the
// steps after the fill run on the window's thread in the same order as before. The
// run counts as running (IsRunning) until they are done; CancelRun waits for a fill
// that is under way and drops what would have followed it.

#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ado/recordset.h"
#include "analysis/control/analysisview.h"
#include "analysis/views/asyncrun.h"
#include "analysis/views/serverfilters.h"
#include "analysis/views/storedquery.h"
#include "automation/error.h"
#include "kv_analysis_views_export.h"

namespace kv::widgets {
class ToolbarTool;
class GridColumn;
}  // namespace kv::widgets

namespace kv::analysis::views {

// An unbound cell the grid asks for: the row's bookmark in MainRecordset, the
// column key and whether the row is a summary row.
struct UnboundCell {
  kv::ado::Bookmark bookmark;
  QString key;
  bool summary;
  bool is(const char* columnKey) const { return key.compare(QLatin1String(columnKey), Qt::CaseInsensitive) == 0; }
};

// One grid column of a view's column table.
struct ColumnSpec {
  const char* key;
  const char* caption;
  const char* dataField;
  bool visible;
  int align;  // 0 left, 1 centre, 2 right
};

// One field of a view's MainRecordset.
struct FieldSpec {
  const char* name;
  kv::ado::DataType type;
  int size;
  int attributes;
};

// A directory list handed to a filter control; a typed control gets TypeData 2
// before the list.
struct DirectorySlot {
  int slot;
  bool typed;
  const kv::Value* list;
  int typeData = 2;  // the kind of list a typed control is given
};

// How a view's rows lead to the deals behind them in DetRecordset, for views whose
// rows feed the detail window.
struct DetailLink {
  enum Source {
    ResultCopy,       // the rows of the result, copied once the fill has used them
    SecondResultSet,  // the procedure's second result set
    FirstResultSet,   // the procedure's first result set; the view's rows come from
                      // its second, and a run without deals has no rows
    ThirdResultSet,   // the procedure's third result set
  };
  DetailView layout;         // CurrentDet: the detail window's column set
  Source source;
  const char* noDealFilter;  // the DetRecordset filter of a group row: no deal
  bool dateInCaption = true;  // the detail caption ends in " (<Date of the row>)"
  // With a column key, the parenthesised part is the text of that column's value
  // list for the row instead of its Date cell.
  const char* captionColumn = nullptr;
  const char* dateColumn = "Date";  // the grid column of a row's day ("Summary" on a summary)
};

class KV_ANALYSIS_VIEWS_EXPORT ViewBase : public AnalysisView {
  Q_OBJECT
 public:
  explicit ViewBase(QObject* parent = nullptr);
  ~ViewBase() override;

  // --- binding
  void ClearUtil() override;
  EventClass* Util() const { return util_; }

  // --- stored queries
  void ReadQueryPar(const QString& filterName) override;
  void WriteQueryPar(const QString& filterName) override;

  // --- detail link (views with a detailLink())
  bool has(Family family) const override;
  kv::ado::RecordsetPtr DetRecordset() const override { return detRecordset_; }
  DetailView CurrentDet() const override;
  // Points DetRecordset at the deals of the grid's current row and reports the
  // detail caption; only while the detail tool is checked.
  void RowChange() override;
  // Checks the detail tool, which opens the detail window.
  void Table_DblClick() override;
  // A summary row shows "Summary" in its Date cell.
  void UnboundChangeData(RowValues& values) override;
  // The views' rewrites write cells from MainRecordset and read none of the row's (a
  // view whose rewrite reads them returns true),
  bool rewriteReadsCells() const override { return false; }
  // and change summary rows only; a view whose rewrite changes other rows names no
  // field here.
  QString rewrittenRowsField() const override { return QStringLiteral("Summary"); }

  // --- run
  void StartAnalyser() override;
  Q_INVOKABLE void CancelRun() override;
  bool IsRunning() const override { return run_.pending() || fill_ != nullptr; }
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

  // Handles a completed run; public so that a run can be completed from a prepared
  // result, which is then filled and shown before it returns. The completion of the
  // view's own run fills on a worker thread instead (see above).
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
  // The parameters of most view procedures: "@UserName" and "@DateReport" (today).
  static AsyncRun::Parameters userAndReportDay();
  // Asked before a run; false ends the refresh (progress ended, no server call).
  virtual bool confirmRun() { return true; }
  // Called when the filters are on the server, before the procedure starts: views
  // whose rows are built apart from MainRecordset empty them here.
  virtual void clearResult() {}
  // Builds MainRecordset from ResultRecordset; sets NumTable and NumDeal. Runs on a
  // worker thread unless fillsOnWorker() says otherwise: it may read ResultRecordset,
  // build MainRecordset and the view's other records, use the helpers of the fill
  // (fillStopped, finishFill ...), the user context and the module state (the
  // worker's are copies of the window thread's; errors it logs reach the window
  // thread's log); it must not touch widgets or create objects owned by the view.
  virtual void FillViewRecordset() = 0;
  // Called on the window's thread just before FillViewRecordset, wherever that runs: a
  // view whose fill reads what the window's thread owns (a value list of its grid, a
  // tool's state) takes copies of it here for the fill, which reads only those. The
  // window's thread goes on painting the grid and serving the window meanwhile.
  virtual void prepareFill() {}
  // Whether FillViewRecordset runs on a worker thread (true); a view whose fill
  // needs the window's thread returns false and fills there.
  virtual bool fillsOnWorker() const { return true; }
  // True while the fill under way on the worker is being cancelled (its run was
  // cancelled or replaced): a fill that waits for something outside stops waiting.
  bool fillCancelled() const { return fillCancelled_.load(); }
  // The value list column whose text names the current group in ReSelectTabl.
  virtual QString groupColumnKey() const { return QStringLiteral("Caption"); }
  virtual const StoredQuery& storedQuery() const = 0;
  // The link to the deals behind the rows; none by default.
  virtual const DetailLink* detailLink() const { return nullptr; }
  // Reads what a successful run returns beside its rows (output parameters).
  virtual void takeRunOutputs(kv::ado::Command* command) { Q_UNUSED(command) }
  // Handed the procedure's result when a run completes (null when it failed or gave
  // no rows), for views that keep further result sets of it.
  virtual void keepResultSets(const kv::ado::RecordsetPtr& result) { Q_UNUSED(result) }
  // Shows the run's totals on the toolbar; called by ShowQueryResult after the
  // result tools are switched, with rows and without (NumTable 0).
  virtual void showResultTotals() {}
  // Where a run failed: its procedure could not start, or its rows could not be
  // built.
  enum class RunFailure { Start, Fill };
  // The message of a failed run: "Error Return Information. Error number: ", the
  // number, a carriage return and the description by default.
  virtual QString runFailureText(RunFailure where, const kv::AutomationError& e) const;
  // The report views' message of rows that could not be built: "Error Start
  // Analyser. Error number: ", the number, a carriage return and the description.
  static QString startAnalyserFailureText(const kv::AutomationError& e);
  // A line of the run's progress for the log (connection, start, completion); views
  // that keep such a log write it, the others ignore it.
  virtual void runLog(const QString& line) { Q_UNUSED(line) }
  // A total on a text tool of the toolbar: its text in the amount format of the user
  // context, red below zero and the window-text colour otherwise, and a width that
  // fits the amount (the text `measured` gives, with one digit to spare, in the deal
  // ticket's font). `measured` is the amount in the host's value format when empty.
  void showTotal(const QString& toolKey, kv::Currency total, const QString& measured = {});
  // Shows the toolbar band "Profit_Loss" with "ID_Profit" reading "0".
  void showProfitBand();

  // Starts the view's procedure; false when no run started (the empty result is
  // shown then). By default the procedure runs on the view's own connection.
  virtual bool ExecuteViewProcedure();
  // Fills MainRecordset from the result (when there is one) and shows it; a fill
  // that throws ends the run as a failed one (showFillFailure).
  void ShowQueryResult();
  // The deals behind the rows of a completed run, by the detail link: a copy of the
  // result or its second result set; null without a link or without rows.
  kv::ado::RecordsetPtr dealsOf(const kv::ado::RecordsetPtr& result) const;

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
  // The dealer condition of the Dealer list ("DealerID = 'x'" or "DealerID IN
  // ('x', 'y')", quotes doubled; empty for "All"), kept as DealerFilterText.
  QString dealerCondition();
  // The dealer condition alone, kept and handed to the server as kind 1.
  void prepDealerCondition(int owner);
  // The client condition text of a client list.
  static QString clientCondition(const kv::Value& client);
  // Deal-type bits of a deal-type list (Empty for no restriction).
  static kv::Value dealTypeBits(const kv::Value& deal);
  // The desk table handed to the server (Empty when no desk is chosen).
  kv::Value deskTable();
  // PrepQuery, then the counts back to 0. A failure is reported and ends the
  // progress, and no run may start: false then.
  bool prepareRun();
  // Reports a PrepQuery failure: the error goes to the log and to the user.
  void reportPrepareFailure(const kv::AutomationError& e);
  // The bank list handed to the server: Empty when it holds "All" alone.
  static kv::Value bankFilter(const kv::Value& bank);
  // One end of a date range as the server takes it: Null for an open end ("All" or
  // no value in either form), today plus the offset when Relative (evaluated now,
  // so a window left open past midnight sends the new day), else the date's day.
  kv::Value serverDate(const kv::Value& date, const kv::Value& offset) const;
  // Both ends of a range (kind 1 deal dates, 2 value dates) to the server.
  void prepDateRange(int owner, int kind, const kv::Value& startDate, const kv::Value& startOffset,
                     const kv::Value& endDate, const kv::Value& endOffset);
  // The ticked ids of a list control, kept in a filter member.
  kv::Value checkedIds(int slot, kv::Value& member);
  // The filters every position view hands over alike: attributes, counterparties,
  // categories, desks and the client condition.
  void prepCommonFilters(int owner);

  // --- query panel
  // Loads the directories and hands each list to its control, step by step.
  void fillDirectories(std::initializer_list<DirectorySlot> table);
  // The lists of the position views: dealers, currencies, pairs (when asked), desks
  // and attributes.
  void fillPositionDirectories(bool pairs);
  // The filter values into the query panel, each value on its own: the date boxes
  // of the first range and, when asked, of the second (slots 15 and 16), Relative,
  // the deal types when asked, counterparty, dealers, the chosen pairs or
  // currencies (`Pair`) on `pairSlot`, categories, desks, attributes, client, the
  // netting text, and the undo tool for a stored (not the applied) query.
  void loadQueryPanel(const QString& nameFilter, int pairSlot, bool dealTypes, bool valueDates);
  // The deal-type control: its kinds (dealTypeItems) and the checked ones.
  void pushDealTypeSlot(kv::Steps& push);
  // The kinds the deal-type control offers: Spot, Outright, Swap.
  virtual QStringList dealTypeItems() const;
  // Enables the ID_undo tool for a stored (not the applied) query; when the tool
  // refuses, netting falls back to "All".
  void enableUndo(const QString& nameFilter);
  // Netting back to "All", in the control and in the filter values.
  void resetNetting();
  // The query panel of the day views: with trade dates, slots 0/1 "Start Trade"/
  // "End Trade" and 15/16 "Start Value"/"End Value", else value dates alone on
  // 0/1; Relative, the deal types when asked, `listSlot` (pairs or currencies),
  // counterparty, dealers, categories, desks, client, attributes when there are any;
  // the other slots hidden. With allowAll given, the start boxes offer "All" by it.
  void showDayViewSlots(int listSlot, bool tradeDates, bool dealTypes, std::optional<bool> allowAll);
  // Marks filter controls as used (or not); showEnabledSlots then shows exactly
  // the used ones.
  void enableSlots(std::initializer_list<int> slotList, bool on);
  void showEnabledSlots();

  // --- grid
  // The conditions that style summary rows: "Summ" (bold blue), and when a column
  // is named, "NegSumm" (a negative summary, bold red) before it and "Negative"
  // (red, that column below 0) after it; each a step of its own.
  void addSummaryConditions(const char* negativeColumn);
  // The tools of a view whose rows feed the detail window: the detail tool shown,
  // recalculation hidden, the archive tool as the archive is available.
  void setDetailViewTools();
  // The binding of a view with per-day and summary rows that feed the detail window,
  // once its columns are set up: rows, formats, the detail tools, the directories and
  // query panel with the applied query, and the summary conditions (see
  // addSummaryConditions for `negativeColumn`).
  void bindDayView(const char* negativeColumn);
  // A format condition on a column, as a step of its own.
  void addFormatCondition(kv::Steps& steps, const char* columnKey, int op, const kv::Value& value, const char* key,
                          bool bold, std::uint32_t colour);
  // The display mode's row filter (when filter is set) and the print-selection tool.
  void applyDisplayFilter(View mode, bool filter);
  void showColumns(kv::Steps& steps, std::initializer_list<const char*> keys, bool on);
  // Groups the grid by Caption unless it is grouped already.
  void groupByCaption(kv::Steps& steps);
  // The rebind of a view whose rows hold summary rows: the display filter (rows not
  // yet opened get none), the Caption column's value list (`fillCaptions`), the
  // number formats and the item count; in summary display the Caption column shown,
  // `detailColumns` hidden, `boldConditions` not bold and no groups, in detail or full
  // display the reverse and the rows grouped by Caption; `more` adds steps of the
  // view's own; then the grid re-reads its rows. A view without rows gets a new,
  // unopened MainRecordset (no rows shown).
  void rebindSummaryRows(void (*fillCaptions)(kv::widgets::GridColumn*), std::initializer_list<const char*> detailColumns,
                         std::initializer_list<const char*> boldConditions,
                         const std::function<void(kv::Steps&)>& more = {});
  // The same for the views grouped by currency, with the summary conditions
  // "NegSumm" and "Summ".
  void rebindByCurrency(std::initializer_list<const char*> dayColumns,
                        const std::function<void(kv::Steps&)>& more = {});

  // --- rows
  // An open, empty recordset with the fields of a table.
  static kv::ado::RecordsetPtr openRecordset(std::initializer_list<FieldSpec> fields);
  // An error that stopped a fill whose rows so far stay: logged, and shown once
  // (the first of the run) when those rows are shown.
  void fillStopped(const kv::AutomationError& e);
  // Closes the result and moves MainRecordset to its first row, each step on its own.
  void finishFill();
  // Whether MainRecordset's current row is a summary row (false when unreadable).
  bool currentRowIsSummary();
  // The text the grid shows for the Caption value of its current row (the group
  // value on a group row), through the column's value list; empty when unreadable.
  QString currentCaptionText() const;
  // Puts a value in the cell of a column; error 9 when the grid has no such column.
  void setCell(RowValues& values, const char* columnKey, const kv::Value& value) const;
  // A MainRecordset field of a row by its bookmark; error 9 for an unknown field.
  kv::Value fieldAt(kv::ado::Bookmark bm, const char* name) const;
  // FitchData of the views: the ticket column of a summary row reads "Summary",
  // other ticket cells their field, every other cell what read gives. Any error,
  // and a view without grid or rows, reads Empty.
  kv::Value fetchCell(int colIndex, const kv::Value& rowBookmark,
                      const std::function<kv::Value(const UnboundCell&)>& read);

  QPointer<EventClass> util_;
  kv::ado::RecordsetPtr resultRecordset_;
  kv::ado::RecordsetPtr detRecordset_;
  // The deals of the completed run, which become DetRecordset when it has rows;
  // FillViewRecordset can read them.
  kv::ado::RecordsetPtr resultDeals_;
  QString dealerFilterText_;
  AsyncRun run_;

 private:
  struct FillJob;
  // QueryComplete, with the fill on a worker thread when `worker` is set.
  void completeRun(kv::ado::ErrorPtr error, kv::ado::RecordsetPtr result, bool worker);
  // Starts FillViewRecordset on a worker thread; the run goes on in fillDone.
  void startFill();
  void fillDone(quint64 generation);
  // Waits for a fill under way and drops what would have followed it.
  void waitForFill();
  // What follows a fill: the run ends as a failed one when the fill threw
  // (showFillFailure), else its rows are shown (showFilled) and the error that
  // stopped it, if any, after them.
  void showFillOutcome(const std::optional<kv::AutomationError>& thrown, kv::ado::RecordsetPtr deals);
  // ShowQueryResult after the fill.
  void showFilled(kv::ado::RecordsetPtr deals);
  // A fill that threw: logged, shown to the user, and the run ends with no rows.
  void showFillFailure(const kv::AutomationError& e);
  void logFillError(const kv::AutomationError& e);
  void finishRun();

  std::shared_ptr<ServerFilters> filters_sink_;
  std::unique_ptr<FillJob> fill_;
  // The error fillStopped kept: set by the fill (on the worker), read on the window's
  // thread once the fill is done.
  std::optional<kv::AutomationError> fillStop_;
  quint64 fillGeneration_ = 0;
  std::atomic<bool> fillCancelled_{false};
};

// --- folding a result by group and day

// The group key and the day (whole day serial) of a result row.
struct GroupDay {
  std::int32_t group = 0;
  double day = 0;
};

// Walks a result once, in its order, grouping consecutive rows with an equal group
// key and, within a group, consecutive rows of one day; it never sorts. `read`
// reads the current row (and whatever the caller keeps of it) and returns its key;
// then for each group startGroup(group), for each of its rows addRow(), after each
// day endDay(group, day), after the group endGroup(group). Errors pass through.
template <class Read, class StartGroup, class AddRow, class EndDay, class EndGroup>
void foldGroupDays(const kv::ado::RecordsetPtr& rs, Read read, StartGroup startGroup, AddRow addRow, EndDay endDay,
                   EndGroup endGroup) {
  if (!rs->bof() || !rs->eof()) rs->moveFirst();
  bool more = !rs->eof();
  GroupDay cur;
  if (more) cur = read();
  while (more) {
    const std::int32_t group = cur.group;
    startGroup(group);
    while (more && cur.group == group) {
      const double day = cur.day;
      while (more && cur.group == group && cur.day == day) {
        addRow();
        rs->moveNext();
        more = !rs->eof();
        if (more) cur = read();
      }
      endDay(group, day);
    }
    endGroup(group);
  }
}

// --- value helpers
// Empty, Null and "All" all mean "no date".
bool isNoDate(const kv::Value& v);
kv::Value todayValue();
kv::Value todayPlusDays(const kv::Value& offset);
// Replaces every ' by '' (the literal escape of condition texts).
QString quoteLiteral(const QString& text);
// A result field as the fills read it: a Null, an unreadable field or a field the
// result lacks (index -1) reads 0.
kv::Value fieldOrZero(const kv::ado::RecordsetPtr& rs, int index);

}  // namespace kv::analysis::views
