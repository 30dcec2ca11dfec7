/*
 * Implements the grid's object model: colours, value lists, styles, columns, groups, sort keys and
 * format conditions. Each collection is 1-based, raises SubscriptOutOfRange for a bad index, and
 * tells its owning ReportGrid after every change through a back-pointer that stays null while
 * detached. Value lists keep a lazily built lookup of display texts, which is thrown away whenever
 * the list changes. Columns, value lists, styles and conditions created by a collection get the
 * collection's grid pointer, so their setters reach the grid too.
 */
#include "widgets/gridtypes.h"

#include <QApplication>

#include <cmath>

#include "widgets/reportgrid.h"

namespace kv::widgets {

namespace {

// Palette role of a system colour index (the classic GetSysColor numbering).
QColor systemColor(int index, const QPalette& p) {
  // Any index past 24 falls back to the text colour rather than raising.
  switch (index) {
    case 0: return p.color(QPalette::Button);           // scroll bar
    case 1: return p.color(QPalette::Dark);             // desktop
    case 2: return p.color(QPalette::Highlight);        // active caption
    case 3: return p.color(QPalette::Mid);              // inactive caption
    case 4: return p.color(QPalette::Window);           // menu
    case 5: return p.color(QPalette::Base);             // window background
    case 6: return p.color(QPalette::Shadow);           // window frame
    case 7: return p.color(QPalette::WindowText);       // menu text
    case 8: return p.color(QPalette::Text);             // window text
    case 9: return p.color(QPalette::HighlightedText);  // caption text
    case 10: return p.color(QPalette::Mid);             // active border
    case 11: return p.color(QPalette::Midlight);        // inactive border
    case 12: return p.color(QPalette::Dark);            // application workspace
    case 13: return p.color(QPalette::Highlight);
    case 14: return p.color(QPalette::HighlightedText);
    case 15: return p.color(QPalette::Button);          // button face
    case 16: return p.color(QPalette::Dark);            // button shadow
    case 17: return p.color(QPalette::Disabled, QPalette::Text);  // grey text
    case 18: return p.color(QPalette::ButtonText);
    case 19: return p.color(QPalette::Disabled, QPalette::WindowText);
    case 20: return p.color(QPalette::Light);           // button highlight
    case 21: return p.color(QPalette::Shadow);          // 3-D dark shadow
    case 22: return p.color(QPalette::Midlight);        // 3-D light
    case 23: return p.color(QPalette::ToolTipText);
    case 24: return p.color(QPalette::ToolTipBase);
    default: return p.color(QPalette::Text);
  }
}

}  // namespace

QColor GridColors::fromOle(std::uint32_t ole, const QPalette& palette) {
  // With the high bit set, the low byte is a system colour index read from the palette. Otherwise
  // the low three bytes are red, green and blue, lowest first: 0x00FF8000 gives red 0x00, green
  // 0x80, blue 0xFF.
  if (ole & 0x80000000u) return systemColor(static_cast<int>(ole & 0xFFu), palette);
  return QColor(static_cast<int>(ole & 0xFF), static_cast<int>((ole >> 8) & 0xFF), static_cast<int>((ole >> 16) & 0xFF));
}

// ---------------------------------------------------------------- value lists

GridValueTexts::GridValueTexts(const std::vector<Item>& items) {
  // texts_ keeps the list's order, so the positions stored in both lookups index into it.
  texts_.reserve(items.size());
  for (const Item& item : items) texts_.push_back(item.text);
  // Walking backwards lets an earlier item's insert replace a later one with an equal value. For
  // values 3,"a",3 the number 3 maps to position 0.
  for (int i = static_cast<int>(items.size()) - 1; i >= 0; --i) {  // the first entry of a value wins
    const kv::Value& iv = items[static_cast<std::size_t>(i)].value;
    if (iv.isString()) {
      // String values are keyed only by their exact text; "5" here is not entered as a number.
      byText_.insert(iv.toStringOr(), i);
    } else if (!iv.isNull() && !iv.isEmpty()) {
      try {
        double d = iv.toDouble();
        // Maps -0.0 onto 0.0 so both zeros share one key. textFor does the same on lookup.
        byNumber_.insert(d == 0.0 ? 0.0 : d, i);
      } catch (const kv::AutomationError&) {
      }
    }
  }
}

// Finds the display text for a cell value. It yields nothing for null or empty values, and for
// values that match no entry.
std::optional<QString> GridValueTexts::textFor(const kv::Value& v) const {
  if (v.isNull() || v.isEmpty()) return std::nullopt;
  const auto byNumber = [&](double d) -> std::optional<QString> {
    // The same zero folding as the constructor, so a -0.0 cell finds a 0 entry.
    auto it = byNumber_.constFind(d == 0.0 ? 0.0 : d);
    if (it == byNumber_.constEnd()) return std::nullopt;
    return texts_[static_cast<std::size_t>(*it)];
  };
  if (v.isString()) {
    auto it = byText_.constFind(v.toStringOr());
    if (it != byText_.constEnd()) return texts_[static_cast<std::size_t>(*it)];
    // A numeric text finds a numeric entry, as comparing a text with a number does.
    bool ok = false;
    // Example: entries value 5 with text "Five"; the cell text " 5 " misses byText_, parses to 5.0
    // after trimming, and returns "Five".
    double d = v.toStringOr().trimmed().toDouble(&ok);
    if (!ok) return std::nullopt;
    return byNumber(d);
  }
  try {
    // A value that cannot become a number raises AutomationError, which here just means no match.
    return byNumber(v.toDouble());
  } catch (const kv::AutomationError&) {
  }
  return std::nullopt;
}

void GridValueList::add(const kv::Value& value, const QString& text) {
  items_.push_back({value, text});
  // Drops the cached lookup so that index() rebuilds it from the new items on next use.
  texts_.reset();
  changed();
}

void GridValueList::clear() {
  items_.clear();
  texts_.reset();
  changed();
}

// Positions run from 1 to count().
const GridValueList::Item& GridValueList::item(int i) const {
  if (i < 1 || i > count()) kv::raise(kv::err::SubscriptOutOfRange);
  return items_[static_cast<std::size_t>(i - 1)];
}

const GridValueTexts& GridValueList::index() const {
  // Built on first use after a change; repeated lookups between changes share one index.
  if (!texts_) texts_ = std::make_shared<const GridValueTexts>(items_);
  return *texts_;
}

// Callers get shared ownership, so a lookup they hold stays valid after add or clear replaces the
// list's own pointer.
std::shared_ptr<const GridValueTexts> GridValueList::texts() const {
  index();
  return texts_;
}

void GridValueList::changed() {
  if (grid_) grid_->valueListChanged();
}

// ---------------------------------------------------------------- styles

void GridFormatStyle::setForeColor(std::uint32_t ole) { fore_ = ole; changed(); }
void GridFormatStyle::setBackColor(std::uint32_t ole) { back_ = ole; changed(); }
void GridFormatStyle::setFontBold(bool on) { bold_ = on; changed(); }
void GridFormatStyle::setFontStrikethru(bool on) { strike_ = on; changed(); }
void GridFormatStyle::setFontItalic(bool on) { italic_ = on; changed(); }

// Copies all five attributes and notifies the grid once, not once per field.
void GridFormatStyle::assign(const GridFormatStyle& other) {
  fore_ = other.fore_;
  back_ = other.back_;
  bold_ = other.bold_;
  strike_ = other.strike_;
  italic_ = other.italic_;
  changed();
}

void GridFormatStyle::changed() {
  if (grid_) grid_->stylesChanged();
}

// Only the enabled flag is set here. The condition's style reports its own changes through its own
// grid pointer.
void GridFormatCondition::setEnabled(bool on) {
  enabled_ = on;
  if (grid_) grid_->stylesChanged();
}

// ---------------------------------------------------------------- columns

void GridColumn::changed() {
  if (grid_) grid_->columnChanged(*this);
}

void GridColumn::setCaption(const QString& caption) { caption_ = caption; changed(); }
void GridColumn::setVisible(bool on) { visible_ = on; changed(); }
void GridColumn::setHeaderAlignment(int code) { headerAlign_ = code; changed(); }
void GridColumn::setTextAlignment(int code) { textAlign_ = code; changed(); }
void GridColumn::setFormat(const QString& format) { format_ = format; changed(); }
void GridColumn::setFetchData(bool on) { fetchData_ = on; changed(); }
void GridColumn::setShowsIcons(bool on) { icons_ = on; changed(); }
void GridColumn::setResizable(bool on) { resizable_ = on; changed(); }

// The group format reaches the grid as a grouping change, since it affects group rows rather than
// the column itself.
void GridColumn::setGroupFormat(const QString& format) {
  groupFormat_ = format;
  if (grid_) grid_->groupingChanged();
}

void GridColumn::setSortType(int type) {
  sortType_ = type;
  // The re-sort is requested only if this column is grouped or any sort key exists, not only one
  // on this column.
  if (grid_ && (grid_->groups().containsColumn(index_) || grid_->sortKeys().count() > 0)) grid_->sortingChanged();
}

void GridColumn::setHasValueList(bool on) {
  hasValueList_ = on;
  changed();
}

// A detached column reports its own index; an attached one asks the grid, where columns can be
// reordered.
int GridColumn::colPosition() const {
  if (!grid_) return index_;
  return grid_->columnPosition(index_);
}

void GridColumn::setColPosition(int position) {
  if (grid_) grid_->setColumnPosition(index_, position);
}

int GridColumn::width() const {
  if (!grid_) return width_;
  return grid_->columnWidth(index_);
}

// The width is kept and flagged as set even while detached.
void GridColumn::setWidth(int pixels) {
  width_ = pixels;
  widthSet_ = true;
  if (grid_) grid_->setColumnWidth(index_, pixels);
}

// Returns the order of the first sort key on this column, or 0 when none exists or the column is
// detached.
int GridColumn::headerSortIndicator() const {
  if (!grid_) return 0;
  const GridSortKeys& keys = grid_->sortKeys();
  for (int i = 1; i <= keys.count(); ++i)
    if (keys.item(i).columnIndex == index_) return keys.item(i).sortOrder;
  return 0;
}

GridColumn& GridColumns::add(const QString& caption, const QString& key) {
  auto c = std::make_unique<GridColumn>();
  c->grid_ = grid_;
  // Set before the push, so the new column's index equals its 1-based position.
  c->index_ = count() + 1;
  c->caption_ = caption;
  c->key_ = key;
  // Wires the column's value list to the grid too, so list edits reach valueListChanged.
  c->valueList_.grid_ = grid_;
  cols_.push_back(std::move(c));
  if (grid_) grid_->columnsChanged();
  return *cols_.back();
}

void GridColumns::clear() {
  cols_.clear();
  if (grid_) grid_->columnsChanged();
}

void GridColumns::remove(int index) {
  if (index < 1 || index > count()) kv::raise(kv::err::SubscriptOutOfRange);
  cols_.erase(cols_.begin() + (index - 1));
  // Renumbers the remaining columns so each index_ again equals its 1-based position; removing
  // column 2 of 4 turns 3 and 4 into 2 and 3.
  for (int i = 0; i < count(); ++i) cols_[static_cast<std::size_t>(i)]->index_ = i + 1;
  if (grid_) grid_->columnsChanged();
}

GridColumn& GridColumns::item(int index) {
  if (index < 1 || index > count()) kv::raise(kv::err::SubscriptOutOfRange);
  return *cols_[static_cast<std::size_t>(index - 1)];
}

const GridColumn& GridColumns::item(int index) const {
  if (index < 1 || index > count()) kv::raise(kv::err::SubscriptOutOfRange);
  return *cols_[static_cast<std::size_t>(index - 1)];
}

GridColumn& GridColumns::item(const QString& key) {
  GridColumn* c = find(key);
  if (!c) kv::raise(kv::err::SubscriptOutOfRange);
  return *c;
}

// Keys match case-insensitively, and an empty key never matches, so columns without a key cannot
// be found by key.
GridColumn* GridColumns::find(const QString& key) {
  for (auto& c : cols_)
    if (!key.isEmpty() && c->key_.compare(key, Qt::CaseInsensitive) == 0) return c.get();
  return nullptr;
}

const GridColumn* GridColumns::find(const QString& key) const {
  for (auto& c : cols_)
    if (!key.isEmpty() && c->key_.compare(key, Qt::CaseInsensitive) == 0) return c.get();
  return nullptr;
}

// The non-raising counterpart of item(int): null for an index out of range.
GridColumn* GridColumns::at(int index) {
  if (index < 1 || index > count()) return nullptr;
  return cols_[static_cast<std::size_t>(index - 1)].get();
}

const GridColumn* GridColumns::at(int index) const {
  if (index < 1 || index > count()) return nullptr;
  return cols_[static_cast<std::size_t>(index - 1)].get();
}

// ---------------------------------------------------------------- groups, sort keys

void GridGroups::add(int columnIndex, int sortOrder, int position) {
  // The column must exist when the groups are attached to a grid; detached, any index is accepted.
  if (grid_ && !grid_->columns().at(columnIndex)) kv::raise(kv::err::SubscriptOutOfRange);
  // Any order other than soDescending is stored as soAscending.
  GridGroup g{columnIndex, sortOrder == soDescending ? soDescending : soAscending};
  // A position outside 1..count() appends. Otherwise the group goes in before that position: with
  // two groups, position 1 puts it first and position 3 appends.
  if (position < 1 || position > count()) groups_.push_back(g);
  else groups_.insert(groups_.begin() + (position - 1), g);
  if (grid_) grid_->groupingChanged();
}

void GridGroups::remove(int position) {
  if (position < 1 || position > count()) kv::raise(kv::err::SubscriptOutOfRange);
  groups_.erase(groups_.begin() + (position - 1));
  if (grid_) grid_->groupingChanged();
}

void GridGroups::clear() {
  // Clearing an empty list sends no notification.
  if (groups_.empty()) return;
  groups_.clear();
  if (grid_) grid_->groupingChanged();
}

const GridGroup& GridGroups::item(int position) const {
  if (position < 1 || position > count()) kv::raise(kv::err::SubscriptOutOfRange);
  return groups_[static_cast<std::size_t>(position - 1)];
}

// A change of direction also goes to the grid as a grouping change.
void GridGroups::setSortOrder(int position, int sortOrder) {
  if (position < 1 || position > count()) kv::raise(kv::err::SubscriptOutOfRange);
  groups_[static_cast<std::size_t>(position - 1)].sortOrder = sortOrder == soDescending ? soDescending : soAscending;
  if (grid_) grid_->groupingChanged();
}

bool GridGroups::containsColumn(int columnIndex) const {
  for (const auto& g : groups_)
    if (g.columnIndex == columnIndex) return true;
  return false;
}

// Same rules as GridGroups::add: the column must exist when attached, the order is folded, and
// out-of-range positions append.
void GridSortKeys::add(int columnIndex, int sortOrder, int position) {
  if (grid_ && !grid_->columns().at(columnIndex)) kv::raise(kv::err::SubscriptOutOfRange);
  GridSortKey k{columnIndex, sortOrder == soDescending ? soDescending : soAscending};
  if (position < 1 || position > count()) keys_.push_back(k);
  else keys_.insert(keys_.begin() + (position - 1), k);
  if (grid_) grid_->sortingChanged();
}

void GridSortKeys::remove(int position) {
  if (position < 1 || position > count()) kv::raise(kv::err::SubscriptOutOfRange);
  keys_.erase(keys_.begin() + (position - 1));
  if (grid_) grid_->sortingChanged();
}

void GridSortKeys::clear() {
  if (keys_.empty()) return;
  keys_.clear();
  if (grid_) grid_->sortingChanged();
}

const GridSortKey& GridSortKeys::item(int position) const {
  if (position < 1 || position > count()) kv::raise(kv::err::SubscriptOutOfRange);
  return keys_[static_cast<std::size_t>(position - 1)];
}

void GridSortKeys::setSortOrder(int position, int sortOrder) {
  if (position < 1 || position > count()) kv::raise(kv::err::SubscriptOutOfRange);
  keys_[static_cast<std::size_t>(position - 1)].sortOrder = sortOrder == soDescending ? soDescending : soAscending;
  if (grid_) grid_->sortingChanged();
}

// ---------------------------------------------------------------- conditions, styles

GridFormatCondition& GridFormatConditions::add(int columnIndex, int conditionOperator, const kv::Value& value1,
                                               const kv::Value& value2, const QString& key) {
  // Only non-empty keys must be unique; any number of conditions may have no key.
  if (!key.isEmpty() && find(key)) kv::raise(457, QStringLiteral("This key is already associated with an element of this collection"));
  auto c = std::make_unique<GridFormatCondition>();
  c->grid_ = grid_;
  c->style_.grid_ = grid_;
  c->column_ = columnIndex;
  c->op_ = conditionOperator;
  c->value1_ = value1;
  c->value2_ = value2;
  c->key_ = key;
  conds_.push_back(std::move(c));
  if (grid_) grid_->stylesChanged();
  return *conds_.back();
}

GridFormatCondition& GridFormatConditions::item(int index) {
  if (index < 1 || index > count()) kv::raise(kv::err::SubscriptOutOfRange);
  return *conds_[static_cast<std::size_t>(index - 1)];
}

GridFormatCondition& GridFormatConditions::item(const QString& key) {
  GridFormatCondition* c = find(key);
  if (!c) kv::raise(kv::err::SubscriptOutOfRange);
  return *c;
}

GridFormatCondition* GridFormatConditions::find(const QString& key) {
  for (auto& c : conds_)
    if (!key.isEmpty() && c->key_.compare(key, Qt::CaseInsensitive) == 0) return c.get();
  return nullptr;
}

void GridFormatConditions::remove(const QString& key) {
  for (auto it = conds_.begin(); it != conds_.end(); ++it) {
    // Unlike find, this comparison also runs for an empty key, which matches the first condition
    // added without a key.
    if ((*it)->key_.compare(key, Qt::CaseInsensitive) == 0) {
      conds_.erase(it);
      if (grid_) grid_->stylesChanged();
      return;
    }
  }
  // Raised only when no condition's key matched.
  kv::raise(kv::err::SubscriptOutOfRange);
}

void GridFormatConditions::clear() {
  conds_.clear();
  if (grid_) grid_->stylesChanged();
}

// Looks the name up case-insensitively and creates the style on a miss, without notifying the
// grid; find below never creates.
GridFormatStyle& GridFormatStyles::item(const QString& name) {
  for (auto& [n, s] : styles_)
    if (n.compare(name, Qt::CaseInsensitive) == 0) return *s;
  auto s = std::make_unique<GridFormatStyle>();
  s->grid_ = grid_;
  styles_.emplace_back(name, std::move(s));
  return *styles_.back().second;
}

const GridFormatStyle* GridFormatStyles::find(const QString& name) const {
  for (auto& [n, s] : styles_)
    if (n.compare(name, Qt::CaseInsensitive) == 0) return s.get();
  return nullptr;
}

void GridFormatStyles::setDefaultFont(const QFont& font) {
  font_ = font;
  if (grid_) grid_->stylesChanged();
}

// ---------------------------------------------------------------- row values

const kv::Value& GridRowValues::value(int column) const {
  // Columns are 1-based here as in the column collection.
  if (column < 1 || column > count()) kv::raise(kv::err::SubscriptOutOfRange);
  return values_[static_cast<std::size_t>(column - 1)];
}

void GridRowValues::setValue(int column, const kv::Value& v) {
  if (column < 1 || column > count()) kv::raise(kv::err::SubscriptOutOfRange);
  values_[static_cast<std::size_t>(column - 1)] = v;
}

}  // namespace kv::widgets
