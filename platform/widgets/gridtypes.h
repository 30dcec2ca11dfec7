#pragma once
// Building blocks of the report grid: value lists, format styles and conditions,
// columns, groups and sort keys, and the row-values buffer that row reads fill.
//
// Indexes are 1-based as the grid's object model counts them (column 1 is the
// first column added; group 1 is the outermost grouping). Colours are OLE colour
// values: 0x00BBGGRR, or 0x800000nn for system colour nn.

#include <QColor>
#include <QFont>
#include <QHash>
#include <QPalette>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "automation/value.h"
#include "kv_widgets_export.h"

namespace kv::widgets {

class ReportGrid;

// OLE colour to a Qt colour; system colours map to the palette's roles.
struct KV_WIDGETS_EXPORT GridColors {
  static QColor fromOle(std::uint32_t ole, const QPalette& palette);
};

// Column text alignment codes.
enum GridAlignment : int { gaLeft = 0, gaCenter = 1, gaRight = 2 };

// How a column compares its values when sorting and grouping.
enum GridSortType : int {
  stAuto = 0,      // by the values' own types
  stText = 1,      // as text
  stNumeric = 2,   // as numbers (numeric text too)
  stDate = 3,      // by the calendar day only
  stDateTime = 4,  // by date and time
};

// Sort order codes of groups and sort keys.
enum GridSortOrder : int { soAscending = 1, soDescending = -1 };

// Cell editors.
enum GridEditType : int { etNone = 0, etTextBox = 1, etCustom = 2 };

// Format-condition operators.
enum GridConditionOperator : int {
  coEqual = 0,
  coNotEqual = 1,
  coGreaterThan = 2,
  coLessThan = 3,
  coGreaterOrEqual = 4,
  coLessOrEqual = 5,
  coBetween = 6,
  coNotBetween = 7,
};

// Group change operations reported by groupsChange.
enum GridGroupChange : int { gcAdded = 0, gcRemoved = 1 };

// The texts of a value list by value, indexed once as it is made and never changed
// after: any thread may read one, such as a report's fill on its worker thread, which
// is handed the list's texts as they stood when it started.
class KV_WIDGETS_EXPORT GridValueTexts {
 public:
  struct Item {
    kv::Value value;
    QString text;
  };
  explicit GridValueTexts(const std::vector<Item>& items);
  // The text of the entry for a value (the first entry of a value); nullopt when none.
  std::optional<QString> textFor(const kv::Value& v) const;

 private:
  std::vector<QString> texts_;
  QHash<double, int> byNumber_;
  QHash<QString, int> byText_;
};

// Pairs of stored value and shown text; the cell shows the text of its value. The list
// belongs to its grid's thread: its lookups index it lazily.
class KV_WIDGETS_EXPORT GridValueList {
 public:
  using Item = GridValueTexts::Item;
  void add(const kv::Value& value, const QString& text);
  void clear();
  int count() const { return static_cast<int>(items_.size()); }
  const Item& item(int i) const;  // 1-based; error 9 outside
  // The text of the entry for a value (looked up by value); nullopt when none.
  std::optional<QString> textFor(const kv::Value& v) const { return index().textFor(v); }
  // The list's texts as they stand now, for a reader on another thread to keep.
  std::shared_ptr<const GridValueTexts> texts() const;

 private:
  friend class GridColumn;
  friend class GridColumns;
  void changed();
  const GridValueTexts& index() const;
  std::vector<Item> items_;
  mutable std::shared_ptr<const GridValueTexts> texts_;  // made on first use after a change
  ReportGrid* grid_ = nullptr;
};

// Text attributes applied to rows: each attribute is either set or left alone.
class KV_WIDGETS_EXPORT GridFormatStyle {
 public:
  std::optional<std::uint32_t> foreColor() const { return fore_; }
  std::optional<std::uint32_t> backColor() const { return back_; }
  std::optional<bool> fontBold() const { return bold_; }
  std::optional<bool> fontStrikethru() const { return strike_; }
  std::optional<bool> fontItalic() const { return italic_; }
  void setForeColor(std::uint32_t ole);
  void setBackColor(std::uint32_t ole);
  void setFontBold(bool on);
  void setFontStrikethru(bool on);
  void setFontItalic(bool on);
  // Copies the attributes of another style (for example a named style).
  void assign(const GridFormatStyle& other);
  bool isEmpty() const { return !fore_ && !back_ && !bold_ && !strike_ && !italic_; }

