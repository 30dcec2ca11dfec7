#pragma once
// The tables of one rates window: the rate table (one row per currency and value
// date, "RateBase.adtg") and the inverted-currency list ("RateInvert.adtg"), with the
// procedures that open, create, change and save them.
//
// Files live in the rate folder: KV_RATE_FOLDER when set, else the program's folder
// when it is writable, else <user data>/Korvane; they are the user's alone (files
// 0600, a folder of the suite's 0700). They are recordset files written atomically
// (temporary file and rename): after a crash the old or the new file is there, never
// none or half of one. Windows that share the files (in one process or several) take
// turns through a lock file beside each, and a save keeps the rows that another
// window wrote and this one never held: the last writer does not drop the others'
// rows. A file that cannot be read is set aside as "<file>.corrupt" before a new one
// is written.

#include <QDate>
#include <QHash>
#include <QSet>
#include <QString>

#include <array>
#include <optional>

#include "ado/recordset.h"
#include "kv_ostrel_export.h"

namespace kv::ostrel {

// Field names of the rate table, in their order.
namespace rf {
inline constexpr const char* Ccy = "Ccy";
inline constexpr const char* ValueDate = "ValueDate";
inline constexpr const char* Bid = "Bid";
inline constexpr const char* Ask = "Ask";
inline constexpr const char* State = "State";
inline constexpr const char* ReturnValue = "ReturnValue";
inline constexpr const char* ErrorStr = "ErrorStr";
inline constexpr const char* IsError = "isError";
inline constexpr const char* LinkStr = "LinkStr";
inline constexpr const char* Link = "Link";
inline constexpr const char* LastTime = "LastTime";
inline constexpr const char* Rang = "Rang";
}  // namespace rf

// Row states.
inline constexpr int kStateAuto = 2;
inline constexpr int kStateManual = 1;

class KV_OSTREL_EXPORT RateBook {
 public:
  explicit RateBook(QString folder = defaultFolder());
  ~RateBook();

  static QString defaultFolder();
  // The folder and the file name joined with one separator (a folder that ends in one
  // gets none added).
  static QString filePath(const QString& folder, const QString& name);
  QString folder() const { return folder_; }
  QString rateFilePath() const;
  QString invertedFilePath() const;

  // --- Rate table ---
  kv::ado::RecordsetPtr rateTable() const { return rates_; }
  // Open: the table exists and is open. Empty: no rows.
  bool ratesOpen() const;
  bool ratesEmpty() const;
  // Reads the file; a missing, damaged or old-structure file is logged and gives an
  // empty table. The sort is "ValueDate, Ccy".
  void OpenRateTable();
  // A new, empty table in memory (nothing is written).
  void CreateRateTable();
  // Writes the table, or removes the file when the table is empty or closed.
  void SaveRateTable();
  void closeRateTable();

  // First row in table order whose LinkStr is the item (without case).
  std::optional<kv::ado::Bookmark> findByLink(const QString& item);
  // The row of a currency (upper case) and value date: the first in the table's order
  // when several match. Answered from an index by currency and calendar day that is
  // rebuilt on the next call after rows are added, deleted or reordered, or a currency
  // or value date is changed (through the table or any clone of it).
  std::optional<kv::ado::Bookmark> findPair(const QString& ccy, const QDate& valueDate);
  // Whether the pair index is current (nothing changed since it was built).
  bool pairIndexCurrent();
  // The row of a pair that findPair did not find was just added and nothing else
  // changed since pairIndexCurrent() was true: the index takes the row without a
  // rebuild, so that adding many pairs costs no rebuild per row.
  void pairAdded(const QString& ccy, const QDate& valueDate, kv::ado::Bookmark row);
  // Rows or link strings were changed: the link index is rebuilt on next use.
  void linksChanged() {
    linkIndexValid_ = false;
    bySpelling_.clear();
  }
  // The index of a field of the open rate table by its rf name, looked up once per
  // table (a file may hold the fields in another order); -1 when it has none.
  int rateField(const char* name);

  // --- Inverted-currency list ---
  kv::ado::RecordsetPtr invertedList() const { return inverted_; }
  bool invertedOpen() const;
  void OpenInvertedList();
  void CreateInvertedList();
  void AddDefaultInverted();
  void AddInverted(const QString& ccy, int def);
  // Deletes the row at a 1-based position of the list's order unless it is fixed.
  void DeleteInverted(int index);
  // True when the currency is absent (user entries only unless includeDefaults). A list
  // that is missing or cannot be searched inverts nothing: the answer is then True.
  bool IsNotInverted(const QString& ccy, bool includeDefaults);
  void SaveInvertedList();
  void closeInvertedList();

  static constexpr const char* kRateFile = "RateBase.adtg";
  static constexpr const char* kInvertedFile = "RateInvert.adtg";
  static constexpr const char* kRateSort = "ValueDate, Ccy";

 private:
  kv::ado::RecordsetPtr newRateTable() const;
  void rebuildLinkIndex();
  // A new rate table (or none) is in place.
  void tableReplaced();
  void rebuildPairIndex(int ccyCol, int dateCol);

  // Key of the pair index: trimmed upper-case currency and Julian day.
  struct PairKey {
    QString ccy;
    qint64 day = 0;
    bool operator==(const PairKey&) const = default;
    friend size_t qHash(const PairKey& k, size_t seed = 0) { return qHashMulti(seed, k.ccy, k.day); }
  };

  QString folder_;
  kv::ado::RecordsetPtr rates_;
  kv::ado::RecordsetPtr inverted_;
  // Keys of the rows each table held since its file was read: a row of the file with
  // another key belongs to another window.
  QSet<QString> knownRates_, knownInverted_;
  QHash<QString, kv::ado::Bookmark> linkIndex_;  // lower-case item -> first row
  // Items as the feed spells them, found in linkIndex_ (no case folding per value).
  QHash<QString, kv::ado::Bookmark> bySpelling_;
  bool linkIndexValid_ = false;
  std::array<int, 12> rateFields_{};  // by the order of kRateFieldNames
  bool rateFieldsValid_ = false;
  QHash<PairKey, kv::ado::Bookmark> pairIndex_;  // -> first row in table order
  // What the pair index was built from; any difference rebuilds it.
  const kv::ado::Recordset* pairTable_ = nullptr;
  std::uint64_t pairRowsStamp_ = 0;
  std::uint64_t pairCcyStamp_ = 0;
  std::uint64_t pairDateStamp_ = 0;
};

}  // namespace kv::ostrel
