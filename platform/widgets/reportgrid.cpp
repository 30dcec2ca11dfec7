#include "widgets/reportgrid.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDrag>
#include <QDragMoveEvent>
#include <QFileInfo>
#include <QHash>
#include <QHeaderView>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPrinter>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "automation/format.h"
#include "widgets/gridmodel.h"

namespace kv::widgets {

namespace {

constexpr std::size_t kCacheRows = 4096;
// Widest a column gets when fitted to its texts; wider texts are cut as usual.
constexpr int kMaxFitWidth = 400;
// Room added to a fitted width so neighbouring texts do not run together.
constexpr int kFitSpacing = 4;

// A value reduced to what sorting and grouping compare.
struct Atom {
  std::uint8_t cls = 0;  // 0 Null/Empty, 1 number, 2 text, 3 other
  double num = 0.0;
  QString str;
};

Atom atomOf(const kv::Value& v, int sortType) {
  Atom a;
  if (v.isNull() || v.isEmpty()) return a;
  if (v.isObject() || v.isArray()) {
    a.cls = 3;
    return a;
  }
  if (sortType == stText) {
    a.cls = 2;
    a.str = v.toStringOr();
    return a;
  }
  if (v.isString()) {
    const QString s = v.toStringOr();
    if (sortType == stNumeric) {
      bool ok = false;
      double d = s.trimmed().toDouble(&ok);
      if (!ok) d = QLocale().toDouble(s.trimmed(), &ok);
      if (ok) {
        a.cls = 1;
        a.num = d;
        return a;
      }
    } else if (sortType == stDate || sortType == stDateTime) {
      try {
        double d = v.toDate().serial;
        a.cls = 1;
        a.num = sortType == stDate ? std::floor(d) : d;
        return a;
      } catch (const kv::AutomationError&) {
      }
    }
    a.cls = 2;
    a.str = s;
    return a;
  }
  try {
    if (v.type() == kv::VarType::Boolean) {
      a.cls = 1;
      a.num = v.toBool() ? 1.0 : 0.0;  // False before True
      return a;
    }
    double d = v.toDouble();
    if (sortType == stDate) d = std::floor(d);  // the calendar day only
    a.cls = 1;
    a.num = d == 0.0 ? 0.0 : d;
  } catch (const kv::AutomationError&) {
    a.cls = 3;
  }
  return a;
}

int compareAtoms(const Atom& a, const Atom& b) {
  if (a.cls != b.cls) return a.cls < b.cls ? -1 : 1;
  if (a.cls == 1) return a.num < b.num ? -1 : (b.num < a.num ? 1 : 0);
  if (a.cls == 2) {
    int c = a.str.compare(b.str, Qt::CaseInsensitive);
    if (c == 0) c = a.str.compare(b.str, Qt::CaseSensitive);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return 0;
}

QString cleanCell(QString s) {
  for (QChar& ch : s)
    if (ch == QLatin1Char('\t') || ch == QLatin1Char('\n') || ch == QLatin1Char('\r')) ch = QLatin1Char(' ');
  return s;
}

QString enc(const QString& s) { return QString::fromLatin1(QUrl::toPercentEncoding(s)); }
QString dec(const QString& s) { return QUrl::fromPercentEncoding(s.toLatin1()); }

}  // namespace

// ---------------------------------------------------------------- construction

ReportGrid::ReportGrid(QWidget* parent) : QWidget(parent) {
  columns_.grid_ = this;
  groups_.grid_ = this;
  sortKeys_.grid_ = this;
  conditions_.grid_ = this;
  styles_.grid_ = this;
  groupBoxText_ = tr("Drag a column header here to group by that column");

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  groupBox_ = new GroupByBox(this);
  groupBox_->hide();
  view_ = new GridTreeView(this, this);
  model_ = new GridModel(this);
  view_->setModel(model_);
  view_->setItemDelegate(new GridDelegate(this, view_));
  layout->addWidget(groupBox_);
  layout->addWidget(view_, 1);
  setFocusProxy(view_);

  QHeaderView* header = view_->header();
  connect(header, &QHeaderView::sectionClicked, this, &ReportGrid::headerClicked);
  connect(header, &QHeaderView::sectionResized, this, [this](int section, int, int size) {
    GridColumn* c = columns_.at(section + 1);
    if (!c || size <= 0) return;
    c->width_ = size;
    // Any change the grid did not make itself is the user's (dragging the divider,
    // double-clicking it): such a width is kept from then on.
    if (!applyingColumns_ && !sizingColumns_) c->widthSet_ = true;
  });
  connect(header, &QHeaderView::sectionMoved, this, [this] { syncTreeColumn(); });
  header->viewport()->installEventFilter(this);
  header->viewport()->setAcceptDrops(true);
  header->setContextMenuPolicy(Qt::DefaultContextMenu);
}

ReportGrid::~ReportGrid() {
  // The view goes first, while the rows and columns it may still ask about exist.
  view_->header()->viewport()->removeEventFilter(this);
  delete view_;
  view_ = nullptr;
}

QWidget* ReportGrid::viewWidget() const { return view_; }

// ---------------------------------------------------------------- change plumbing

void ReportGrid::columnsChanged() {
  QScopedValueRollback guard(sizingColumns_, true);
  model_->reset([this] {
    cache_.clear();
    keys_.clear();
    numericKeys_.clear();
    keysValid_ = false;
    pending_.clear();
    // Groups and sort keys on columns that are gone are dropped.
    auto valid = [this](int c) { return columns_.at(c) != nullptr; };
    std::erase_if(groups_.groups_, [&](const GridGroup& g) { return !valid(g.columnIndex); });
    std::erase_if(sortKeys_.keys_, [&](const GridSortKey& k) { return !valid(k.columnIndex); });
    layoutDirty_ = true;
  });
  view_->setRootIsDecorated(!groups_.groups_.empty());
  applyColumnsToView();
  updateGroupBox();
}

void ReportGrid::applyColumnsToView() {
  applyingColumns_ = true;
  QHeaderView* header = view_->header();
  for (int i = 1; i <= columns_.count(); ++i) {
    const GridColumn& c = columns_.item(i);
    // Showing a section reports its old size; the column's own width wins.
    const int width = c.width_;
    view_->setColumnHidden(i - 1, !c.visible_);
    if (c.visible_ && header->sectionSize(i - 1) != width) header->resizeSection(i - 1, width);
    header->setSectionResizeMode(i - 1, c.resizable_ ? QHeaderView::Interactive : QHeaderView::Fixed);
  }
  applyingColumns_ = false;
  syncHeaderIndicators();
  syncTreeColumn();
}

// The indentation and expand marks go into the leftmost shown column.
void ReportGrid::syncTreeColumn() {
  QHeaderView* header = view_->header();
  for (int v = 0; v < header->count(); ++v) {
    const int logical = header->logicalIndex(v);
    if (!header->isSectionHidden(logical)) {
      if (view_->treePosition() != logical) view_->setTreePosition(logical);
      return;
    }
  }
}

void ReportGrid::columnChanged(GridColumn& c) {
  const int section = c.index_ - 1;
  if (section < model_->columnCount()) {
    QScopedValueRollback guard(sizingColumns_, true);
    // Showing a section reports its old size; the column's own width wins.
    const int width = c.width_;
    view_->setColumnHidden(section, !c.visible_);
    if (c.visible_ && view_->header()->sectionSize(section) != width) view_->header()->resizeSection(section, width);
    view_->header()->setSectionResizeMode(section, c.resizable_ ? QHeaderView::Interactive : QHeaderView::Fixed);
    emit model_->headerDataChanged(Qt::Horizontal, section, section);
    syncTreeColumn();
  }
  for (auto& n : nodes_) n.captionDone = false;
  for (auto& [r, d] : cache_) d.style.reset();
  view_->viewport()->update();
  updateGroupBox();
}

void ReportGrid::stylesChanged() {
  for (auto& [r, d] : cache_) d.style.reset();
  // The "SelectedRow" style colours the selection.
  if (const GridFormatStyle* sel = styles_.find(QStringLiteral("SelectedRow"))) {
    QPalette p = view_->palette();
    const QPalette base = palette();
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
      if (sel->backColor()) p.setColor(group, QPalette::Highlight, GridColors::fromOle(*sel->backColor(), base));
      if (sel->foreColor()) p.setColor(group, QPalette::HighlightedText, GridColors::fromOle(*sel->foreColor(), base));
    }
    view_->setPalette(p);
  }
  if (styles_.defaultFont()) view_->setFont(*styles_.defaultFont());
  view_->viewport()->update();
}

void ReportGrid::valueListChanged() {
  for (auto& n : nodes_) n.captionDone = false;
  view_->viewport()->update();
}

void ReportGrid::groupingChanged() {
  invalidateLayout();
  updateGroupBox();
}

void ReportGrid::sortingChanged() { invalidateLayout(); }

void ReportGrid::invalidateLayout() {
  model_->reset([this] {
    layoutDirty_ = true;
    pending_.clear();
  });
  lastRow_ = lastCol_ = 0;
  // Group rows carry their expand mark in the left margin; flat grids need none.
  view_->setRootIsDecorated(!groups_.groups_.empty());
  if (!collapseOnLayout_ && !groups_.groups_.empty()) view_->expandAll();
  syncHeaderIndicators();
}

void ReportGrid::syncHeaderIndicators() {
  QHeaderView* header = view_->header();
  if (sortKeys_.count() > 0 && columns_.at(sortKeys_.item(1).columnIndex)) {
    const GridSortKey& k = sortKeys_.item(1);
    header->setSortIndicatorShown(true);
    header->setSortIndicator(k.columnIndex - 1, k.sortOrder == soDescending ? Qt::DescendingOrder : Qt::AscendingOrder);
  } else {
    header->setSortIndicatorShown(false);
  }
}

void ReportGrid::updateGroupBox() {
  if (groupBox_) groupBox_->rebuild();
}

void ReportGrid::resetKeepingExpansion(const std::function<void()>& change) {
  ensureLayout();
  std::vector<int> open;
  for (int n = 0; n < static_cast<int>(nodes_.size()); ++n)
    if (nodeExpanded(n)) open.push_back(n);
  const int current = row();
  model_->reset(change);
  ensureLayout();
  for (int n : open)
    if (n < static_cast<int>(nodes_.size())) view_->setExpanded(model_->indexOfNode(n), true);
  if (current > 0) {
    QSignalBlocker block(view_->selectionModel());
    view_->setCurrentIndex(modelIndexOfRow(current));
  }
}

// ---------------------------------------------------------------- columns in the header

int ReportGrid::columnPosition(int columnIndex) const {
  if (columnIndex < 1 || columnIndex > model_->columnCount()) return columnIndex;
  return view_->header()->visualIndex(columnIndex - 1) + 1;
}

void ReportGrid::setColumnPosition(int columnIndex, int position) {
  QHeaderView* header = view_->header();
  if (columnIndex < 1 || columnIndex > model_->columnCount()) return;
  const int to = std::clamp(position, 1, header->count()) - 1;
  const int from = header->visualIndex(columnIndex - 1);
  if (from != to) header->moveSection(from, to);
}

int ReportGrid::columnWidth(int columnIndex) const {
  const GridColumn* c = columns_.at(columnIndex);
  if (!c) return 0;
  if (c->visible_ && columnIndex <= model_->columnCount()) {
    const int w = view_->header()->sectionSize(columnIndex - 1);
    if (w > 0) return w;
  }
  return c->width_;
}

void ReportGrid::setColumnWidth(int columnIndex, int pixels) {
  if (columnIndex < 1 || columnIndex > model_->columnCount()) return;
  QScopedValueRollback guard(sizingColumns_, true);
  if (columns_.item(columnIndex).visible_) view_->header()->resizeSection(columnIndex - 1, std::max(1, pixels));
}

void ReportGrid::fitColumnWidths() {
  if (!fitPending_) return;
  std::vector<int> sections;
  for (int i = 1; i <= columns_.count() && i <= model_->columnCount(); ++i) {
    const GridColumn& c = columns_.item(i);
    if (c.visible_ && !c.widthSet_) sections.push_back(i - 1);
  }
  if (sections.empty()) {
    fitPending_ = false;
    return;
  }
  std::vector<int> widths(sections.size(), 0);
  if (!view_->fitSections(sections, widths)) return;
  fitPending_ = false;
  QScopedValueRollback guard(sizingColumns_, true);
  QHeaderView* header = view_->header();
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const int w = std::min(std::max(widths[i] + kFitSpacing, header->sectionSizeHint(sections[i])), kMaxFitWidth);
    if (w > 0 && header->sectionSize(sections[i]) != w) header->resizeSection(sections[i], w);
  }
}

