#include "calendar/procrunner.h"

#include "ado/command.h"
#include "ado/connection.h"
#include "calendar/services.h"

namespace kv::tamrio {

// ---------------------------------------------------------------- SourceValues

int SourceValues::indexOf(const kv::Value& key) const {
  if (key.isString()) {
    const QString k = key.toString();
    for (std::size_t i = 0; i < cells_.size(); ++i)
      if (cells_[i].Name.compare(k, Qt::CaseInsensitive) == 0) return static_cast<int>(i);
    return -1;
  }
  const int pos = key.toInt32Or(0);
  return pos >= 1 && pos <= Count() ? pos - 1 : -1;
}

bool SourceValues::Add(const QString& Key, const kv::Value& Value) {
  if (indexOf(kv::Value(Key)) >= 0) return false;
  cells_.push_back({Key, Value, {}});
  return true;
}

bool SourceValues::Add(const QString& Key, kv::ado::RecordsetPtr Recordset) {
  if (indexOf(kv::Value(Key)) >= 0) return false;
  cells_.push_back({Key, {}, std::move(Recordset)});
  return true;
}

bool SourceValues::Remove(const kv::Value& Key) {
  if (Key.isEmpty()) {
    cells_.clear();
    return true;
  }
  const int i = indexOf(Key);
  if (i < 0) return false;
  cells_.erase(cells_.begin() + i);
  return true;
}

SourceValuesCell* SourceValues::Values(const kv::Value& Index) {
  const int i = indexOf(Index);
  return i < 0 ? nullptr : &cells_[static_cast<std::size_t>(i)];
}

const SourceValuesCell* SourceValues::Values(const kv::Value& Index) const {
  const int i = indexOf(Index);
  return i < 0 ? nullptr : &cells_[static_cast<std::size_t>(i)];
}

kv::ado::RecordsetPtr SourceValues::recordset(const kv::Value& Index) const {
  const SourceValuesCell* c = Values(Index);
  return c ? c->Recordset : nullptr;
}

// ---------------------------------------------------------------- procedure errors

namespace {

struct ErrorState {
  ProcError errors[15];  // only the first is ever written
  int count = 0;
};

thread_local ErrorState g_errors;

// The runner's connection: opened for the dictionary's connection string on first use
// and kept for the runs that follow (a new string opens a new one). Opening a database
// per run costs more than most calendar procedures themselves.
struct RunnerConnection {
  QString connectionString;
  std::unique_ptr<kv::ado::Connection> connection;
};
thread_local RunnerConnection g_connection;

kv::ado::Connection& runnerConnection(const QString& connectionString) {
  RunnerConnection& r = g_connection;
  if (r.connection && r.connectionString == connectionString && r.connection->state() == kv::ado::adStateOpen)
    return *r.connection;
  r.connection.reset();
  auto c = std::make_unique<kv::ado::Connection>();
  c->setCursorLocation(kv::ado::adUseClient);
  c->open(connectionString);
  // The embedded database keeps its journal in WAL mode: a commit need not wait for
  // the disk to stay consistent, so calendar writes do not each wait for it.
  if (kv::ado::ConnectionString::parse(connectionString).value(QStringLiteral("Provider")).compare(QLatin1String("SQLite"), Qt::CaseInsensitive) == 0)
    kv::Steps()([&] { c->execute(QStringLiteral("PRAGMA synchronous = NORMAL")); });
  r.connectionString = connectionString;
  r.connection = std::move(c);
  return *r.connection;
}

void log(const QString& text) {
  kv::Steps()([&] { Service::StoreMessageToLog(text); });
}

}  // namespace

void KeepProcError(int Number, const QString& Text) {
  if (Number == 0) return;
  g_errors.errors[0] = {Number, Text};
  g_errors.count = 1;
}

void LogProcError(const kv::AutomationError* pending) {
  for (int i = 0; i < g_errors.count; ++i) {
    const ProcError e = g_errors.errors[i];
    kv::Steps()([&] { Service::StoreErrorToLog(e.Number, e.Text); });
  }
  g_errors.count = 0;
  if (pending && !pending->description().trimmed().isEmpty())
    kv::Steps()([&] { Service::StoreErrorToLog(pending->number(), pending->description()); });
}

int ProcErrorCount() { return g_errors.count; }

void closeRunnerConnection() { g_connection = RunnerConnection(); }

std::optional<ProcError> keptProcError() {
  if (g_errors.count == 0) return std::nullopt;
  return g_errors.errors[0];
}

// ---------------------------------------------------------------- ExecProc

int ExecProc(const QString& ProcName, const SourceValues* Inputs, std::unique_ptr<SourceValues>& Outputs) {
  int result = -1;
  g_errors.count = 0;
  try {
    // The parameter list comes from the procedure itself.
    kv::ado::Command cmd;
    cmd.setCommandType(kv::ado::adCmdStoredProc);
    cmd.setCommandText(ProcName);
    cmd.setActiveConnection(&runnerConnection(dictionaryConnectionString()));
    cmd.parameters().refresh();
    log(QStringLiteral("Execute Procedure [%1]").arg(ProcName));
    if (Inputs) {
      for (int i = 1; i <= Inputs->Count(); ++i) {
        const SourceValuesCell* cell = Inputs->Values(kv::Value(std::int32_t(i)));
        if (!cell) continue;
        // An input that names no parameter is logged and otherwise ignored.
        kv::Steps steps;
        steps([&] {
          log(QStringLiteral("@%1 = %2").arg(cell->Name, cell->Value.isNull() ? QStringLiteral("Null") : cell->Value.toStringOr()));
        });
        steps([&] { cmd.parameters()[QLatin1Char('@') + cell->Name].setValue(cell->Value); });
      }
    }
    kv::ado::RecordsetPtr rs = cmd.execute(nullptr, -1);
    result = cmd.parameters()[0].value().toInt32();
    log(QStringLiteral(".Parameters(0).Value = %1").arg(result));
    if (result != 0) return result;
    if (!rs || rs->state() != kv::ado::adStateOpen) return 0;
    if (!Outputs) Outputs = std::make_unique<SourceValues>();
    else Outputs->Remove();
    for (kv::ado::RecordsetPtr set = rs; set;) {
      // Each set is kept as a clone of its own; a set that cannot be read ends the
      // collection, so that none is collected twice.
      kv::ado::RecordsetPtr next;
      const bool ok = kv::Steps()([&] {
        Outputs->Add(QString::number(Outputs->Count() + 1), set->clone());
        next = set->nextRecordset();
      });
      if (!ok) break;
      set = next;
    }
    return 0;
  } catch (const kv::AutomationError& e) {
    KeepProcError(e.number(), e.description());
  } catch (const std::exception& e) {
    KeepProcError(kv::err::InvalidProcedureCall, QString::fromUtf8(e.what()));
  }
  return result;
}

}  // namespace kv::tamrio