 private:
  friend class ReportGrid;
  friend class GridFormatStyles;
  friend class GridFormatConditions;
  void changed();
  std::optional<std::uint32_t> fore_, back_;
  std::optional<bool> bold_, strike_, italic_;
  ReportGrid* grid_ = nullptr;
};

// A rule that styles every row whose cell in one column passes a comparison.
class KV_WIDGETS_EXPORT GridFormatCondition {
 public:
  const QString& key() const { return key_; }
  int columnIndex() const { return column_; }
  int conditionOperator() const { return op_; }
  const kv::Value& value1() const { return value1_; }
  const kv::Value& value2() const { return value2_; }
  bool enabled() const { return enabled_; }
  void setEnabled(bool on);
  GridFormatStyle& formatStyle() { return style_; }
  const GridFormatStyle& formatStyle() const { return style_; }

 private:
  friend class GridFormatConditions;
  friend class ReportGrid;
  QString key_;
  int column_ = 0;
  int op_ = coEqual;
  kv::Value value1_, value2_;
  bool enabled_ = true;
  GridFormatStyle style_;
  ReportGrid* grid_ = nullptr;
};

class KV_WIDGETS_EXPORT GridColumn {
 public:
  int index() const { return index_; }
  const QString& key() const { return key_; }
  QString caption() const { return caption_; }
  void setCaption(const QString& caption);
  const QString& dataField() const { return dataField_; }
  void setDataField(const QString& field) { dataField_ = field; }
  bool visible() const { return visible_; }
  void setVisible(bool on);
  // Position among the columns from the left, 1 = first (hidden columns count).
  int colPosition() const;
  void setColPosition(int position);
  int width() const;  // pixels
  void setWidth(int pixels);
  // True while the grid sizes the column to its texts: no width was set by code, a
  // restored layout or the user since it was added or handed back to the fitting.
  bool widthFitted() const { return !widthSet_; }
  // Hands the width back to the fitting: the current width stays until the grid next
  // fits the column (at the first paint with rows after a rebind).
  void setWidthFitted() { widthSet_ = false; }
  int headerAlignment() const { return headerAlign_; }
  void setHeaderAlignment(int code);
  int textAlignment() const { return textAlign_; }
  void setTextAlignment(int code);
  QString format() const { return format_; }
  void setFormat(const QString& format);
  QString groupFormat() const { return groupFormat_; }
  void setGroupFormat(const QString& format);
  int sortType() const { return sortType_; }
  void setSortType(int type);
  bool hasValueList() const { return hasValueList_; }
  void setHasValueList(bool on);
  GridValueList& valueList() { return valueList_; }
  const GridValueList& valueList() const { return valueList_; }
  // A fetched column: its cells are asked for one by one (unboundFetchData).
  bool fetchData() const { return fetchData_; }
  void setFetchData(bool on);
  // A column whose cells show a picture chosen per row (fetchIcon).
  bool showsIcons() const { return icons_; }
  void setShowsIcons(bool on);
  int editType() const { return editType_; }
  void setEditType(int type) { editType_ = type; }
  int maxLength() const { return maxLength_; }
  void setMaxLength(int n) { maxLength_ = n; }
  kv::Value defaultValue() const { return default_; }
  void setDefaultValue(const kv::Value& v) { default_ = v; }
  bool selectable() const { return selectable_; }
  void setSelectable(bool on) { selectable_ = on; }
  bool resizable() const { return resizable_; }
  void setResizable(bool on);
  // Sort direction shown in the header (set by sort keys), 0 none.
  int headerSortIndicator() const;

 private:
  friend class GridColumns;
  friend class ReportGrid;
  void changed();
  ReportGrid* grid_ = nullptr;
  int index_ = 0;
  QString key_, caption_, dataField_;
  bool visible_ = true;
  int headerAlign_ = gaLeft, textAlign_ = gaLeft;
  QString format_, groupFormat_;
  int sortType_ = stAuto;
  bool hasValueList_ = false;
  GridValueList valueList_;
  bool fetchData_ = false, icons_ = false;
  int editType_ = etNone;
  int maxLength_ = 0;
  kv::Value default_;
  bool selectable_ = true, resizable_ = true;
  int width_ = 100;
  // The width was given by code, a restored layout or the user; otherwise the grid
  // fits the column to its texts when rows are first shown after a rebind.
  bool widthSet_ = false;
};

class KV_WIDGETS_EXPORT GridColumns {
 public:
  // Adds a column at the end (its index is the new count).
  GridColumn& add(const QString& caption, const QString& key = {});
  void clear();
  void remove(int index);
  int count() const { return static_cast<int>(cols_.size()); }
  GridColumn& item(int index);  // 1-based; error 9 outside
  const GridColumn& item(int index) const;
  GridColumn& item(const QString& key);  // case-insensitive key; error 9 when none
  GridColumn* find(const QString& key);  // nullptr when none
  const GridColumn* find(const QString& key) const;
  GridColumn* at(int index);  // nullptr outside
  const GridColumn* at(int index) const;