// ---------------------------------------------------------------- reading rows

void ReportGrid::readInto(int rowIndex, RowData& data) const {
  const int n = columns_.count();
  if (data.values.count() != n) data.values = GridRowValues(n);
  else std::fill(data.values.raw().begin(), data.values.raw().end(), kv::Value());
  data.bookmark = kv::Value();
  data.fetched.assign(static_cast<std::size_t>(n), std::nullopt);
  data.style.reset();
  reading_ = true;
  try {
    if (reader_) reader_(rowIndex, data.bookmark, data.values);
    else emit const_cast<ReportGrid*>(this)->unboundReadData(rowIndex, data.bookmark, data.values);
  } catch (const std::exception&) {
    // A failing read leaves the rest of the row empty, as the handlers expect.
  }
  reading_ = false;
  ++readCount_;
  if (data.values.count() != columns_.count()) data.values.raw().resize(static_cast<std::size_t>(columns_.count()));
  if (data.bookmark.isEmpty()) data.bookmark = kv::Value(static_cast<std::int32_t>(rowIndex));
  if (bookmarks_.size() != static_cast<std::size_t>(itemCount_)) bookmarks_.assign(static_cast<std::size_t>(itemCount_), kv::Value());
  if (rowIndex >= 1 && rowIndex <= itemCount_) bookmarks_[static_cast<std::size_t>(rowIndex - 1)] = data.bookmark;
}

const ReportGrid::RowData& ReportGrid::readRow(int rowIndex) const {
  auto it = cache_.find(rowIndex);
  if (it != cache_.end()) return it->second;
  // Read first: a read handler may itself ask the grid for other rows.
  RowData d;
  readInto(rowIndex, d);
  if (cache_.size() >= kCacheRows) cache_.clear();
  return cache_.insert_or_assign(rowIndex, std::move(d)).first->second;
}

kv::Value ReportGrid::pendingOrRead(int rowIndex, int columnIndex) {
  if (pendingRowIndex_ == rowIndex) {
    auto p = pending_.find(columnIndex);
    if (p != pending_.end()) return p->second;
  }
  return cellValue(rowIndex, columnIndex);
}

kv::Value ReportGrid::cellValue(int rowIndex, int columnIndex) {
  const GridColumn* c = columns_.at(columnIndex);
  if (!c || rowIndex < 1 || rowIndex > itemCount_) return {};
  const RowData& d = readRow(rowIndex);
  if (c->fetchData_) {
    if (const auto& slot = d.fetched[static_cast<std::size_t>(columnIndex - 1)]) return *slot;
    kv::Value v;
    const kv::Value bm = d.bookmark;
    try {
      emit unboundFetchData(rowIndex, columnIndex, bm, v);
    } catch (const std::exception&) {
      v = kv::Value();
    }
    // The handler may have read other rows meanwhile: look the row up again.
    auto it = cache_.find(rowIndex);
    if (it != cache_.end()) it->second.fetched[static_cast<std::size_t>(columnIndex - 1)] = v;
    return v;
  }
  return d.values.raw()[static_cast<std::size_t>(columnIndex - 1)];
}

QString ReportGrid::displayText(const GridColumn& c, const kv::Value& v) const {
  if (v.isEmpty() || v.isNull()) return {};
  if (c.hasValueList_) {
    if (auto t = c.valueList_.textFor(v)) return *t;
  }
  try {
    if (!c.format_.isEmpty() && !v.isString()) return kv::formatValue(v, c.format_);
    if (v.type() == kv::VarType::Date) return kv::formatValue(v, QString());
    if (v.type() == kv::VarType::Boolean) return v.toBool() ? QStringLiteral("True") : QStringLiteral("False");
  } catch (const std::exception&) {
  }
  return v.toStringOr();
}

QString ReportGrid::groupValueText(const GridColumn& c, const kv::Value& v) const {
  if (c.hasValueList_) {
    if (auto t = c.valueList_.textFor(v)) return *t;
  }
  if (!c.groupFormat_.isEmpty() && !(v.isEmpty() || v.isNull())) {
    try {
      return kv::formatValue(v, c.groupFormat_);
    } catch (const std::exception&) {
    }
  }
  return displayText(c, v);
}

QString ReportGrid::cellText(int rowIndex, int columnIndex) {
  const GridColumn* c = columns_.at(columnIndex);
  if (!c) return {};
  return displayText(*c, pendingOrRead(rowIndex, columnIndex));
}

QString ReportGrid::valueListText(int columnIndex, const kv::Value& v) const {
  const GridColumn* c = columns_.at(columnIndex);
  if (!c || !c->hasValueList_) kv::raise(kv::err::SubscriptOutOfRange);
  auto t = c->valueList_.textFor(v);
  if (!t) kv::raise(kv::err::SubscriptOutOfRange);
  return *t;
}

// ---------------------------------------------------------------- format conditions

