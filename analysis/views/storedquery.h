#pragma once
// Stored queries of a report view: the filter values of its query panel kept in the
// registry below "Software\Korvane, Ltd.\<App_Name>", the applied query under
// "Query" and named ones under "Stored Filters\<name>". A view describes its values
// with a table (registry value name, kind, members of FilterValues and their stored
// twins); reading and writing walk that table in order. For the query "Query" every
// value is also copied into its twin, which undo copies back.
//
// List members are stored as their items joined with "|"; categories as the values
// "0", "1", ... of the sub-key "Category" (none when no category is chosen).

#include <QString>

#include <functional>
#include <initializer_list>
#include <vector>

#include "analysis/control/analysisview.h"
#include "automation/value.h"
#include "kv_analysis_views_export.h"

namespace kv::analysisservices {
class RegistryStore;
}

namespace kv::analysis::views {

// The name of the applied query.
inline const QString kAppliedQuery = QStringLiteral("Query");

struct QueryValue {
  enum Kind {
    Relative,    // Boolean member `relative`, default True
    Dates,       // a date (member) and its day offset from today (offset), by Relative
    List,        // "|"-separated list, default "All"
    Text,        // a text member, default "All"
    Categories,  // the sub-key "Category" holding KeyArray
    Flag,        // a Boolean kept outside FilterValues (get/set), default False
  };
  Kind kind = List;
  QString name;
  kv::Value FilterValues::*member = nullptr;
  kv::Value FilterValues::*twin = nullptr;
  kv::Value FilterValues::*offset = nullptr;      // Dates
  kv::Value FilterValues::*offsetTwin = nullptr;  // Dates
  bool defaultToday = false;                      // Dates: missing means today, else "All"
  bool dayNumber = false;                         // Dates: the date held and stored as its day number (Int32)
  QString FilterValues::*text = nullptr;          // Text
  QString FilterValues::*textTwin = nullptr;      // Text
  std::function<bool()> getFlag;                  // Flag
  std::function<void(bool)> setFlag;              // Flag

  static QueryValue relative();
  static QueryValue dates(const QString& name, kv::Value FilterValues::*date, kv::Value FilterValues::*offset,
                          kv::Value FilterValues::*dateTwin, kv::Value FilterValues::*offsetTwin, bool defaultToday);
  // The same for a range start kept as whole numbers: the day offset when relative,
  // else the date's day number, each an Int32 in the members and in the registry.
  static QueryValue dayNumbers(const QString& name, kv::Value FilterValues::*date, kv::Value FilterValues::*offset,
                               kv::Value FilterValues::*dateTwin, kv::Value FilterValues::*offsetTwin);
  static QueryValue list(const QString& name, kv::Value FilterValues::*member, kv::Value FilterValues::*twin);
  static QueryValue textValue(const QString& name, QString FilterValues::*member, QString FilterValues::*twin);
  static QueryValue categories();
  static QueryValue flag(const QString& name, std::function<bool()> get, std::function<void(bool)> set);
};

// The values of a query by their registry names, in the order given, for the names
// the views share: "Relative"; the dates "Date" and "Trade Date" (today when
// missing) and "EndDate" and "End Trade Date" ("All"), the first range in ValDate,
// EndDate and the second in ValDate1, EndDate1 with their offsets; the lists "Deal",
// "Dealer", "Bank", "Advanced Attributes", "Pair", "Status", "Client", "LORO
// NOSTRO", "Local TCID"; the text "Netting"; "Category" (KeyArray). Another name is
// a programming error and raises 5.
std::vector<QueryValue> standardQueryValues(std::initializer_list<const char*> names);

class KV_ANALYSIS_VIEWS_EXPORT StoredQuery {
 public:
  explicit StoredQuery(std::vector<QueryValue> values) : values_(std::move(values)) {}

  // Registry to members. Missing values read as their defaults; a query without
  // categories leaves KeyArray as it is. A value that does not convert (a category
  // value whose name is no index of the list among them) ends the read with its
  // error, unless the query skips failures. Nothing happens for an empty
  // application name.
  void read(const QString& appName, const QString& filterName, FilterValues& f) const;
  // Reading skips a value that fails and goes on with the next one.
  void setSkipFailures(bool on) { skipFailures_ = on; }
  // Members to registry.
  void write(const QString& appName, const QString& filterName, FilterValues& f) const;

  // The key of a query: "...\<App_Name>\Query" or "...\Stored Filters\<name>" (a
  // name holding "\" is refused).
  static QString key(const QString& appName, const QString& filterName);

  const std::vector<QueryValue>& values() const { return values_; }

 private:
  void writeValues(kv::analysisservices::RegistryStore& reg, const QString& key, bool applied, FilterValues& f) const;
  void readCategories(kv::analysisservices::RegistryStore& reg, const QString& subKey, kv::Value& keys) const;

  std::vector<QueryValue> values_;
  bool skipFailures_ = false;
};

// The stored values of the day-aggregated views: "Relative"; the first date range
// ("Date" from today, "EndDate" open); when asked the second ("Trade Date", kept as
// day numbers when asked, and "End Trade Date"); the lists "Dealer", "Deal" (when
// asked), "Bank", "Advanced Attributes", "Pair"; "Netting"; the categories;
// "Status" and "Client".
std::vector<QueryValue> dayViewQueryValues(bool valueDates, bool dayNumbers, bool dealTypes);
// The same values without those of the given names (a view that keeps no client
// list, say).
std::vector<QueryValue> withoutValues(std::vector<QueryValue> values, std::initializer_list<const char*> names);

// --- list helpers shared by the views

// "All" as a one-element list.
kv::Value allList();
// True when the list means no restriction: Empty, Null, an array without
// elements, or one whose first element is "All".
KV_ANALYSIS_VIEWS_EXPORT bool isAllList(const kv::Value& list);
// The elements of a list (a single non-array value counts as one element).
std::vector<kv::Value> listItems(const kv::Value& list);
// A 1-D array from 0 of the given values.
kv::Value makeList(const std::vector<kv::Value>& items);
// The text split at "|" into an array from 0 (an empty text gives no elements).
kv::Value splitList(const QString& text);
// The elements joined with "|"; Empty gives "All".
KV_ANALYSIS_VIEWS_EXPORT QString joinList(const kv::Value& list);
// True when the value is the text "All".
KV_ANALYSIS_VIEWS_EXPORT bool isAll(const kv::Value& v);

}  // namespace kv::analysis::views
