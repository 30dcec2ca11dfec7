/*
 * Runs the dealers' cash-flow report synchronously. StartAnalyser checks the run, calls
 * ExecuteViewProcedure on the user context's shared connection, and then always hands over to
 * ShowQueryResult. The procedure must return two open result sets: the report rows and the deals
 * behind them. Both are kept as clones in resultRecordset_ and resultDeals_. The fill is the
 * cash-flow fill with a corrected deal count, and the print copy takes the deals that the detail
 * filter shows.
 */
#include "analysis/views/dealersreport.h"

#include "ado/command.h"
#include "ado/connection.h"
#include "analysisservices/services.h"
#include "automation/error.h"

namespace kv::analysis::views {

using kv::analysisservices::MessageReporter;
using kv::analysisservices::UserContext;
using namespace kv::ado;

DealersReport::DealersReport(QObject* parent) : CashFlow(parent) {
  setApp_Name(QStringLiteral("Dealers Report"));
  query_table_ = std::make_unique<StoredQuery>(cashFlowQueryValues(this, false));
}

bool DealersReport::has(Family family) const {
  // Neither switch exists here, whatever the base class reports for them.
  if (family == Family::WithNetting || family == Family::WithRollower) return false;
  return family == Family::DetRecForPrint || CashFlow::has(family);
}

void DealersReport::SetUtil(EventClass* util) { setUpView(util, false); }

void DealersReport::PrepQuery() { prepareFilters(kOwner, false); }

void DealersReport::StartAnalyser() {
  if (!prepareRun()) return;
  // A failed or empty run leaves no result, so ShowQueryResult takes its no-rows path.
  if (!ExecuteViewProcedure()) resultRecordset_ = nullptr;
  // Rows or not, ShowQueryResult ends the run with one UnActivProgress.
  kv::Steps()([&] { ShowQueryResult(); });
  // With no tables shown, the detail caption is set to an empty text.
  if (NumTable() == 0 && util_) util_->RaiseDetCaption(QString());
}

bool DealersReport::ExecuteViewProcedure() {
  try {
    Command cmd;
    cmd.setCommandType(adCmdStoredProc);
    cmd.setCommandText(procedureName());
    cmd.setActiveConnection(UserContext::instance().Connection());
    // The parameter list is fetched from the server first, so that each value can then be set by
    // its name.
    cmd.parameters().refresh();
    for (const auto& [name, value] : userAndReportDay()) cmd.parameters()[name].setValue(value);
    // The procedure reads the filter state this report stored under its own code.
    cmd.parameters()[QStringLiteral("@ownID")].setValue(kv::Value(std::int32_t(kOwner)));
    RecordsetPtr rs = cmd.execute();
    // Both results are cleared before any check, so every early return leaves no result from an
    // earlier run.
    resultRecordset_ = nullptr;
    resultDeals_ = nullptr;
    if (!rs || rs->state() != adStateOpen) return false;
    RecordsetPtr deals = rs->nextRecordset();
    // The deals set must be present even when the rows set is empty; its absence is raised and
    // ends in the error message below.
    if (!deals || deals->state() != adStateOpen)
      throw kv::AutomationError(adoerr::ItemNotFound,
                                QStringLiteral("The procedure %1 returned no deals behind its rows.").arg(procedureName()));
    // When eof and bof are both true, the rows set has no record.
    if (rs->eof() && rs->bof()) return false;
    resultRecordset_ = rs->clone();
    resultDeals_ = deals->clone();
    return true;
  } catch (const kv::AutomationError& e) {
    kv::Steps()([&] {
      MessageReporter::instance().ShowError(
          QStringLiteral("Error Return Information. Error number: %1\r%2").arg(e.number()).arg(e.description()));
    });
    return false;
  }
}

void DealersReport::FillViewRecordset() {
  CashFlow::FillViewRecordset();
  // The base fill's deal count is reduced by the table count; for example, a NumDeal of 12 after
  // three tables becomes 9.
  setNumDeal(NumDeal() - NumTable());
}

RecordsetPtr DealersReport::GetDetRecForPrint() { return CopyDetailForPrint(); }

RecordsetPtr DealersReport::CopyDetailForPrint() {
  RecordsetPtr copy = Recordset::create();
  const RecordsetPtr source = detRecordset_;
  kv::Steps steps;
  // Each field is copied in its own step, so a field that cannot be appended does not stop the
  // others.
  if (source)
    for (int i = 0; i < source->fieldCount(); ++i)
      steps([&] { copy->appendField(source->fieldName(i), source->fieldType(i), 0, adFldIsNullable); });
  steps([&] { copy->appendField(QStringLiteral("Summary"), adBoolean, 0, adFldUnspecified); });
  steps([&] { copy->open(); });
  // Without a detail set, the copy has only the Summary field and no rows.
  if (!source) return copy;
  const int n = source->fieldCount();
  std::vector<kv::Value> row(static_cast<std::size_t>(n) + 1);
  // The rows the detail filter shows, in their order; the source's cursor is left
  // where it was.
  for (Bookmark b : source->visibleRows()) {
    steps([&] {
      for (int i = 0; i < n; ++i) row[static_cast<std::size_t>(i)] = source->valueAt(b, i);
      row[static_cast<std::size_t>(n)] = kv::Value(false);
      copy->appendRow(row);
    });
  }
  // The copy is left on its first row when it has any.
  if (copy->recordCount() > 0) steps([&] { copy->moveFirst(); });
  return copy;
}

}  // namespace kv::analysis::views