 private:
  friend class ReportGrid;
  std::vector<std::unique_ptr<GridColumn>> cols_;
  ReportGrid* grid_ = nullptr;
};

struct GridGroup {
  int columnIndex = 0;
  int sortOrder = soAscending;
};

// The grouping: group 1 is the outermost level.
class KV_WIDGETS_EXPORT GridGroups {
 public:
  // Adds a group on a column; position 0 (or beyond the end) appends.
  void add(int columnIndex, int sortOrder = soAscending, int position = 0);
  void remove(int position);  // 1-based
  void clear();
  int count() const { return static_cast<int>(groups_.size()); }
  const GridGroup& item(int position) const;  // 1-based; error 9 outside
  void setSortOrder(int position, int sortOrder);
  bool containsColumn(int columnIndex) const;

 private:
  friend class ReportGrid;
  std::vector<GridGroup> groups_;
  ReportGrid* grid_ = nullptr;
};

struct GridSortKey {
  int columnIndex = 0;
  int sortOrder = soAscending;
};

class KV_WIDGETS_EXPORT GridSortKeys {
 public:
  void add(int columnIndex, int sortOrder = soAscending, int position = 0);
  void remove(int position);
  void clear();
  int count() const { return static_cast<int>(keys_.size()); }
  const GridSortKey& item(int position) const;  // 1-based; error 9 outside
  void setSortOrder(int position, int sortOrder);

 private:
  friend class ReportGrid;
  std::vector<GridSortKey> keys_;
  ReportGrid* grid_ = nullptr;
};

class KV_WIDGETS_EXPORT GridFormatConditions {
 public:
  // A condition on a column; the key must be new (error 457 otherwise).
  GridFormatCondition& add(int columnIndex, int conditionOperator, const kv::Value& value1,
                           const kv::Value& value2 = {}, const QString& key = {});
  int count() const { return static_cast<int>(conds_.size()); }
  GridFormatCondition& item(int index);          // 1-based; error 9 outside
  GridFormatCondition& item(const QString& key);  // case-insensitive; error 9 when none
  GridFormatCondition* find(const QString& key);
  void remove(const QString& key);
  void clear();

 private:
  friend class ReportGrid;
  std::vector<std::unique_ptr<GridFormatCondition>> conds_;
  ReportGrid* grid_ = nullptr;
};

// Named styles: the row styles "Default", "OddRow", "EvenRow", "RowGroup",
// "SelectedRow", "PreviewRow" and any style a caller names (such as "Negative").
class KV_WIDGETS_EXPORT GridFormatStyles {
 public:
  GridFormatStyle& item(const QString& name);  // created on first use
  const GridFormatStyle* find(const QString& name) const;
  void setDefaultFont(const QFont& font);
  std::optional<QFont> defaultFont() const { return font_; }

 private:
  friend class ReportGrid;
  std::vector<std::pair<QString, std::unique_ptr<GridFormatStyle>>> styles_;
  std::optional<QFont> font_;
  ReportGrid* grid_ = nullptr;
};

// The values of one row, by column index (1-based), as row reads fill them.
class KV_WIDGETS_EXPORT GridRowValues {
 public:
  GridRowValues() = default;
  explicit GridRowValues(int count) : values_(static_cast<std::size_t>(count)) {}
  int count() const { return static_cast<int>(values_.size()); }
  const kv::Value& value(int column) const;  // error 9 outside
  void setValue(int column, const kv::Value& v);
  std::vector<kv::Value>& raw() { return values_; }
  const std::vector<kv::Value>& raw() const { return values_; }

 private:
  std::vector<kv::Value> values_;
};

// One selected row: its grid row (visible position), its data row index (0 for a
// group row) and its bookmark.
struct GridSelectedItem {
  int row = 0;
  int rowIndex = 0;
  kv::Value bookmark;
  bool isGroup = false;
};

}  // namespace kv::widgets
