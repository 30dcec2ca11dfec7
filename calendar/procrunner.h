#pragma once
// The library's one road to the database: ExecProc runs a stored procedure by name
// on the runner's connection (opened for the dictionary object's connection string
// and kept while that string stays the same), binds the
// named inputs to the procedure's parameters, logs the call through the service
// object, returns the procedure's return value and hands every result set back as a
// disconnected recordset. The error of a failed run is kept (one per thread) until the
// next error shown by the library writes it to the log (LogProcError).

#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include "ado/recordset.h"
#include "automation/error.h"
#include "automation/value.h"
#include "kv_tamrio_export.h"

namespace kv::tamrio {

// One named value: a plain value, or a recordset (result sets).
struct SourceValuesCell {
  QString Name;
  kv::Value Value;
  kv::ado::RecordsetPtr Recordset;
};

// A keyed list of named values in the order of addition; keys compare without regard
// to case, and an entry can also be reached by its 1-based position. Failures are
// answered with False or null, never raised.
class KV_TAMRIO_EXPORT SourceValues {
 public:
  bool Add(const QString& Key, const kv::Value& Value = {});
  bool Add(const QString& Key, kv::ado::RecordsetPtr Recordset);
  // With a key (name or position) removes that entry; without one, all entries.
  bool Remove(const kv::Value& Key = {});
  SourceValuesCell* Values(const kv::Value& Index);
  const SourceValuesCell* Values(const kv::Value& Index) const;
  int Count() const { return static_cast<int>(cells_.size()); }
  // The recordset of an entry, or null.
  kv::ado::RecordsetPtr recordset(const kv::Value& Index) const;

 private:
  int indexOf(const kv::Value& key) const;  // -1 when absent
  std::vector<SourceValuesCell> cells_;
};

struct ProcError {
  int Number = 0;
  QString Text;
};

// Runs the procedure. Result: its return value, or -1 when the run failed before the
// return value was read. With a return value of 0 and result sets, Outputs (created
// when null, emptied otherwise) receives them under "1", "2", ...; otherwise Outputs
// is left as it was.
KV_TAMRIO_EXPORT int ExecProc(const QString& ProcName, const SourceValues* Inputs, std::unique_ptr<SourceValues>& Outputs);

// Writes the kept procedure error and the pending error (when it has a text) to the
// log, then forgets both.
void LogProcError(const kv::AutomationError* pending = nullptr);

// Keeps the error of a failed run (a zero number keeps nothing).
void KeepProcError(int Number, const QString& Text);

// Closes the runner's connection of this thread (the next run opens it again).
KV_TAMRIO_EXPORT void closeRunnerConnection();

// The kept errors of this thread (tests).
KV_TAMRIO_EXPORT int ProcErrorCount();
KV_TAMRIO_EXPORT std::optional<ProcError> keptProcError();

}  // namespace kv::tamrio
