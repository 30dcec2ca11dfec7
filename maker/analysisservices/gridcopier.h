#pragma once
// GridCopier of the analysis services library: copies a report grid's selected rows
// to the clipboard as tab-separated text, the cells as the grid shows them.

#include <QObject>
#include <QString>

#include "kv_gridcopier_export.h"

namespace kv::widgets {
class ReportGrid;
}

namespace kv::analysisservices {

class KV_GRIDCOPIER_EXPORT GridCopier : public QObject {
  Q_OBJECT

 public:
  explicit GridCopier(QObject* parent = nullptr) : QObject(parent) {}

  // Copies the selected rows of the grid; with withCaptions the first line holds
  // the captions of the visible columns. Failures are ignored: a missing grid or one
  // with nothing selected leaves the clipboard as it was. Returns the copied text.
  Q_INVOKABLE QString CopyRows(QObject* grid, bool withCaptions = true);

  // The text CopyRows puts on the clipboard, without touching the clipboard.
  static QString rowsText(kv::widgets::ReportGrid& grid, bool withCaptions);
};

}  // namespace kv::analysisservices