bool ReportGrid::conditionMatches(const GridFormatCondition& fc, const RowData& row) const {
  if (!fc.enabled_) return false;
  const GridColumn* c = columns_.at(fc.column_);
  if (!c) return false;
  kv::Value v = c->fetchData_ ? row.fetched[static_cast<std::size_t>(fc.column_ - 1)].value_or(kv::Value())
                              : row.values.raw()[static_cast<std::size_t>(fc.column_ - 1)];
  if (v.isNull()) return false;
  // A text compared with a value-list column compares with the text it shows.
  auto cmp = [&](const kv::Value& target) -> std::optional<int> {
    try {
      if (c->hasValueList_ && target.isString() && !v.isString()) {
        auto t = c->valueList_.textFor(v);
        if (!t) return std::nullopt;
        return kv::compareStrings(*t, target.toStringOr(), kv::CompareMode::Binary);
      }
      return kv::compare(v, target);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  auto r1 = cmp(fc.value1_);
  if (!r1) return false;
  switch (fc.op_) {
    case coEqual: return *r1 == 0;
    case coNotEqual: return *r1 != 0;
    case coGreaterThan: return *r1 > 0;
    case coLessThan: return *r1 < 0;
    case coGreaterOrEqual: return *r1 >= 0;
    case coLessOrEqual: return *r1 <= 0;
    case coBetween:
    case coNotBetween: {
      auto r2 = cmp(fc.value2_);
      if (!r2) return false;
      const bool in = *r1 >= 0 && *r2 <= 0;
      return fc.op_ == coBetween ? in : !in;
    }
    default: return false;
  }
}

GridFormatStyle ReportGrid::rowStyle(int rowIndex, int displayPos) const {
  const RowData& row = readRow(rowIndex);
  if (!row.style) {
    GridFormatStyle s;
    for (const auto& fc : conditions_.conds_) {
      if (!conditionMatches(*fc, row)) continue;
      const GridFormatStyle& fs = fc->style_;
      if (!s.fore_ && fs.fore_) s.fore_ = fs.fore_;
      if (!s.back_ && fs.back_) s.back_ = fs.back_;
      if (!s.bold_ && fs.bold_) s.bold_ = fs.bold_;
      if (!s.strike_ && fs.strike_) s.strike_ = fs.strike_;
      if (!s.italic_ && fs.italic_) s.italic_ = fs.italic_;
    }
    row.style = s;
  }
  GridFormatStyle s = *row.style;
  if (!s.back_) {
    const GridFormatStyle* alt = styles_.find(displayPos % 2 == 0 ? QStringLiteral("OddRow") : QStringLiteral("EvenRow"));
    if (alt && alt->back_) s.back_ = alt->back_;
  }
  if (!s.fore_) {
    if (const GridFormatStyle* def = styles_.find(QStringLiteral("Default")); def && def->fore_) s.fore_ = def->fore_;
  }
  return s;
}

// ---------------------------------------------------------------- layout of groups and order

void ReportGrid::ensureLayout() const {
  if (layoutDirty_) doLayout();
}

void ReportGrid::ensureKeys(const std::vector<int>& columns) const {
  bool have = keysValid_;
  for (int c : columns)
    if (!keys_.count(c)) have = false;
  if (have) return;
  keys_.clear();
  numericKeys_.clear();
  std::vector<std::pair<int, std::vector<kv::Value>*>> targets;
  for (int c : columns) {
    auto& vals = keys_[c];
    vals.resize(static_cast<std::size_t>(itemCount_));
    targets.emplace_back(c, &vals);
  }
  bool fetched = false;
  for (int c : columns)
    if (const GridColumn* col = columns_.at(c); col && col->fetchData_) fetched = true;
  RowData tmp;
  for (int r = 1; r <= itemCount_; ++r) {
    auto cached = cache_.find(r);
    const bool fromCache = cached != cache_.end();
    if (!fromCache) readInto(r, tmp);
    const RowData& d = fromCache ? cached->second : tmp;
    // Plain columns first; fetch handlers may read other rows and change the cache.
    for (auto& [c, vals] : targets) {
      const GridColumn* col = columns_.at(c);
      if ((col && col->fetchData_) || c < 1 || c > d.values.count()) continue;
      auto& cell = const_cast<RowData&>(d).values.raw()[static_cast<std::size_t>(c - 1)];
      (*vals)[static_cast<std::size_t>(r - 1)] = fromCache ? cell : std::move(cell);
    }
    if (!fetched) continue;
    const kv::Value bm = d.bookmark;
    for (auto& [c, vals] : targets) {
      const GridColumn* col = columns_.at(c);
      if (!col || !col->fetchData_) continue;
      kv::Value v;
      try {
        emit const_cast<ReportGrid*>(this)->unboundFetchData(r, c, bm, v);
      } catch (const std::exception&) {
      }
      (*vals)[static_cast<std::size_t>(r - 1)] = std::move(v);
    }
  }
  keysValid_ = true;
}

void ReportGrid::doLayout() const {
  layoutDirty_ = false;
  nodes_.clear();
  leaves_.clear();
  posOf_.clear();
  order_.clear();
  topGroups_ = 0;
  groupLevels_ = static_cast<int>(groups_.groups_.size());
  if (itemCount_ <= 0) return;
  if (groups_.groups_.empty() && sortKeys_.keys_.empty()) return;
  buildOrder();
}

void ReportGrid::buildOrder() const {
  const int n = itemCount_;
  std::vector<int> needed;
  for (const auto& g : groups_.groups_) needed.push_back(g.columnIndex);
  for (const auto& k : sortKeys_.keys_) needed.push_back(k.columnIndex);
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  ensureKeys(needed);

  order_.resize(static_cast<std::size_t>(n));
  std::iota(order_.begin(), order_.end(), 1);

  // Group levels: each row gets the rank of its value among the distinct values.
  const int levels = groupLevels_;
  std::vector<std::vector<std::uint32_t>> ranks(static_cast<std::size_t>(levels));
  for (int L = 0; L < levels; ++L) {
    const GridGroup& g = groups_.groups_[static_cast<std::size_t>(L)];
    const GridColumn* col = columns_.at(g.columnIndex);
    const int sortType = col ? col->sortType_ : stAuto;
    const auto& vals = keys_[g.columnIndex];
    std::vector<Atom> distinct;
    std::vector<std::uint32_t> id(static_cast<std::size_t>(n));
    std::unordered_map<double, std::uint32_t> byNum;
    QHash<QString, std::uint32_t> byStr;
    std::int64_t nullId = -1, otherId = -1;
    for (int r = 0; r < n; ++r) {
      Atom a = atomOf(vals[static_cast<std::size_t>(r)], sortType);
      std::uint32_t d;
      if (a.cls == 1) {
        auto [it, fresh] = byNum.try_emplace(a.num, static_cast<std::uint32_t>(distinct.size()));
        if (fresh) distinct.push_back(a);
        d = it->second;
      } else if (a.cls == 2) {
        auto it = byStr.find(a.str);
        if (it == byStr.end()) {
          it = byStr.insert(a.str, static_cast<std::uint32_t>(distinct.size()));
          distinct.push_back(a);
        }
        d = *it;
      } else if (a.cls == 0) {
        if (nullId < 0) {
          nullId = static_cast<std::int64_t>(distinct.size());
          distinct.push_back(a);
        }
        d = static_cast<std::uint32_t>(nullId);
      } else {
        if (otherId < 0) {
          otherId = static_cast<std::int64_t>(distinct.size());
          distinct.push_back(a);
        }
        d = static_cast<std::uint32_t>(otherId);
      }
      id[static_cast<std::size_t>(r)] = d;
    }
    std::vector<std::uint32_t> byRank(distinct.size());
    std::iota(byRank.begin(), byRank.end(), 0u);
    std::stable_sort(byRank.begin(), byRank.end(), [&](std::uint32_t a, std::uint32_t b) {
      const int c = compareAtoms(distinct[a], distinct[b]);
      return g.sortOrder == soDescending ? c > 0 : c < 0;
    });
    std::vector<std::uint32_t> rankOf(distinct.size());
    for (std::size_t i = 0; i < byRank.size(); ++i) rankOf[byRank[i]] = static_cast<std::uint32_t>(i);
    auto& rk = ranks[static_cast<std::size_t>(L)];
    rk.resize(static_cast<std::size_t>(n));
    for (int r = 0; r < n; ++r) rk[static_cast<std::size_t>(r)] = rankOf[id[static_cast<std::size_t>(r)]];
  }

  // Stable counting sort by the group ranks, innermost level first.
  if (levels > 0) {
    std::vector<int> tmp(static_cast<std::size_t>(n));
    for (int L = levels - 1; L >= 0; --L) {
      const auto& rk = ranks[static_cast<std::size_t>(L)];
      const std::uint32_t maxRank = *std::max_element(rk.begin(), rk.end());
      std::vector<int> start(static_cast<std::size_t>(maxRank) + 2, 0);
      for (int r : order_) ++start[rk[static_cast<std::size_t>(r - 1)] + 1];
      for (std::size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
      for (int r : order_) tmp[static_cast<std::size_t>(start[rk[static_cast<std::size_t>(r - 1)]]++)] = r;
      order_.swap(tmp);
    }
  }

  // Group nodes, level by level, each parent's children contiguous.
  if (levels > 0) {
    auto makeRuns = [&](int level, int begin, int end, int parent) {
      const auto& rk = ranks[static_cast<std::size_t>(level)];
      int count = 0;
      int i = begin;
      while (i < end) {
        const std::uint32_t rank = rk[static_cast<std::size_t>(order_[static_cast<std::size_t>(i)] - 1)];
        int j = i + 1;
        while (j < end && rk[static_cast<std::size_t>(order_[static_cast<std::size_t>(j)] - 1)] == rank) ++j;
        GroupNode node;
        node.parent = parent;
        node.pos = count++;
        node.level = level;
        node.rowBegin = i;
        node.rowEnd = j;
        const GridGroup& g = groups_.groups_[static_cast<std::size_t>(level)];
        node.value = keys_[g.columnIndex][static_cast<std::size_t>(order_[static_cast<std::size_t>(i)] - 1)];
        nodes_.push_back(std::move(node));
        i = j;
      }
      return count;
    };
    topGroups_ = makeRuns(0, 0, n, -1);
    int levelBegin = 0, levelEnd = static_cast<int>(nodes_.size());
    for (int L = 1; L < levels; ++L) {
      for (int p = levelBegin; p < levelEnd; ++p) {
        const int first = static_cast<int>(nodes_.size());
        const int begin = nodes_[static_cast<std::size_t>(p)].rowBegin;
        const int end = nodes_[static_cast<std::size_t>(p)].rowEnd;
        const int count = makeRuns(L, begin, end, p);
        nodes_[static_cast<std::size_t>(p)].firstChild = first;
        nodes_[static_cast<std::size_t>(p)].childCount = count;
      }
      levelBegin = levelEnd;
      levelEnd = static_cast<int>(nodes_.size());
    }
    for (int p = levelBegin; p < levelEnd; ++p) leaves_.push_back(p);
  }

  // Sort keys order the rows inside each last-level group (or all rows).
  if (!sortKeys_.keys_.empty()) {
    // Keys that are all numbers compare as plain doubles.
    struct KeyCol {
      std::vector<Atom> atoms;
      const std::vector<double>* nums = nullptr;
      int order;
    };
    std::vector<KeyCol> kc;
    for (const auto& k : sortKeys_.keys_) {
      const GridColumn* col = columns_.at(k.columnIndex);
      const int sortType = col ? col->sortType_ : stAuto;
      KeyCol c;
      c.order = k.sortOrder;
      const auto& vals = keys_[k.columnIndex];
      const long long cacheKey = static_cast<long long>(k.columnIndex) * 16 + sortType;
      auto cached = numericKeys_.find(cacheKey);
      if (cached == numericKeys_.end()) {
        std::vector<double> nums;
        nums.reserve(static_cast<std::size_t>(n));
        for (int r = 0; r < n; ++r) {
          const Atom a = atomOf(vals[static_cast<std::size_t>(r)], sortType);
          if (a.cls != 1) {
            nums.clear();
            break;
          }
          nums.push_back(a.num);
        }
        cached = numericKeys_.emplace(cacheKey, std::move(nums)).first;
      }
      if (!cached->second.empty() || n == 0) {
        c.nums = &cached->second;
      } else {
        c.atoms.reserve(static_cast<std::size_t>(n));
        for (int r = 0; r < n; ++r) c.atoms.push_back(atomOf(vals[static_cast<std::size_t>(r)], sortType));
      }
      kc.push_back(std::move(c));
    }
    auto less = [&](int a, int b) {
      for (const auto& c : kc) {
        int r;
        if (c.nums) {
          const double x = (*c.nums)[static_cast<std::size_t>(a - 1)], y = (*c.nums)[static_cast<std::size_t>(b - 1)];
          r = x < y ? -1 : (y < x ? 1 : 0);
        } else {
          r = compareAtoms(c.atoms[static_cast<std::size_t>(a - 1)], c.atoms[static_cast<std::size_t>(b - 1)]);
        }
        if (r != 0) return c.order == soDescending ? r > 0 : r < 0;
      }
      return false;
    };
    // One numeric key: sort (key, row) pairs, which keeps the comparisons in cache.
    if (kc.size() == 1 && kc[0].nums) {
      const auto& nums = *kc[0].nums;
      const bool desc = kc[0].order == soDescending;
      std::vector<std::pair<double, int>> tmp;
      auto sortRange = [&](int begin, int end) {
        tmp.clear();
        for (int p = begin; p < end; ++p) {
          const int r = order_[static_cast<std::size_t>(p)];
          tmp.emplace_back(nums[static_cast<std::size_t>(r - 1)], r);
        }
        if (desc) std::stable_sort(tmp.begin(), tmp.end(), [](const auto& x, const auto& y) { return y.first < x.first; });
        else std::stable_sort(tmp.begin(), tmp.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        for (int p = begin; p < end; ++p) order_[static_cast<std::size_t>(p)] = tmp[static_cast<std::size_t>(p - begin)].second;
      };
      if (levels == 0) sortRange(0, n);
      else
        for (int leaf : leaves_) sortRange(nodes_[static_cast<std::size_t>(leaf)].rowBegin, nodes_[static_cast<std::size_t>(leaf)].rowEnd);
      return;
    }
    if (levels == 0) {
      std::stable_sort(order_.begin(), order_.end(), less);
    } else {
      for (int leaf : leaves_) {
        const auto& nd = nodes_[static_cast<std::size_t>(leaf)];
        std::stable_sort(order_.begin() + nd.rowBegin, order_.begin() + nd.rowEnd, less);
      }
    }
  }
}

int ReportGrid::displayPosOf(int rowIndex) const {
  ensureLayout();
  if (order_.empty()) return rowIndex - 1;
  if (posOf_.size() != order_.size()) {
    posOf_.assign(order_.size(), 0);
    for (std::size_t i = 0; i < order_.size(); ++i) posOf_[static_cast<std::size_t>(order_[i] - 1)] = static_cast<int>(i);
  }
  return posOf_[static_cast<std::size_t>(rowIndex - 1)];
}

int ReportGrid::leafOfPos(int pos) const {
  auto it = std::upper_bound(leaves_.begin(), leaves_.end(), pos,
                             [this](int p, int node) { return p < nodes_[static_cast<std::size_t>(node)].rowBegin; });
  if (it == leaves_.begin()) return -1;
  return *(it - 1);
}

// ---------------------------------------------------------------- grid rows

bool ReportGrid::nodeExpanded(int node) const { return view_->isExpanded(model_->indexOfNode(node)); }

bool ReportGrid::nodeShown(int node) const {
  for (int p = nodes_[static_cast<std::size_t>(node)].parent; p >= 0; p = nodes_[static_cast<std::size_t>(p)].parent)
    if (!nodeExpanded(p)) return false;
  return true;
}

int ReportGrid::visibleCount(int node) const {
  const auto& nd = nodes_[static_cast<std::size_t>(node)];
  if (!nodeExpanded(node)) return 1;
  if (nd.childCount == 0) return 1 + nd.rowEnd - nd.rowBegin;
  int total = 1;
  for (int c = 0; c < nd.childCount; ++c) total += visibleCount(nd.firstChild + c);
  return total;
}

int ReportGrid::rowOfNode(int node) const {
  const auto& nd = nodes_[static_cast<std::size_t>(node)];
  int base = 0, first = 0;
  if (nd.parent >= 0) {
    base = rowOfNode(nd.parent);
    first = nodes_[static_cast<std::size_t>(nd.parent)].firstChild;
  }
  int row = base + 1;
  for (int k = 0; k < nd.pos; ++k) row += visibleCount(first + k);
  return row;
}

int ReportGrid::rowCount() const {
  ensureLayout();
  if (groupLevels_ == 0) return itemCount_;
  int total = 0;
  for (int t = 0; t < topGroups_; ++t) total += visibleCount(t);
  return total;
}

ReportGrid::Item ReportGrid::itemAt(int row) const {
  ensureLayout();
  Item it;
  if (row == -1 && addNew_) {
    it.kind = Item::NewRow;
    it.rowIndex = -1;
    return it;
  }
  if (row < 1) return it;
  if (groupLevels_ == 0) {
    if (row > itemCount_) return it;
    it.kind = Item::Data;
    it.rowIndex = orderAt(row - 1);
    return it;
  }
  int r = row;
  int first = 0, count = topGroups_;
  while (true) {
    bool found = false;
    for (int k = 0; k < count; ++k) {
      const int node = first + k;
      const int vc = visibleCount(node);
      if (r > vc) {
        r -= vc;
        continue;
      }
      found = true;
      if (r == 1) {
        it.kind = Item::Group;
        it.node = node;
        return it;
      }
      r -= 1;
      const auto& nd = nodes_[static_cast<std::size_t>(node)];
      if (nd.childCount == 0) {
        it.kind = Item::Data;
        it.rowIndex = orderAt(nd.rowBegin + r - 1);
        return it;
      }
      first = nd.firstChild;
      count = nd.childCount;
      break;
    }
    if (!found) return it;
  }
}

int ReportGrid::rowOfItem(const Item& it) const {
  switch (it.kind) {
    case Item::NewRow: return -1;
    case Item::Group: return nodeShown(it.node) ? rowOfNode(it.node) : 0;
    case Item::Data: {
      if (it.rowIndex < 1 || it.rowIndex > itemCount_) return 0;
      const int pos = displayPosOf(it.rowIndex);
      if (groupLevels_ == 0) return pos + 1;
      const int leaf = leafOfPos(pos);
      if (leaf < 0 || !nodeShown(leaf) || !nodeExpanded(leaf)) return 0;
      return rowOfNode(leaf) + 1 + (pos - nodes_[static_cast<std::size_t>(leaf)].rowBegin);
    }
    default: return 0;
  }
}

QModelIndex ReportGrid::modelIndexOfRow(int row) const {
  Item it = itemAt(row);
  const int column = std::max(0, view_->currentIndex().column());
  switch (it.kind) {
    case Item::NewRow: return model_->indexOfNewRow(column);
    case Item::Group: return model_->indexOfNode(it.node, column);
    case Item::Data: return model_->indexOfData(it.rowIndex, column);
    default: return {};
  }
}

int ReportGrid::rowOfIndex(const QModelIndex& index) const { return rowOfItem(model_->item(index)); }

int ReportGrid::row() const { return rowOfIndex(view_->currentIndex()); }

void ReportGrid::setRow(int row) {
  if (row == 0) {
    view_->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::Clear);
    return;
  }
  QModelIndex idx = modelIndexOfRow(row);
  if (!idx.isValid()) return;
  view_->setCurrentIndex(idx);
  view_->scrollTo(idx);
}

int ReportGrid::col() const {
  QModelIndex c = view_->currentIndex();
  return c.isValid() ? c.column() + 1 : 0;
}

void ReportGrid::setCol(int columnIndex) {
  QModelIndex c = view_->currentIndex();
  if (!c.isValid() || columnIndex < 1 || columnIndex > columns_.count()) return;
  view_->setCurrentIndex(c.sibling(c.row(), columnIndex - 1));
}

int ReportGrid::firstRow() const {
  QModelIndex top = view_->indexAt(QPoint(1, 1));
  return top.isValid() ? rowOfIndex(top) : 0;
}

void ReportGrid::setFirstRow(int row) {
  QModelIndex idx = modelIndexOfRow(row);
  if (idx.isValid()) view_->scrollTo(idx, QAbstractItemView::PositionAtTop);
}

int ReportGrid::rowIndex(int row) const {
  Item it = itemAt(row);
  return it.kind == Item::Data ? it.rowIndex : 0;
}

int ReportGrid::rowFromRowIndex(int rowIndex) const {
  Item it;
  it.kind = Item::Data;
  it.rowIndex = rowIndex;
  return rowOfItem(it);
}

bool ReportGrid::isGroupItem(int row) const { return itemAt(row).kind == Item::Group; }

kv::Value ReportGrid::rowBookmark(int rowIndex) {
  if (rowIndex < 1 || rowIndex > itemCount_) kv::raise(kv::err::SubscriptOutOfRange);
  if (bookmarks_.size() == static_cast<std::size_t>(itemCount_)) {
    const kv::Value& b = bookmarks_[static_cast<std::size_t>(rowIndex - 1)];
    if (!b.isEmpty()) return b;
  }
  return readRow(rowIndex).bookmark;
}

int ReportGrid::rowIndexFromBookmark(const kv::Value& bookmark) {
  auto same = [&](const kv::Value& b) {
    if (b.isEmpty()) return false;
    try {
      auto c = kv::compare(b, bookmark);
      return c && *c == 0;
    } catch (const std::exception&) {
      return false;
    }
  };
  for (int r = 1; r <= static_cast<int>(bookmarks_.size()); ++r)
    if (same(bookmarks_[static_cast<std::size_t>(r - 1)])) return r;
  for (int r = 1; r <= itemCount_; ++r) {
    if (bookmarks_.size() == static_cast<std::size_t>(itemCount_) && !bookmarks_[static_cast<std::size_t>(r - 1)].isEmpty()) continue;
    if (same(readRow(r).bookmark)) return r;
  }
  return 0;
}

QString ReportGrid::nodeCaption(int node) const {
  const auto& nd = nodes_[static_cast<std::size_t>(node)];
  if (!nd.captionDone) {
    const GridGroup& g = groups_.groups_[static_cast<std::size_t>(nd.level)];
    const GridColumn* c = columns_.at(g.columnIndex);
    const QString text = c ? groupValueText(*c, nd.value) : nd.value.toStringOr();
    nd.caption = QStringLiteral("%1: %2 (%3)").arg(c ? c->caption_ : QString(), text).arg(nd.rowEnd - nd.rowBegin);
    nd.captionDone = true;
  }
  return nd.caption;
}

QString ReportGrid::groupCaption(int row) const {
  Item it = itemAt(row);
  return it.kind == Item::Group ? nodeCaption(it.node) : QString();
}

int ReportGrid::editingRowIndex() const {
  if (editTarget_ != 0) return editTarget_;
  return model_->item(view_->currentIndex()).rowIndex;
}

kv::Value ReportGrid::value(int columnIndex) {
  // While an edit is reported, the edited row answers.
  if (editTarget_ == -1 || (editTarget_ > 0 && editTarget_ <= itemCount_)) {
    if (editTarget_ > 0) return pendingOrRead(editTarget_, columnIndex);
    auto p = pendingRowIndex_ == -1 ? pending_.find(columnIndex) : pending_.end();
    if (p != pending_.end()) return p->second;
    const GridColumn* c = columns_.at(columnIndex);
    return c ? c->default_ : kv::Value();
  }
  Item it = model_->item(view_->currentIndex());
  switch (it.kind) {
    case Item::Group: {
      const auto& nd = nodes_[static_cast<std::size_t>(it.node)];
      if (groups_.groups_[static_cast<std::size_t>(nd.level)].columnIndex == columnIndex) return nd.value;
      return {};
    }
    case Item::NewRow: {
      auto p = pendingRowIndex_ == -1 ? pending_.find(columnIndex) : pending_.end();
      if (p != pending_.end()) return p->second;
      const GridColumn* c = columns_.at(columnIndex);
      return c ? c->default_ : kv::Value();
    }
    case Item::Data: return pendingOrRead(it.rowIndex, columnIndex);
    default: return {};
  }
}

void ReportGrid::setValue(int columnIndex, const kv::Value& v) {
  if (!columns_.at(columnIndex)) kv::raise(kv::err::SubscriptOutOfRange);
  // While a custom editor closes, its value belongs to the row it was opened on, even
  // when the current row has already moved on.
  int target = editTarget_;
  if (target == 0) {
    Item it = model_->item(view_->currentIndex());
    if (it.kind != Item::Data && it.kind != Item::NewRow) return;
    target = it.rowIndex;
  }
  if (pendingRowIndex_ != target) {
    pending_.clear();
    pendingRowIndex_ = target;
  }
  pending_[columnIndex] = v;
  view_->viewport()->update();
}

// ---------------------------------------------------------------- rows and rebinding

void ReportGrid::setItemCount(int count) {
  count = std::max(0, count);
  if (count == itemCount_) return;
  if (reading_) {
    // Changed from inside a row read: applied once the read is over.
    QTimer::singleShot(0, this, [this, count] { setItemCount(count); });
    return;
  }
  resetRows(count, collapseOnLayout_);
}

void ReportGrid::rebind(bool collapse) { resetRows(itemCount_, collapse); }

void ReportGrid::resetRows(int count, bool collapse) {
  collapseOnLayout_ = collapse;
  model_->reset([this, count] {
    itemCount_ = std::max(0, count);
    cache_.clear();
    bookmarks_.clear();
    keys_.clear();
    numericKeys_.clear();
    keysValid_ = false;
    pending_.clear();
    pendingRowIndex_ = 0;
    layoutDirty_ = true;
  });
  lastRow_ = lastCol_ = 0;
  fitPending_ = true;
  if (!collapse && !groups_.groups_.empty()) view_->expandAll();
}

void ReportGrid::refreshGroups(bool collapse) {
  collapseOnLayout_ = collapse;
  invalidateLayout();
  updateGroupBox();
}

void ReportGrid::refetch() {
  cache_.clear();
  for (auto& n : nodes_) n.captionDone = false;
  view_->viewport()->update();
}

void ReportGrid::refetchRow(const kv::Value& bookmark) {
  const int r = rowIndexFromBookmark(bookmark);
  if (r == 0) return;
  cache_.erase(r);
  if (keysValid_) {
    RowData tmp;
    readInto(r, tmp);
    numericKeys_.clear();
    for (auto& [c, vals] : keys_)
      if (c >= 1 && c <= tmp.values.count()) vals[static_cast<std::size_t>(r - 1)] = tmp.values.raw()[static_cast<std::size_t>(c - 1)];
  }
  view_->viewport()->update();
}

QRegion ReportGrid::refetchRows(const std::vector<kv::Value>& bookmarks) {
  QRegion dirty;
  if (bookmarks.empty() || itemCount_ == 0) return dirty;
  // Row indexes of the bookmarks known so far; a row never read is not on screen.
  QHash<double, int> numeric;
  for (int r = 1; r <= static_cast<int>(bookmarks_.size()); ++r) {
    const kv::Value& b = bookmarks_[static_cast<std::size_t>(r - 1)];
    if (b.isNumberType()) numeric.insert(b.toDoubleOr(), r);
  }
  std::vector<bool> conditionColumn(static_cast<std::size_t>(columns_.count()) + 1, false);
  for (const auto& fc : conditions_.conds_)
    if (fc->enabled_ && fc->column_ >= 1 && fc->column_ <= columns_.count())
      conditionColumn[static_cast<std::size_t>(fc->column_)] = true;
  const QRect viewport = view_->viewport()->rect();
  // A row's place on screen comes from its first shown column (hidden ones have none).
  QHeaderView* header = view_->header();
  int shownSection = -1;
  for (int v = 0; v < header->count() && shownSection < 0; ++v)
    if (!header->isSectionHidden(header->logicalIndex(v))) shownSection = header->logicalIndex(v);
  if (shownSection < 0) return dirty;
  bool keysChanged = false;
  for (const kv::Value& bm : bookmarks) {
    int r = 0;
    if (bm.isNumberType()) r = numeric.value(bm.toDoubleOr(), 0);
    else if (!bm.isEmpty()) r = rowIndexFromBookmark(bm);
    if (r < 1 || r > itemCount_) continue;
    std::optional<GridRowValues> old;
    if (auto it = cache_.find(r); it != cache_.end()) {
      old = std::move(it->second.values);
      cache_.erase(it);
    }
    if (keysValid_ && !keys_.empty()) {
      const RowData& d = readRow(r);
      for (auto& [c, vals] : keys_) {
        if (c < 1 || c > d.values.count()) continue;
        kv::Value& key = vals[static_cast<std::size_t>(r - 1)];
        const kv::Value& now = d.values.raw()[static_cast<std::size_t>(c - 1)];
        if (!key.sameAs(now)) {
          key = now;
          keysChanged = true;
        }
      }
    }
    const QModelIndex first = model_->indexOfData(r, 0);
    if (!first.isValid()) continue;
    const QRect place = view_->visualRect(first.sibling(first.row(), shownSection));
    const QRect rowRect(viewport.left(), place.top(), viewport.width(), place.height());
    if (!rowRect.intersects(viewport)) continue;
    const RowData& now = readRow(r);
    bool wholeRow = !old || old->count() != now.values.count();
    std::vector<int> changed;
    if (!wholeRow) {
      for (int c = 1; c <= now.values.count(); ++c) {
        const GridColumn* col = columns_.at(c);
        const bool differs = !old->raw()[static_cast<std::size_t>(c - 1)].sameAs(now.values.raw()[static_cast<std::size_t>(c - 1)]);
        if (differs && conditionColumn[static_cast<std::size_t>(c)]) wholeRow = true;
        if (differs || (col && (col->fetchData_ || col->icons_))) changed.push_back(c);
      }
      // Fetched and picture cells follow the row: they repaint only when it changed.
      bool any = false;
      for (int c : changed) {
        const GridColumn* col = columns_.at(c);
        if (!col || (!col->fetchData_ && !col->icons_)) any = true;
      }
      if (!any) changed.clear();
    }
    if (wholeRow) {
      dirty += rowRect;
      continue;
    }
    for (int c : changed) {
      const QRect cell = view_->visualRect(first.sibling(first.row(), c - 1));
      if (!cell.isEmpty()) dirty += cell.intersected(viewport);
    }
  }
  if (keysChanged) numericKeys_.clear();
  if (!dirty.isEmpty()) view_->viewport()->update(dirty);
  return dirty;
}

bool ReportGrid::isEditing() const {
  return view_->editorOpen() || customEditColumn_ != 0 || !pending_.empty() ||
         (addNew_ && row() == -1);
}

void ReportGrid::expandAll() {
  ensureLayout();
  view_->expandAll();
}

void ReportGrid::collapseAll() {
  ensureLayout();
  view_->collapseAll();
}

void ReportGrid::expandSelection() {
  ensureLayout();
  QModelIndexList rows = view_->selectionModel()->selectedRows(0);
  rows.append(view_->currentIndex().sibling(view_->currentIndex().row(), 0));
  for (const QModelIndex& i : rows)
    if (model_->item(i).kind == Item::Group) view_->expand(i);
}

bool ReportGrid::isExpanded(int row) const {
  Item it = itemAt(row);
  return it.kind == Item::Group && nodeExpanded(it.node);
}

void ReportGrid::setExpanded(int row, bool on) {
  Item it = itemAt(row);
  if (it.kind == Item::Group) view_->setExpanded(model_->indexOfNode(it.node), on);
}

// ---------------------------------------------------------------- current row, editing

void ReportGrid::onCurrentChanged(const QModelIndex& current, const QModelIndex&) {
  if (customEditColumn_ != 0) finishCustomEdit();
  Item now = model_->item(current);
  if (!pending_.empty() && !committing_ && (now.kind == Item::None || now.rowIndex != pendingRowIndex_ || now.kind == Item::Group)) {
    commitRow();
  }
  const int newRow = row();
  const int newCol = col();
  const int prevRow = lastRow_, prevCol = lastCol_;
  lastRow_ = newRow;
  lastCol_ = newCol;
  if (newRow != prevRow || newCol != prevCol) emit rowColChange(prevRow, prevCol);
}

void ReportGrid::commitRow() {
  // An open custom editor hands its value over first.
  if (customEditColumn_ != 0 && !committing_) finishCustomEdit();
  if (pending_.empty() || committing_) return;
  committing_ = true;
  const int ri = pendingRowIndex_;
  GridRowValues values(columns_.count());
  for (int c = 1; c <= columns_.count(); ++c) {
    if (ri == -1) values.setValue(c, columns_.item(c).default_);
    else if (ri >= 1 && ri <= itemCount_) values.setValue(c, cellValue(ri, c));
  }
  for (const auto& [c, v] : pending_)
    if (c >= 1 && c <= values.count()) values.setValue(c, v);
  if (ri == -1) {
    emit addRow(values);
    pending_.clear();
    pendingRowIndex_ = 0;
    emit rowInserted();
  } else if (ri >= 1 && ri <= itemCount_) {
    kv::Value bm = rowBookmark(ri);
    emit updateRow(ri, bm, values);
    pending_.clear();
    pendingRowIndex_ = 0;
    cache_.erase(ri);
  } else {
    pending_.clear();
    pendingRowIndex_ = 0;
  }
  committing_ = false;
  view_->viewport()->update();
}

void ReportGrid::discardRowChanges() {
  pending_.clear();
  pendingRowIndex_ = 0;
  view_->viewport()->update();
}

bool ReportGrid::deleteCurrentRow() {
  Item it = model_->item(view_->currentIndex());
  if (it.kind != Item::Data) return false;
  bool cancel = false;
  kv::Value bm = rowBookmark(it.rowIndex);
  emit deleteRow(it.rowIndex, bm, cancel);
  if (cancel) return false;
  rowDeleted(it.rowIndex, bm);
  resetRows(itemCount_ - 1, collapseOnLayout_);
  return true;
}

void ReportGrid::setAllowEdit(bool on) {
  allowEdit_ = on;
  view_->viewport()->update();
}

void ReportGrid::setAllowAddNew(bool on) {
  if (on == addNew_) return;
  resetKeepingExpansion([this, on] {
    addNew_ = on;
    if (!on && pendingRowIndex_ == -1) {
      pending_.clear();
      pendingRowIndex_ = 0;
    }
  });
}

void ReportGrid::startCustomEdit(const QModelIndex& index) {
  const int column = index.column() + 1;
  customEditColumn_ = column;
  customEditRowIndex_ = model_->item(index).rowIndex;
  emit beginCustomEdit(column);
  bool visible = true;
  QRect cell = view_->visualRect(index);
  cell.moveTopLeft(view_->viewport()->mapTo(this, cell.topLeft()));
  emit placeCustomEditor(column, cell, visible);
}

void ReportGrid::finishCustomEdit() {
  const int column = customEditColumn_;
  customEditColumn_ = 0;
  const int before = editTarget_;
  editTarget_ = customEditRowIndex_;
  emit endCustomEdit(column);
  editTarget_ = before;
}

// ---------------------------------------------------------------- selection

void ReportGrid::setMultiSelect(bool on) {
  multiSelect_ = on;
  view_->setSelectionMode(on ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
}

template <class F>
void ReportGrid::forEachRow(bool expandedOnly, F&& fn) const {
  ensureLayout();
  int row = 0;
  if (groupLevels_ == 0) {
    for (int p = 0; p < itemCount_; ++p) {
      Item it;
      it.kind = Item::Data;
      it.rowIndex = orderAt(p);
      if (!fn(++row, it, model_->index(p + model_->topOffset(), 0))) return;
    }
    return;
  }
  std::function<bool(int)> visit = [&](int node) -> bool {
    Item it;
    it.kind = Item::Group;
    it.node = node;
    const QModelIndex nodeIndex = model_->indexOfNode(node);
    if (!fn(++row, it, nodeIndex)) return false;
    if (expandedOnly && !view_->isExpanded(nodeIndex)) return true;
    const auto& nd = nodes_[static_cast<std::size_t>(node)];
    if (nd.childCount > 0) {
      for (int c = 0; c < nd.childCount; ++c)
        if (!visit(nd.firstChild + c)) return false;
      return true;
    }
    for (int p = nd.rowBegin; p < nd.rowEnd; ++p) {
      Item d;
      d.kind = Item::Data;
      d.rowIndex = orderAt(p);
      if (!fn(++row, d, model_->index(p - nd.rowBegin, 0, nodeIndex))) return false;
    }
    return true;
  };
  for (int t = 0; t < topGroups_; ++t)
    if (!visit(t)) return;
}

std::vector<GridSelectedItem> ReportGrid::selectedItems() const {
  std::vector<GridSelectedItem> out;
  QItemSelectionModel* sel = view_->selectionModel();
  if (!sel->hasSelection()) return out;
  auto* self = const_cast<ReportGrid*>(this);
  forEachRow(true, [&](int row, const Item& it, const QModelIndex& index) {
    if (sel->isRowSelected(index.row(), index.parent())) {
      GridSelectedItem s;
      s.row = row;
      s.isGroup = it.kind == Item::Group;
      s.rowIndex = it.kind == Item::Data ? it.rowIndex : 0;
      if (it.kind == Item::Data) s.bookmark = self->rowBookmark(it.rowIndex);
      out.push_back(std::move(s));
    }
    return true;
  });
  return out;
}

void ReportGrid::selectRows(const std::vector<int>& rows) {
  QItemSelection selection;
  for (int r : rows) {
    QModelIndex idx = modelIndexOfRow(r);
    if (idx.isValid()) selection.select(idx.sibling(idx.row(), 0), idx.sibling(idx.row(), model_->columnCount() - 1));
  }
  view_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void ReportGrid::selectAll() { view_->selectAll(); }
void ReportGrid::clearSelection() { view_->clearSelection(); }

// ---------------------------------------------------------------- appearance

bool ReportGrid::groupByBoxVisible() const { return !groupBox_->isHidden(); }
void ReportGrid::setGroupByBoxVisible(bool on) { groupBox_->setVisible(on); }

void ReportGrid::setGroupByBoxInfoText(const QString& text) {
  groupBoxText_ = text;
  updateGroupBox();
}

void ReportGrid::setHeaderHeight(int pixels) { view_->header()->setFixedHeight(std::max(12, pixels)); }

void ReportGrid::setImages(const QList<QIcon>& images) {
  images_ = images;
  view_->viewport()->update();
}

int ReportGrid::columnFromPoint(int x, int y) const {
  QHeaderView* header = view_->header();
  const QPoint inHeader = header->mapFrom(this, QPoint(x, y));
  if (header->isVisible() && header->rect().contains(inHeader)) {
    const int logical = header->logicalIndexAt(inHeader.x());
    return logical >= 0 ? logical + 1 : 0;
  }
  const QPoint p = view_->viewport()->mapFrom(this, QPoint(x, y));
  if (!view_->viewport()->rect().contains(p)) return 0;
  if (!view_->indexAt(p).isValid()) return 0;
  const int logical = header->logicalIndexAt(p.x());
  return logical >= 0 ? logical + 1 : 0;
}

void ReportGrid::headerClicked(int section) {
  const int column = section + 1;
  emit columnHeaderClick(column);
  if (!headerSort_) return;
  if (sortKeys_.count() == 1 && sortKeys_.item(1).columnIndex == column) {
    sortKeys_.setSortOrder(1, sortKeys_.item(1).sortOrder == soAscending ? soDescending : soAscending);
  } else {
    sortKeys_.keys_.clear();
    sortKeys_.add(column, soAscending);
  }
}

void ReportGrid::addGroupFromBox(int columnIndex, int position) {
  if (!columns_.at(columnIndex) || groups_.containsColumn(columnIndex)) return;
  emit groupsChanging();
  groups_.add(columnIndex, soAscending, position);
  emit groupsChange(columnIndex, gcAdded);
  emit afterGroupChange();
}

void ReportGrid::removeGroupFromBox(int position) {
  if (position < 1 || position > groups_.count()) return;
  const int column = groups_.item(position).columnIndex;
  emit groupsChanging();
  groups_.remove(position);
  emit groupsChange(column, gcRemoved);
  emit afterGroupChange();
}

bool ReportGrid::eventFilter(QObject* watched, QEvent* event) {
  QHeaderView* header = view_->header();
  if (watched == header->viewport() && event->type() == QEvent::ContextMenu) {
    auto* e = static_cast<QContextMenuEvent*>(event);
    const int column = header->logicalIndexAt(e->pos()) + 1;
    QMenu menu(this);
    if (column > 0) {
      if (!groups_.containsColumn(column)) {
        menu.addAction(tr("Group By This Column"), this, [this, column] { addGroupFromBox(column, 0); });
      } else {
        for (int i = 1; i <= groups_.count(); ++i)
          if (groups_.item(i).columnIndex == column)
            menu.addAction(tr("Remove From Grouping"), this, [this, i] { removeGroupFromBox(i); });
      }
    }
    QAction* box = menu.addAction(tr("Group By Box"));
    box->setCheckable(true);
    box->setChecked(groupByBoxVisible());
    connect(box, &QAction::toggled, this, [this](bool on) { setGroupByBoxVisible(on); });
    menu.exec(e->globalPos());
    return true;
  }
  if (watched == header->viewport()) {
    if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
      auto* e = static_cast<QDragMoveEvent*>(event);
      if (e->mimeData()->hasFormat(kGroupMime)) {
        e->acceptProposedAction();
        return true;
      }
    } else if (event->type() == QEvent::Drop) {
      auto* e = static_cast<QDropEvent*>(event);
      if (e->mimeData()->hasFormat(kGroupMime)) {
        e->acceptProposedAction();
        const int position = QString::fromLatin1(e->mimeData()->data(kGroupMime)).toInt();
        QMetaObject::invokeMethod(this, [this, position] { removeGroupFromBox(position); }, Qt::QueuedConnection);
        return true;
      }
    } else if (event->type() == QEvent::MouseButtonPress) {
      auto* e = static_cast<QMouseEvent*>(event);
      pressSection_ = e->button() == Qt::LeftButton ? header->logicalIndexAt(e->position().toPoint()) : -1;
      pressPos_ = e->position().toPoint();
    } else if (event->type() == QEvent::MouseButtonRelease) {
      pressSection_ = -1;
    } else if (event->type() == QEvent::MouseMove && pressSection_ >= 0 && groupByBoxVisible()) {
      auto* e = static_cast<QMouseEvent*>(event);
      // Dragging a header up out of the header row carries the column to the group box.
      if (e->position().y() < -4) {
        const int section = pressSection_;
        pressSection_ = -1;
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(pressPos_), header->viewport()->mapToGlobal(QPointF(pressPos_)),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(header->viewport(), &release);
        auto* drag = new QDrag(this);
        auto* mime = new QMimeData;
        mime->setData(kColumnMime, QByteArray::number(section + 1));
        drag->setMimeData(mime);
        drag->exec(Qt::CopyAction);
        return true;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------- copy and print

QString ReportGrid::copyText(bool selectedOnly, bool withHeader) {
  QHeaderView* header = view_->header();
  std::vector<int> cols;
  for (int v = 0; v < header->count(); ++v) {
    const int logical = header->logicalIndex(v);
    if (!header->isSectionHidden(logical)) cols.push_back(logical + 1);
  }
  QStringList lines;
  if (withHeader) {
    QStringList cells;
    for (int c : cols) cells << cleanCell(columns_.item(c).caption_);
    lines << cells.join(QLatin1Char('\t'));
  }
  auto emitRow = [&](const Item& it) {
    QStringList cells;
    if (it.kind == Item::Group) {
      cells << cleanCell(nodeCaption(it.node));
    } else {
      for (int c : cols) cells << cleanCell(cellText(it.rowIndex, c));
    }
    lines << cells.join(QLatin1Char('\t'));
  };
  if (selectedOnly) {
    QItemSelectionModel* sel = view_->selectionModel();
    forEachRow(true, [&](int, const Item& it, const QModelIndex& index) {
      if (sel->isRowSelected(index.row(), index.parent())) emitRow(it);
      return true;
    });
  } else {
    forEachRow(false, [&](int, const Item& it, const QModelIndex&) {
      emitRow(it);
      return true;
    });
  }
  return lines.join(QLatin1Char('\n')) + (lines.isEmpty() ? QString() : QStringLiteral("\n"));
}

void ReportGrid::copyToClipboard(bool selectedOnly, bool withHeader) {
  QApplication::clipboard()->setText(copyText(selectedOnly, withHeader));
}

void ReportGrid::print(QPrinter& printer, const QString& title) {
  QPainter painter;
  if (!painter.begin(&printer)) return;
  QHeaderView* header = view_->header();
  std::vector<int> cols;
  int total = 0;
  for (int v = 0; v < header->count(); ++v) {
    const int logical = header->logicalIndex(v);
    if (header->isSectionHidden(logical)) continue;
    cols.push_back(logical + 1);
    total += columnWidth(logical + 1);
  }
  const QRectF page = printer.pageRect(QPrinter::DevicePixel).translated(-printer.pageRect(QPrinter::DevicePixel).topLeft());
  QFont font = styles_.defaultFont().value_or(this->font());
  font.setPointSizeF(9);
  painter.setFont(font);
  const qreal lineH = QFontMetricsF(font, &printer).height() * 1.4;
  const qreal scale = total > 0 ? page.width() / total : 1.0;
  std::vector<qreal> widths;
  for (int c : cols) widths.push_back(columnWidth(c) * scale);
  QFont bold = font;
  bold.setBold(true);
  const QPalette pal = palette();
  qreal y = 0;
  int pageNo = 1;
  auto drawHeader = [&] {
    y = 0;
    if (!title.isEmpty()) {
      painter.setFont(bold);
      painter.drawText(QRectF(0, y, page.width(), lineH), Qt::AlignLeft | Qt::AlignVCenter, title);
      painter.drawText(QRectF(0, y, page.width(), lineH), Qt::AlignRight | Qt::AlignVCenter, QString::number(pageNo));
      y += lineH * 1.5;
    }
    painter.setFont(bold);
    qreal x = 0;
    painter.fillRect(QRectF(0, y, page.width(), lineH), QColor(225, 225, 225));
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const GridColumn& c = columns_.item(cols[i]);
      const Qt::Alignment a = c.headerAlign_ == gaRight ? Qt::AlignRight : c.headerAlign_ == gaCenter ? Qt::AlignHCenter : Qt::AlignLeft;
      painter.drawText(QRectF(x + 3, y, widths[i] - 6, lineH), Qt::AlignVCenter | a, c.caption_);
      x += widths[i];
    }
    y += lineH;
    painter.drawLine(QPointF(0, y), QPointF(page.width(), y));
    painter.setFont(font);
  };
  drawHeader();
  forEachRow(false, [&](int, const Item& it, const QModelIndex&) {
    if (y + lineH > page.height()) {
      printer.newPage();
      ++pageNo;
      drawHeader();
    }
    if (it.kind == Item::Group) {
      const int level = nodes_[static_cast<std::size_t>(it.node)].level;
      painter.fillRect(QRectF(0, y, page.width(), lineH), QColor(240, 240, 240));
      painter.setFont(bold);
      painter.setPen(Qt::black);
      painter.drawText(QRectF(3 + level * 12, y, page.width(), lineH), Qt::AlignVCenter | Qt::AlignLeft, nodeCaption(it.node));
      painter.setFont(font);
    } else {
      const GridFormatStyle s = rowStyle(it.rowIndex, 1);
      QFont f = font;
      if (s.fontBold()) f.setBold(*s.fontBold());
      if (s.fontStrikethru()) f.setStrikeOut(*s.fontStrikethru());
      painter.setFont(f);
      painter.setPen(s.foreColor() ? GridColors::fromOle(*s.foreColor(), pal) : QColor(Qt::black));
      qreal x = 0;
      for (std::size_t i = 0; i < cols.size(); ++i) {
        const GridColumn& c = columns_.item(cols[i]);
        Qt::Alignment a = c.textAlign_ == gaRight ? Qt::AlignRight : c.textAlign_ == gaCenter ? Qt::AlignHCenter : Qt::AlignLeft;
        painter.drawText(QRectF(x + 3, y, widths[i] - 6, lineH), a | Qt::AlignVCenter, cellText(it.rowIndex, cols[i]));
        x += widths[i];
      }
      painter.setFont(font);
      painter.setPen(Qt::black);
    }
    y += lineH;
    return true;
  });
  painter.end();
}

bool ReportGrid::printToPdf(const QString& path, const QString& title) {
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(path);
  printer.setPageOrientation(QPageLayout::Landscape);
  print(printer, title);
  return QFileInfo::exists(path);
}

// ---------------------------------------------------------------- layout string

QString ReportGrid::layoutString() const {
  QStringList lines;
  lines << QStringLiteral("KorvaneGridLayout 1");
  for (int i = 1; i <= columns_.count(); ++i) {
    const GridColumn& c = columns_.item(i);
    lines << QStringLiteral("column %1 %2 %3 %4 %5")
                 .arg(enc(c.key_.isEmpty() ? QString::number(i) : c.key_))
                 .arg(columnPosition(i))
                 .arg(columnWidth(i))
                 .arg(c.visible_ ? 1 : 0)
                 .arg(enc(c.caption_));
  }
  auto keyOf = [this](int index) {
    const GridColumn* c = columns_.at(index);
    return enc(c && !c->key_.isEmpty() ? c->key_ : QString::number(index));
  };
  for (const auto& g : groups_.groups_) lines << QStringLiteral("group %1 %2").arg(keyOf(g.columnIndex)).arg(g.sortOrder);
  for (const auto& k : sortKeys_.keys_) lines << QStringLiteral("sort %1 %2").arg(keyOf(k.columnIndex)).arg(k.sortOrder);
  lines << QStringLiteral("groupbox %1").arg(groupByBoxVisible() ? 1 : 0);
  return lines.join(QLatin1Char('\n'));
}

void ReportGrid::restoreLayout(const QString& layout) {
  const QStringList lines = layout.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  if (lines.isEmpty() || !lines.first().startsWith(QLatin1String("KorvaneGridLayout"))) return;
  auto columnOf = [this](const QString& encodedKey) -> int {
    const QString key = dec(encodedKey);
    if (const GridColumn* c = columns_.find(key)) return c->index_;
    bool ok = false;
    const int n = key.toInt(&ok);
    if (ok && columns_.at(n) && columns_.at(n)->key_.isEmpty()) return n;
    return 0;
  };
  std::vector<std::pair<int, int>> positions;  // position, column
  std::vector<GridGroup> groups;
  std::vector<GridSortKey> keys;
  bool sawGroups = false, sawKeys = false;
  for (const QString& line : lines.mid(1)) {
    const QStringList f = line.split(QLatin1Char(' '));
    if (f.size() >= 6 && f[0] == QLatin1String("column")) {
      const int c = columnOf(f[1]);
      if (!c) continue;
      bool okPos = false, okWidth = false;
      const int pos = f[2].toInt(&okPos);
      const int width = f[3].toInt(&okWidth);
      GridColumn& col = columns_.item(c);
      col.caption_ = dec(f[5]);
      col.visible_ = f[4] != QLatin1String("0");
      if (okWidth && width > 0) {
        col.width_ = width;
        col.widthSet_ = true;
      }
      if (okPos) positions.emplace_back(pos, c);
    } else if (f.size() >= 3 && f[0] == QLatin1String("group")) {
      sawGroups = true;
      if (const int c = columnOf(f[1])) groups.push_back({c, f[2].toInt() == soDescending ? soDescending : soAscending});
    } else if (f.size() >= 3 && f[0] == QLatin1String("sort")) {
      sawKeys = true;
      if (const int c = columnOf(f[1])) keys.push_back({c, f[2].toInt() == soDescending ? soDescending : soAscending});
    } else if (f.size() >= 2 && f[0] == QLatin1String("groupbox")) {
      setGroupByBoxVisible(f[1] == QLatin1String("1"));
    }
  }
  applyColumnsToView();
  for (int i = 1; i <= columns_.count(); ++i) emit model_->headerDataChanged(Qt::Horizontal, i - 1, i - 1);
  std::sort(positions.begin(), positions.end());
  for (const auto& [pos, c] : positions) setColumnPosition(c, pos);
  if (sawGroups || sawKeys) {
    if (sawGroups) groups_.groups_ = groups;
    if (sawKeys) sortKeys_.keys_ = keys;
    invalidateLayout();
  }
  updateGroupBox();
}

}  // namespace kv::widgets
