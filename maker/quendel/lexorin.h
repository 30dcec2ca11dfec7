#pragma once
// Quendel.Lexorin: the maker's dictionary object. It reads the reference tables of
// the deal database over the connection of the current logon (published by the login
// object in the same process) and hands them out as late-bound recordsets:
// dic_GetDictionaryRec(name) (a fresh cursor over the loaded rows) and
// dic_GetDicRecByFilter(name, filter) (the same under a recordset filter, which is
// parsed by the filter grammar and never reaches SQL). Dictionaries are loaded once
// and kept until dic_EndWork.
//
// Dictionaries: "Staff" (StaffID, ShortName, FullName, UserName, RoleID, DeskID,
// IsTrader), "Ccy" (CcyID, Ccy, CcyName, CcyType, ParentID, Digits), "CcyPair",
// "Cpty", "Brokers", "Desks", "Roles". Names compare without regard to case.

#include <QHash>
#include <QObject>
#include <QString>

#include <memory>

#include "ado/recordset.h"
#include "automation/value.h"
#include "kv_quendel_export.h"

namespace kv::ado {
class Connection;
}

namespace kv::quendel {

class KV_QUENDEL_EXPORT Lexorin : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString dic_UserName READ userName)
  Q_PROPERTY(QString dic_Connectionstring READ connectionString)

 public:
  explicit Lexorin(QObject* parent = nullptr);
  ~Lexorin() override;

  QString userName() const;
  QString connectionString() const;

  // 1 when the database of the current logon is open, 0 otherwise.
  Q_INVOKABLE int dic_GetDictionaryState();
  // A recordset object over the dictionary, or Nothing for an unknown name or
  // without a logon.
  Q_INVOKABLE kv::Value dic_GetDictionaryRec(const QString& Name);
  Q_INVOKABLE kv::Value dic_GetDicRecByFilter(const QString& Name, const QString& Filter);
  // Drops the loaded dictionaries and closes the connection.
  Q_INVOKABLE bool dic_EndWork();

  // C++ form: the dictionary's rows (a clone with its own cursor), or null.
  kv::ado::RecordsetPtr dictionary(const QString& name);
  static QStringList dictionaryNames();

 private:
  bool ensureOpen();
  std::unique_ptr<kv::ado::Connection> connection_;
  QString openedWith_;
  QHash<QString, kv::ado::RecordsetPtr> loaded_;  // lower-case names
};

}  // namespace kv::quendel
