/*
 * Stores a view's query in the registry and reads it back into FilterValues. A StoredQuery holds a
 * list of QueryValue descriptions; each names a registry value and points, through member pointers
 * or get/set functions, at the FilterValues fields or view switch it fills. standardQueryValues
 * and dayViewQueryValues build those lists by name. read converts each stored value in list order,
 * and write stores them all in one batch. For the applied query (kAppliedQuery) both also copy
 * each value to its twin field, such as StDeal for Deal.
 */
#include "analysis/views/storedquery.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

#include "analysis/control/utils.h"
#include "analysisservices/services.h"
#include "registry/store.h"

namespace kv::analysis::views {

using kv::analysisservices::RegistryStore;

namespace {

// The word that stands for no restriction in lists, dates and texts.
const QString kAll = QStringLiteral("All");

kv::Value todayPlus(double days) {
  // Today's day serial plus the offset: an offset of -1 gives yesterday.
  return kv::Value(kv::Date::fromSerial(static_cast<double>(kv::Date::today().day()) + days));
}

// Whole days from today to a date, to the nearest day.
kv::Value daysFromToday(const kv::Value& date) {
  // lround rounds halves away from zero, so a date 2.5 days ahead gives 3 and one 2.5 days back
  // gives -3.
  const double d = date.toDate().serial - static_cast<double>(kv::Date::today().day());
  return kv::Value(static_cast<std::int32_t>(std::lround(d)));
}

// The day number of a date (or of a number read as a day serial).
kv::Value dayNumberOf(const kv::Value& date) {
  // floor drops the time even before day 0: -1.5 gives -2.
  return kv::Value(static_cast<std::int32_t>(std::floor(date.toDate().serial)));
}

}  // namespace

// Only a string equal to All; a list holding All is tested with isAllList.
bool isAll(const kv::Value& v) { return v.isString() && v.toString() == kAll; }

kv::Value allList() { return makeList({kv::Value(kAll)}); }

std::vector<kv::Value> listItems(const kv::Value& list) {
  // Empty or null gives no items, and a single value that is not an array is a one-item list.
  if (list.isEmpty() || list.isNull()) return {};
  if (!list.isArray()) return {list};
  return list.toArray().cells();
}

bool isAllList(const kv::Value& list) {
  const std::vector<kv::Value> items = listItems(list);
  // An empty list or one whose first item is All means no restriction, whatever follows.
  return items.empty() || isAll(items.front());
}

kv::Value makeList(const std::vector<kv::Value>& items) {
  // Bounds are 0 to size - 1, so an empty vector gives bounds 0 to -1.
  kv::Array a(0, static_cast<std::int32_t>(items.size()) - 1);
  a.cells() = items;
  return kv::Value(std::move(a));
}

kv::Value splitList(const QString& text) {
  std::vector<kv::Value> items;
  // An empty text gives an empty list, not one empty item as QString::split would return.
  if (!text.isEmpty())
    for (const QString& part : text.split(QLatin1Char('|'))) items.emplace_back(part);
  return makeList(items);
}

QString joinList(const kv::Value& list) {
  // An empty value is stored as All, so it reads back as no restriction.
  if (list.isEmpty()) return kAll;
  QStringList parts;
  for (const kv::Value& v : listItems(list)) parts << v.toStringOr();
  return parts.join(QLatin1Char('|'));
}

QueryValue QueryValue::relative() {
  QueryValue q;
  q.kind = Relative;
  q.name = QStringLiteral("Relative");
  return q;
}

QueryValue QueryValue::dates(const QString& name, kv::Value FilterValues::*date, kv::Value FilterValues::*offset,
                             kv::Value FilterValues::*dateTwin, kv::Value FilterValues::*offsetTwin,
                             bool defaultToday) {
  QueryValue q;
  q.kind = Dates;
  q.name = name;
  q.member = date;
  q.offset = offset;
  q.twin = dateTwin;
  q.offsetTwin = offsetTwin;
  q.defaultToday = defaultToday;
  return q;
}

QueryValue QueryValue::dayNumbers(const QString& name, kv::Value FilterValues::*date, kv::Value FilterValues::*offset,
                                  kv::Value FilterValues::*dateTwin, kv::Value FilterValues::*offsetTwin) {
  // A today-defaulted date pair whose date and offset are kept as whole day numbers.
  QueryValue q = dates(name, date, offset, dateTwin, offsetTwin, true);
  q.dayNumber = true;
  return q;
}

QueryValue QueryValue::list(const QString& name, kv::Value FilterValues::*member, kv::Value FilterValues::*twin) {
  QueryValue q;
  q.kind = List;
  q.name = name;
  q.member = member;
  q.twin = twin;
  return q;
}

QueryValue QueryValue::textValue(const QString& name, QString FilterValues::*member, QString FilterValues::*twin) {
  QueryValue q;
  q.kind = Text;
  q.name = name;
  q.text = member;
  q.textTwin = twin;
  return q;
}

QueryValue QueryValue::categories() {
  QueryValue q;
  q.kind = Categories;
  q.name = QStringLiteral("Category");
  q.member = &FilterValues::KeyArray;
  q.twin = &FilterValues::SKeyArray;
  return q;
}

QueryValue QueryValue::flag(const QString& name, std::function<bool()> get, std::function<void(bool)> set) {
  QueryValue q;
  q.kind = Flag;
  q.name = name;
  q.getFlag = std::move(get);
  q.setFlag = std::move(set);
  return q;
}

std::vector<QueryValue> standardQueryValues(std::initializer_list<const char*> names) {
  using F = FilterValues;
  struct ListMember {
    const char* name;
    kv::Value F::*member;
    kv::Value F::*twin;
  };
  static const ListMember kLists[] = {
      {"Deal", &F::Deal, &F::StDeal},           {"Dealer", &F::Dealer, &F::StDealer},
      {"Bank", &F::Bank, &F::StBank},           {"Advanced Attributes", &F::Attributes, &F::StAttributes},
      {"Pair", &F::Pair, &F::StPair},           {"Status", &F::Status, &F::StStatus},
      {"Client", &F::Client, &F::stClient},     {"LORO NOSTRO", &F::LoroNostro, &F::stLoroNostro},
      {"Local TCID", &F::TCID, &F::StTCID},
  };
  std::vector<QueryValue> out;
  for (const char* n : names) {
    const QString name = QString::fromLatin1(n);
    // Date and Trade Date default to today, EndDate and End Trade Date to All.
    if (name == QLatin1String("Relative")) out.push_back(QueryValue::relative());
    else if (name == QLatin1String("Date"))
      out.push_back(QueryValue::dates(name, &F::ValDate, &F::ValLong, &F::StValDate, &F::StValLong, true));
    else if (name == QLatin1String("EndDate"))
      out.push_back(QueryValue::dates(name, &F::EndDate, &F::EndLong, &F::StEndDate, &F::StEndLong, false));
    else if (name == QLatin1String("Trade Date"))
      out.push_back(QueryValue::dates(name, &F::ValDate1, &F::ValLong1, &F::StValDate1, &F::StValLong1, true));
    else if (name == QLatin1String("End Trade Date"))
      out.push_back(QueryValue::dates(name, &F::EndDate1, &F::EndLong1, &F::StEndDate1, &F::StEndLong1, false));
    else if (name == QLatin1String("Netting")) out.push_back(QueryValue::textValue(name, &F::Netting, &F::StNetting));
    else if (name == QLatin1String("Category")) out.push_back(QueryValue::categories());
    else {
      const auto it = std::find_if(std::begin(kLists), std::end(kLists),
                                   [&](const ListMember& l) { return name == QLatin1String(l.name); });
      // An unknown name raises InvalidProcedureCall when the list is built, before anything is
      // read.
      if (it == std::end(kLists)) kv::raise(kv::err::InvalidProcedureCall, QStringLiteral("No stored query value %1.").arg(name));
      out.push_back(QueryValue::list(name, it->member, it->twin));
    }
  }
  return out;
}

std::vector<QueryValue> dayViewQueryValues(bool valueDates, bool dayNumbers, bool dealTypes) {
  using F = FilterValues;
  // Relative comes first because read sets f.Relative in this pass before the date values use it.
  std::vector<QueryValue> v = standardQueryValues({"Relative", "Date", "EndDate"});
  const auto add = [&](std::initializer_list<const char*> names) {
    for (QueryValue& q : standardQueryValues(names)) v.push_back(std::move(q));
  };
  if (valueDates) {
    // SingleCurrency passes all three flags as true, giving Relative, Date, EndDate, Trade Date as
    // day numbers, End Trade Date, Dealer, Deal, Bank, Advanced Attributes, Pair, Netting,
    // Category, Status, Client.
    if (dayNumbers)
      v.push_back(QueryValue::dayNumbers(QStringLiteral("Trade Date"), &F::ValDate1, &F::ValLong1, &F::StValDate1,
                                         &F::StValLong1));
    else
      add({"Trade Date"});
    add({"End Trade Date"});
  }
  add({"Dealer"});
  if (dealTypes) add({"Deal"});
  add({"Bank", "Advanced Attributes", "Pair", "Netting", "Category", "Status", "Client"});
  return v;
}

std::vector<QueryValue> withoutValues(std::vector<QueryValue> values, std::initializer_list<const char*> names) {
  for (const char* name : names)
    std::erase_if(values, [&](const QueryValue& q) { return q.name == QLatin1String(name); });
  return values;
}

QString StoredQuery::key(const QString& appName, const QString& filterName) {
  // The applied query lives in a Query subkey of the view's key; named filters go under the
  // stored-filter key.
  if (filterName == kAppliedQuery) return Utils::ViewKey(appName) + QStringLiteral("\\Query");
  return Utils::StoredFilterKey(appName, filterName);
}

void StoredQuery::read(const QString& appName, const QString& filterName, FilterValues& f) const {
  // Without an app name nothing is read and f keeps its values.
  if (appName.isEmpty()) return;
  RegistryStore& reg = RegistryStore::instance();
  const QString k = key(appName, filterName);
  const bool applied = filterName == kAppliedQuery;
  // A failing step either ends the read (the values read so far keep their new
  // contents) or, for a query that skips failures, is left out.
  const auto step = [&](const std::function<void()>& f) {
    if (skipFailures_) kv::Steps()(f);
    else f();
  };
  for (const QueryValue& q : values_) {
    switch (q.kind) {
      case QueryValue::Relative:
        // Relative defaults to true for a query never stored.
        step([&] { f.Relative = reg.ReadValue(k, q.name, kv::Value(true)).toBool(); });
        break;
      case QueryValue::Dates:
        step([&] {
          kv::Value& date = f.*q.member;
          kv::Value& offset = f.*q.offset;
          if (f.Relative) {
            // In relative mode the offset is stored; an offset never stored is 0 for
            // today-defaulted dates and All otherwise, and an offset of -3 gives a date three days
            // back.
            offset = reg.ReadValue(k, q.name, q.defaultToday ? kv::Value(std::int32_t(0)) : kv::Value(kAll));
            if (q.dayNumber && !isAll(offset)) offset = kv::Value(offset.toInt32());
            date = isAll(offset) ? kv::Value(kAll) : todayPlus(offset.toDouble());
          } else {
            // In absolute mode the date is stored, and the offset is derived from it in whole
            // days.
            date = reg.ReadValue(k, q.name, q.defaultToday ? todayPlus(0) : kv::Value(kAll));
            if (!isAll(date)) date = kv::Value(date.toDate());
            offset = isAll(date) ? kv::Value(kAll) : daysFromToday(date);
          }
          // Day-number dates keep only the whole day.
          if (q.dayNumber && !isAll(date)) date = dayNumberOf(date);
          // Only the applied query fills the twins, so a named filter leaves the St fields as they
          // were.
          if (applied) {
            f.*q.twin = date;
            f.*q.offsetTwin = offset;
          }
        });
        break;
      case QueryValue::List:
        step([&] {
          // An unset value reads as All, which splitList turns into the list [All] that isAllList
          // treats as no restriction.
          f.*q.member = splitList(reg.ReadValue(k, q.name, kv::Value(kAll)).toStringOr(kAll));
          if (applied) f.*q.twin = f.*q.member;
        });
        break;
      case QueryValue::Text:
        step([&] {
          f.*q.text = reg.ReadValue(k, q.name, kv::Value(kAll)).toStringOr(kAll);
          if (applied) f.*q.textTwin = f.*q.text;
        });
        break;
      case QueryValue::Categories:
        step([&] { readCategories(reg, k + QStringLiteral("\\") + q.name, f.*q.member); });
        // This copy is outside step, so it runs even after a failure skipped inside the categories
        // read.
        if (applied) f.*q.twin = f.*q.member;
        break;
      case QueryValue::Flag:
        step([&] {
          // Without a setter the stored flag is ignored; ProfitView's setters also set the tool's
          // check state.
          if (q.setFlag) q.setFlag(reg.ReadValue(k, q.name, kv::Value(false)).toBool());
        });
        break;
    }
  }
}

void StoredQuery::readCategories(RegistryStore& reg, const QString& subKey, kv::Value& keys) const {
  // A query stored without categories leaves the choice in memory as it is.
  const kv::Value table = reg.ListValues(subKey);
  if (!table.isArray() || table.toArray().isEmpty()) return;
  const kv::Array& t = table.toArray();
  // ListValues gives a two-row table: row 0 the value names, row 1 the values, one column per
  // value.
  const std::int32_t n = t.ubound(2) - t.lbound(2) + 1;
  kv::Array a(0, n - 1);
  // Each value goes to the entry its name gives: a name that is no number (13) or
  // no index from 0 to n - 1 (9) fails, and the entries placed before it stay.
  try {
    for (std::int32_t i = t.lbound(2); i <= t.ubound(2); ++i) {
      const auto place = [&] {
        const std::int32_t pos = t.at(0, i).toInt32();
        if (pos < 0 || pos >= n)
          kv::raise(kv::err::SubscriptOutOfRange,
                    QStringLiteral("The category value \"%1\" names no entry from 0 to %2.").arg(t.at(0, i).toStringOr()).arg(n - 1));
        // Names "1" and "0" with values B and A give [A, B]; an entry no name reaches stays empty.
        a.at(pos) = t.at(1, i);
      };
      if (skipFailures_) kv::Steps()(place);
      else place();
    }
  } catch (const kv::AutomationError&) {
    // keys takes the partly filled array before the error goes on, so the choice in memory is
    // replaced even when the read fails.
    keys = kv::Value(std::move(a));
    throw;
  }
  keys = kv::Value(std::move(a));
}

void StoredQuery::write(const QString& appName, const QString& filterName, FilterValues& f) const {
  // Without an app name nothing is written and the twins are not copied.
  if (appName.isEmpty()) return;
  RegistryStore& reg = RegistryStore::instance();
  const QString k = key(appName, filterName);
  const bool applied = filterName == kAppliedQuery;
  // One change of the settings file for the whole query.
  kv::reg::Store().batch([&] { writeValues(reg, k, applied, f); });
}

void StoredQuery::writeValues(RegistryStore& reg, const QString& k, bool applied, FilterValues& f) const {
  for (const QueryValue& q : values_) {
    switch (q.kind) {
      case QueryValue::Relative:
        reg.WriteValue(k, q.name, kv::Value(f.Relative));
        break;
      case QueryValue::Dates: {
        if (applied) {
          // Writing the applied query also copies the current values into their twins, so write
          // changes f as well as the registry.
          f.*q.twin = f.*q.member;
          f.*q.offsetTwin = f.*q.offset;
        }
        // A relative query stores the offset and an absolute one the date: relative with offset 2
        // stores 2.
        kv::Value stored = f.Relative ? f.*q.offset : f.*q.member;
        // Day-number values go out whole, an offset as int32 and a date as its floored serial; All
        // and empty values go as they are.
        if (q.dayNumber && !isAll(stored) && !stored.isEmpty())
          stored = f.Relative ? kv::Value(stored.toInt32()) : dayNumberOf(stored);
        reg.WriteValue(k, q.name, stored);
        break;
      }
      case QueryValue::List:
        if (applied) f.*q.twin = f.*q.member;
        // Stored as one text joined with "|", which splitList splits again on reading.
        reg.WriteValue(k, q.name, kv::Value(joinList(f.*q.member)));
        break;
      case QueryValue::Text:
        if (applied) f.*q.textTwin = f.*q.text;
        reg.WriteValue(k, q.name, kv::Value(f.*q.text));
        break;
      case QueryValue::Categories: {
        if (applied) f.*q.twin = f.*q.member;
        const QString sub = k + QStringLiteral("\\") + q.name;
        // The subkey is deleted first so entries of a longer earlier list don't survive; an empty
        // choice leaves no subkey, which read takes as keeping the choice in memory.
        reg.DeleteKey(sub);
        const std::vector<kv::Value> keys = listItems(f.*q.member);
        if (!keys.empty()) {
          // Two rows by n columns, row 0 each entry's position as text and row 1 its key, the
          // layout readCategories reads back: keys [7, 9] give names "0" and "1".
          kv::Array t(0, 1, 0, static_cast<std::int32_t>(keys.size()) - 1);
          for (std::size_t i = 0; i < keys.size(); ++i) {
            t.at(0, static_cast<std::int32_t>(i)) = kv::Value(QString::number(i));
            t.at(1, static_cast<std::int32_t>(i)) = keys[i];
          }
          reg.WriteValues(sub, kv::Value(std::move(t)));
        }
        break;
      }
      case QueryValue::Flag:
        // A flag without a getter is not written, so its stored value stays.
        if (q.getFlag) reg.WriteValue(k, q.name, kv::Value(q.getFlag()));
        break;
    }
  }
}

}  // namespace kv::analysis::views
