#pragma once
// What the service object needs of a grid: its layout as one string, sorting by a
// column, and copying rows to the clipboard. Adapters exist for the report grid, for
// Qt item views (table and tree views) and for any object with a string property
// "Layout"; anything else raises 438.

#include <QObject>
#include <QString>

#include <memory>

#include "automation/value.h"
#include "kv_vestrel_export.h"

namespace kv::vestrel {

class GridAccess {
 public:
  virtual ~GridAccess() = default;
  virtual QString layout() const = 0;
  // Applies a stored layout; what does not fit the grid is skipped.
  virtual void restoreLayout(const QString& layout) = 0;
  // Sorts by the column (a 1-based index, a key or a column object with "Index" or
  // "Key"); order 1 ascending, -1 descending, 0 no sort.
  virtual void sortByColumn(const kv::Value& column, int order) = 0;
  // Copies the selected rows (all rows when selectedOnly is false) as tab-separated
  // text with a header line.
  virtual void copyRows(bool selectedOnly) = 0;
};

// The adapter for the object; raises 91 for no object and 438 for one that is no grid.
KV_VESTREL_EXPORT std::unique_ptr<GridAccess> gridAccess(QObject* grid);

}  // namespace kv::vestrel
