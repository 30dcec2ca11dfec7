// Header-only: a printed report (PDF) read back through the poppler tools that the
// set-up installs, and the checks every printed report must pass: each text whole (no
// ellipsis, no word beyond the printable width), the page numbers, the column header
// of each page, and every row's cells on one line of a page of each column part,
// rows in order. A missing tool or a tool that gives no output fails the test.
#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <vector>

#include "ado/recordset.h"
#include "exitguard.h"

namespace kvtest {

// The standard output of a poppler tool; a test failure when the tool is missing or
// gives nothing.
inline QByteArray poppler(const QString& tool, const QStringList& args) {
  const QString path = QStandardPaths::findExecutable(tool);
  if (path.isEmpty()) {
    ADD_FAILURE() << tool.toStdString() << " is missing: scripts/deps.sh installs poppler-utils";
    return {};
  }
  QProcess p;
  endWithThisProcess(p);
  p.start(path, args);
  if (!p.waitForFinished(120000)) {
    ADD_FAILURE() << tool.toStdString() << " did not finish";
    return {};
  }
  const QByteArray out = p.readAllStandardOutput();
  if (out.trimmed().isEmpty()) ADD_FAILURE() << tool.toStdString() << " gave no output for " << args.join(' ').toStdString();
  return out;
}

// A printed word and where it stands (points from the page's top left).
struct PrintedWord {
  int page = 0;
  QString text;
  double xMin = 0, xMax = 0;
};

struct PrintedReport {
  QStringList pages;  // the text of each page as laid out (pdftotext -layout)
  std::vector<PrintedWord> words;
  double pageWidth = 0, pageHeight = 0;  // points
  QString text() const { return pages.join(QLatin1Char('\f')); }
};

// Reads a PDF report: its text page by page and its words with their places.
inline PrintedReport readPrintedReport(const QString& pdf) {
  PrintedReport r;
  const QString text = QString::fromUtf8(poppler(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")}));
  r.pages = text.split(QLatin1Char('\f'));
  while (!r.pages.isEmpty() && r.pages.back().trimmed().isEmpty()) r.pages.removeLast();
  const QString boxes = QString::fromUtf8(poppler(QStringLiteral("pdftotext"), {QStringLiteral("-bbox"), pdf, QStringLiteral("-")}));
  static const QRegularExpression tag(QStringLiteral(
      R"re(<page width="([\d.]+)" height="([\d.]+)">|<word xMin="([\d.-]+)" yMin="[\d.-]+" xMax="([\d.-]+)" yMax="[\d.-]+">([^<]*)</word>)re"));
  int page = -1;
  for (auto it = tag.globalMatch(boxes); it.hasNext();) {
    const auto m = it.next();
    if (!m.captured(1).isEmpty()) {
      ++page;
      r.pageWidth = m.captured(1).toDouble();
      r.pageHeight = m.captured(2).toDouble();
    } else {
      r.words.push_back({page, m.captured(5), m.captured(3).toDouble(), m.captured(4).toDouble()});
    }
  }
  return r;
}

// Texts that are cut: an ellipsis anywhere, or a word reaching beyond the printable
// width (the page less the side margins, in millimetres).
inline QStringList cutTexts(const PrintedReport& r, double marginMm = 15) {
  QStringList cut;
  for (int i = 0; i < r.pages.size(); ++i)
    for (const QString& line : r.pages[i].split(QLatin1Char('\n')))
      if (line.contains(QChar(0x2026))) cut << QStringLiteral("page %1: %2").arg(i + 1).arg(line.simplified());
  const double margin = marginMm * 72.0 / 25.4, slack = 1.0;
  for (const PrintedWord& w : r.words)
    if (w.xMin < margin - slack || w.xMax > r.pageWidth - margin + slack)
      cut << QStringLiteral("page %1 beyond the printable width: %2 (%3 .. %4 of %5 pt)")
                 .arg(w.page + 1)
                 .arg(w.text)
                 .arg(w.xMin)
                 .arg(w.xMax)
                 .arg(r.pageWidth);
  return cut;
}

// A column of the printed report: its caption, how a row's cell prints, and whether
// it is a key column (repeated on every column part).
struct PrintedColumn {
  QString caption;
  std::function<QString(kv::ado::Bookmark)> text;
  bool key = false;
};

// The columns a report prints from data table 1 (Field, Caption, Group; the grid's
// group columns and the column after them are the keys), its texts taken from data
// table 0 as they are.
inline std::vector<PrintedColumn> gridColumns(const kv::ado::RecordsetPtr& table, const kv::ado::RecordsetPtr& layout) {
  std::vector<PrintedColumn> cols;
  const int fField = layout->fieldIndex(QStringLiteral("Field")), fCaption = layout->fieldIndex(QStringLiteral("Caption")),
            fGroup = layout->fieldIndex(QStringLiteral("Group"));
  bool keys = true;
  for (kv::ado::Bookmark b : layout->visibleRows()) {
    const int field = table->fieldIndex(layout->valueAt(b, fField).toStringOr());
    if (field < 0) continue;
    const bool group = layout->valueAt(b, fGroup).toBoolOr(false);
    cols.push_back({layout->valueAt(b, fCaption).toStringOr(),
                    [table, field](kv::ado::Bookmark row) { return table->valueAt(row, field).toStringOr().trimmed(); },
                    keys});
    if (!group) keys = false;
  }
  return cols;
}

namespace detail {
// `text` stands in `line` as a whole cell: blanks or the line's ends on both sides.
inline bool hasCell(const QString& line, const QString& text) {
  for (qsizetype at = line.indexOf(text); at >= 0; at = line.indexOf(text, at + 1)) {
    const qsizetype end = at + text.size();
    if ((at == 0 || line[at - 1] == QLatin1Char(' ')) && (end == line.size() || line[end] == QLatin1Char(' '))) return true;
  }
  return false;
}
}  // namespace detail

// What is wrong with the pages and rows of a printed report: a page without "Page n
// of m" or whose column header misses a caption of its part, a row whose cells of a
// part are not on one line of that part's pages (after the line of the row before).
// Pages of a report wider than the page say "Columns k of n: first – last" (the first
// and last caption after the keys).
inline QStringList rowProblems(const PrintedReport& r, const kv::ado::RecordsetPtr& table, const std::vector<PrintedColumn>& cols,
                               int* parts = nullptr) {
  QStringList problems;
  static const QRegularExpression partLine(QStringLiteral(R"(Columns (\d+) of (\d+): (.+?) \x{2013} (.+?)\s{2,}Page)"));
  const int pageCount = int(r.pages.size());
  const auto indexOf = [&](const QString& caption) {
    for (std::size_t i = 0; i < cols.size(); ++i)
      if (!cols[i].key && cols[i].caption == caption) return int(i);
    return -1;
  };
  // The columns and the lines of each part, pages in order.
  std::vector<std::vector<int>> partCols;
  std::vector<QStringList> partLines;
  int partCount = 1;
  for (int i = 0; i < pageCount; ++i) {
    const QString& page = r.pages[i];
    if (!page.contains(QStringLiteral("Page %1 of %2").arg(i + 1).arg(pageCount)))
      problems << QStringLiteral("page %1 does not say \"Page %1 of %2\"").arg(i + 1).arg(pageCount);
    const auto m = partLine.match(page);
    int part = 0;
    std::vector<int> shown;
    if (m.hasMatch()) {
      part = m.captured(1).toInt() - 1;
      partCount = m.captured(2).toInt();
      const int from = indexOf(m.captured(3).trimmed()), to = indexOf(m.captured(4).trimmed());
      if (from < 0 || to < from) {
        problems << QStringLiteral("page %1 names unknown columns: %2").arg(i + 1).arg(m.captured(0));
        continue;
      }
      for (std::size_t c = 0; c < cols.size(); ++c)
        if (cols[c].key || (int(c) >= from && int(c) <= to)) shown.push_back(int(c));
    } else {
      for (std::size_t c = 0; c < cols.size(); ++c) shown.push_back(int(c));
    }
    if (int(partCols.size()) <= part) {
      partCols.resize(std::size_t(part) + 1);
      partLines.resize(std::size_t(part) + 1);
    }
    partCols[std::size_t(part)] = shown;
    // The column header: the first line that holds every caption of the part.
    const QStringList lines = page.split(QLatin1Char('\n'));
    qsizetype header = -1;
    for (qsizetype l = 0; l < lines.size() && header < 0; ++l)
      if (std::all_of(shown.begin(), shown.end(), [&](int c) { return lines[l].contains(cols[std::size_t(c)].caption); }))
        header = l;
    if (header < 0) {
      problems << QStringLiteral("page %1: no line with the column header of its part").arg(i + 1);
      continue;
    }
    partLines[std::size_t(part)] += lines.mid(header + 1);
  }
  if (int(partCols.size()) != partCount) problems << QStringLiteral("%1 column parts printed of %2").arg(partCols.size()).arg(partCount);
  if (parts) *parts = partCount;
  // Every column on some part.
  std::vector<bool> onAPart(cols.size(), false);
  for (const auto& shown : partCols)
    for (int c : shown) onAPart[std::size_t(c)] = true;
  for (std::size_t c = 0; c < cols.size(); ++c)
    if (!onAPart[c]) problems << QStringLiteral("column \"%1\" is on no page").arg(cols[c].caption);
  // Each row, part by part, on a line after the line of the row before.
  for (std::size_t part = 0; part < partCols.size(); ++part) {
    const QStringList& lines = partLines[part];
    qsizetype next = 0;
    int row = 0;
    for (kv::ado::Bookmark b : table->visibleRows()) {
      ++row;
      QStringList texts;
      for (int c : partCols[part]) {
        const QString t = cols[std::size_t(c)].text(b);
        if (!t.isEmpty()) texts << t;
      }
      if (texts.isEmpty()) continue;
      qsizetype found = -1;
      for (qsizetype l = next; l < lines.size() && found < 0; ++l)
        if (std::all_of(texts.begin(), texts.end(), [&](const QString& t) { return detail::hasCell(lines[l], t); })) found = l;
      if (found < 0) {
        if (problems.size() < 40) problems << QStringLiteral("row %1, columns %2: not on one line: %3").arg(row).arg(part + 1).arg(texts.join(QStringLiteral(" | ")));
        continue;
      }
      next = found + 1;
    }
  }
  return problems;
}

// Page 1 as a picture at `path`; true when it was written and shows something.
inline bool renderFirstPage(const QString& pdf, const QString& path) {
  const QString prefix = path.endsWith(QLatin1String(".png")) ? path.chopped(4) : path;
  QProcess p;
  const QString tool = QStandardPaths::findExecutable(QStringLiteral("pdftoppm"));
  if (tool.isEmpty()) {
    ADD_FAILURE() << "pdftoppm is missing: scripts/deps.sh installs poppler-utils";
    return false;
  }
  endWithThisProcess(p);
  p.start(tool, {QStringLiteral("-png"), QStringLiteral("-r"), QStringLiteral("80"), QStringLiteral("-f"), QStringLiteral("1"),
                 QStringLiteral("-l"), QStringLiteral("1"), QStringLiteral("-singlefile"), pdf, prefix});
  p.waitForFinished(60000);
  const QImage image(prefix + QStringLiteral(".png"));
  if (image.isNull()) return false;
  // Something printed: dark pixels.
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2)
      if (qGray(image.pixel(x, y)) < 96) return true;
  return false;
}

}  // namespace kvtest
