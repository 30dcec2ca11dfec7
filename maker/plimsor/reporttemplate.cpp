/*
 * Turns template text into a ReportTemplate and fills the placeholders of header texts.
 * parseTemplate walks the text line by line, splits each setting at its first colon and branches
 * on the lowercased keyword, raising error 321 with the 1-based line number at the first fault.
 * Only after the loop does it check that a title and some source of columns exist. loadTemplate
 * reads the file as UTF-8, hands it to parseTemplate and re-raises parse faults as 321 naming the
 * file. expandHeader stands apart from both and only substitutes {n} placeholders.
 */
#include "plimsor/reporttemplate.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "automation/error.h"

namespace kv::plimsor {

namespace {
[[noreturn]] void fault(int line, const QString& why) {
  kv::raise(321, QStringLiteral("line %1: %2").arg(line).arg(why));
}
}  // namespace

ReportTemplate parseTemplate(const QString& text) {
  ReportTemplate t;
  // Splitting at '\n' alone leaves the '\r' of CRLF files at each line end; trimmed removes it
  // below.
  const QStringList lines = text.split(QLatin1Char('\n'));
  for (int n = 0; n < lines.size(); ++n) {
    // Every line is counted, including blank and "#" lines, so the number in a message matches the
    // line in the file.
    const int lineNo = n + 1;
    const QString line = lines.at(n).trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    const int colon = line.indexOf(QLatin1Char(':'));
    // A result of 0 or less rejects both a line without a colon and one starting with it, such as
    // ": x".
    if (colon <= 0) fault(lineNo, QStringLiteral("expected \"Keyword: value\""));
    // Only the keyword is lowercased, so "TITLE" and "Title" match while the value keeps its case.
    // A repeated single-valued keyword overwrites the earlier one, while Header and Column lines
    // accumulate in file order.
    const QString key = line.left(colon).trimmed().toLower();
    const QString value = line.mid(colon + 1).trimmed();
    if (key == QLatin1String("title")) {
      t.title = value;
    } else if (key == QLatin1String("orientation")) {
      // Landscape and Portrait set the flag. Auto only sets autoOrientation and leaves landscape
      // as an earlier line left it.
      if (value.compare(QLatin1String("landscape"), Qt::CaseInsensitive) == 0) t.landscape = true;
      else if (value.compare(QLatin1String("portrait"), Qt::CaseInsensitive) == 0) t.landscape = false;
      else if (value.compare(QLatin1String("auto"), Qt::CaseInsensitive) == 0) t.autoOrientation = true;
      else fault(lineNo, QStringLiteral("orientation must be Portrait, Landscape or Auto, not \"%1\"").arg(value));
    } else if (key == QLatin1String("fontsize")) {
      bool ok = false;
      const double pt = value.toDouble(&ok);
      // A non-number or a value outside 6 to 14 inclusive is a fault: "5.5" fails, "14" passes.
      if (!ok || pt < 6 || pt > 14) fault(lineNo, QStringLiteral("font size must be a number from 6 to 14"));
      t.fontSize = pt;
    } else if (key == QLatin1String("header")) {
      // Only the first '|' splits, so "A | b | c" gives the label "A" and the text "b | c".
      const int bar = value.indexOf(QLatin1Char('|'));
      if (bar < 0) fault(lineNo, QStringLiteral("a header needs \"label | text\""));
      t.headers.push_back({value.left(bar).trimmed(), value.mid(bar + 1).trimmed()});
    } else if (key == QLatin1String("column")) {
      // The parts are taken by position: caption, field, width, alignment, format. Missing
      // trailing parts read as empty through value().
      const QStringList parts = value.split(QLatin1Char('|'));
      TemplateColumn c;
      c.caption = parts.value(0).trimmed();
      c.field = parts.value(1).trimmed();
      if (c.field.isEmpty()) fault(lineNo, QStringLiteral("a column needs \"caption | field\""));
      // An empty or absent third part keeps the default width 1. Zero, negative or non-numeric
      // widths are faults.
      if (parts.size() > 2 && !parts.at(2).trimmed().isEmpty()) {
        bool ok = false;
        c.width = parts.at(2).trimmed().toDouble(&ok);
        if (!ok || c.width <= 0) fault(lineNo, QStringLiteral("column width must be a positive number"));
      }
      // Alignment is lowercased before the check, so "Right" is accepted and stored as "right".
      c.align = parts.value(3).trimmed().toLower();
      if (!c.align.isEmpty() && c.align != QLatin1String("left") && c.align != QLatin1String("right") &&
          c.align != QLatin1String("center"))
        fault(lineNo, QStringLiteral("column alignment must be left, right or center, not \"%1\"").arg(c.align));
      // The format may itself contain "|"-free text only; the rest of the line is it.
      c.format = parts.mid(4).join(QLatin1Char('|')).trimmed();
      t.columns.push_back(c);
    } else if (key == QLatin1String("columns")) {
      // All and grid set separate flags, so two Columns lines can set both.
      if (value.compare(QLatin1String("all"), Qt::CaseInsensitive) == 0) t.allColumns = true;
      else if (value.compare(QLatin1String("grid"), Qt::CaseInsensitive) == 0) t.gridColumns = true;
      else fault(lineNo, QStringLiteral("\"Columns\" takes the value \"all\" or \"grid\""));
    } else if (key == QLatin1String("exclude")) {
      // Several Exclude lines add up. Empty pieces between commas, as in "a,,b", are skipped.
      for (const QString& f : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) t.exclude << f.trimmed();
    } else if (key == QLatin1String("bold")) {
      t.boldField = value;
    } else {
      // The message shows the keyword as written, not lowercased.
      fault(lineNo, QStringLiteral("unknown keyword \"%1\"").arg(line.left(colon).trimmed()));
    }
  }
  // These checks run after every line has been read, so Title may appear anywhere. Their messages
  // carry no line number.
  if (t.title.isEmpty()) kv::raise(321, QStringLiteral("the template has no \"Title\""));
  if (t.columns.empty() && !t.allColumns && !t.gridColumns)
    kv::raise(321, QStringLiteral("the template has no \"Column\" lines and no \"Columns: all\" or \"grid\""));
  return t;
}

ReportTemplate loadTemplate(const QString& path) {
  QFile f(path);
  // A missing file and an unreadable one both give 53 with the absolute path.
  if (!f.exists()) kv::raise(53, QStringLiteral("Report template not found: %1").arg(QFileInfo(path).absoluteFilePath()));
  if (!f.open(QIODevice::ReadOnly))
    kv::raise(53, QStringLiteral("Report template cannot be read: %1").arg(QFileInfo(path).absoluteFilePath()));
  // At most 1 << 20 bytes (1 MiB) are read; any text beyond that is never parsed.
  const QByteArray bytes = f.read(1 << 20);
  try {
    return parseTemplate(QString::fromUtf8(bytes));
  } catch (const kv::AutomationError& e) {
    kv::raise(321, QStringLiteral("Report template %1 cannot be used: %2").arg(QFileInfo(path).fileName(), e.description()));
  }
}

// Each {digits} takes filter text n, and an index outside the list gives "" through value(). With
// ["EUR", ""], "{0} to {1}" gives "EUR to". With both texts empty it gives "", so that header line
// can be left out. Text without placeholders is returned trimmed.
QString expandHeader(const QString& text, const QStringList& filterTexts) {
  static const QRegularExpression placeholder(QStringLiteral("\\{(\\d+)\\}"));
  bool any = false, filled = false;
  QString out;
  qsizetype last = 0;
  for (auto it = placeholder.globalMatch(text); it.hasNext();) {
    const auto m = it.next();
    any = true;
    // Copies the literal text between the previous match and this one.
    out += text.mid(last, m.capturedStart() - last);
    const QString v = filterTexts.value(m.captured(1).toInt());
    if (!v.isEmpty()) filled = true;
    out += v;
    last = m.capturedEnd();
  }
  out += text.mid(last);
  if (any && !filled) return {};
  return out.trimmed();
}

}  // namespace kv::plimsor
