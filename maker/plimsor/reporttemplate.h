#pragma once
// Report templates: small UTF-8 text files (".kvrt") in the template folder.
//
// One setting per line, "Keyword: value"; blank lines and lines starting with "#"
// are ignored; keywords compare without regard to case.
//
//   Title: Currency Pairs                   the report title (required)
//   Orientation: Landscape                  Portrait (default), Landscape, or Auto:
//                                           landscape when the columns need it
//   FontSize: 8                             body text size in points (6 to 14)
//   Header: Counterparties | {0}            a header line: label | text; {n} is filter
//                                           text n; a line whose placeholders are all
//                                           empty is left out
//   Column: Caption | Field | 2 | right | #,##0.00
//                                           a column: caption, field of the data
//                                           table, relative width (default 1, at
//                                           most 1000),
//                                           alignment left/right/center (default by
//                                           type), format string (default by type)
//   Columns: all                            every other field of the data table, in
//                                           field order, after the Column lines
//   Columns: grid                           the columns the caller's grid shows, as
//                                           data table 1 lists them (Field, Caption,
//                                           Align); without that table, as "all"
//   Exclude: Summary, Bookmark              fields left out by "Columns: all"
//   Bold: Summary                           rows whose field is True print bold
//
// Parsing reports the first fault with its line number.

#include <QString>
#include <QStringList>

#include <vector>

#include "kv_plimsor_export.h"

namespace kv::plimsor {

struct TemplateColumn {
  QString caption;
  QString field;
  double width = 1.0;
  QString align;  // "", "left", "right", "center"
  QString format;
};

struct TemplateHeader {
  QString label;
  QString text;  // with {n} placeholders
};

struct ReportTemplate {
  QString title;
  bool landscape = false;
  bool autoOrientation = false;
  double fontSize = 8.0;
  std::vector<TemplateHeader> headers;
  std::vector<TemplateColumn> columns;
  bool allColumns = false;
  bool gridColumns = false;
  QStringList exclude;
  QString boldField;
};

// Parses template text; throws kv::AutomationError 321 with "line n: ..." on a fault.
KV_PLIMSOR_EXPORT ReportTemplate parseTemplate(const QString& text);
// Reads and parses a template file: 53 when it is missing, 321 when it is broken,
// each naming the file.
KV_PLIMSOR_EXPORT ReportTemplate loadTemplate(const QString& path);

// Fills the {n} placeholders of a header text; empty when every placeholder is empty.
KV_PLIMSOR_EXPORT QString expandHeader(const QString& text, const QStringList& filterTexts);

}  // namespace kv::plimsor
