#include "plimsor/dravik.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPageLayout>
#include <QPainter>
#include <QPdfWriter>
#include <QProgressDialog>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "automation/format.h"
#include "plimsor/dravikdialog.h"
#include "automation/text.h"

namespace kv::plimsor {

// A resolved column of the report.
struct ReportColumn {
  QString caption;
  int field = -1;
  double width = 1;
  Qt::Alignment align = Qt::AlignLeft;
  QString format;
  bool group = false;  // a column the caller's grid groups by
};
using Col = ReportColumn;

namespace {
std::function<void(const QString&)>& openHook() {
  static std::function<void(const QString&)> hook;
  return hook;
}
std::function<bool(DravikDialog&)>& dialogHook() {
  static std::function<bool(DravikDialog&)> hook;
  return hook;
}
int& progressDelay() {
  static int ms = 500;
  return ms;
}

QString programFolder(const QString& sub) { return QDir(QCoreApplication::applicationDirPath()).filePath(sub); }

QString withExtension(const QString& name) {
  return name.endsWith(QLatin1String(".kvrt"), Qt::CaseInsensitive) ? name : name + QStringLiteral(".kvrt");
}

bool isNumericType(kv::ado::DataType t) {
  switch (t) {
    case kv::ado::adSmallInt: case kv::ado::adInteger: case kv::ado::adSingle: case kv::ado::adDouble:
    case kv::ado::adCurrency: case kv::ado::adTinyInt: case kv::ado::adUnsignedTinyInt: case kv::ado::adBigInt:
    case kv::ado::adNumeric:
      return true;
    default:
      return false;
  }
}

std::vector<Col> resolveColumns(const ReportTemplate& tpl, const kv::ado::Recordset& rs, const kv::ado::RecordsetPtr& layout) {
  std::vector<Col> cols;
  QStringList named;
  auto make = [&](const QString& caption, int field, double width, const QString& align, const QString& format,
                  bool group = false) {
    Col c;
    c.group = group;
    c.caption = caption;
    c.field = field;
    c.width = width;
    const bool numeric = field >= 0 && isNumericType(rs.fieldType(field));
    c.align = align == QLatin1String("right")    ? Qt::AlignRight
              : align == QLatin1String("center") ? Qt::AlignHCenter
              : align == QLatin1String("left")   ? Qt::AlignLeft
              : numeric                          ? Qt::AlignRight
                                                 : Qt::AlignLeft;
    c.format = format;
    cols.push_back(c);
  };
  for (const TemplateColumn& tc : tpl.columns) {
    named << tc.field.toLower();
    make(tc.caption.isEmpty() ? tc.field : tc.caption, rs.fieldIndex(tc.field), tc.width, tc.align, tc.format);
  }
  // The caller's grid: its columns in its order, with its captions and alignment.
  const bool haveLayout = layout && layout->state() == kv::ado::adStateOpen && layout->fieldIndex(QStringLiteral("Field")) >= 0;
  if (tpl.gridColumns && haveLayout) {
    const int fField = layout->fieldIndex(QStringLiteral("Field")), fCaption = layout->fieldIndex(QStringLiteral("Caption")),
              fAlign = layout->fieldIndex(QStringLiteral("Align")), fGroup = layout->fieldIndex(QStringLiteral("Group"));
    for (kv::ado::Bookmark b : layout->visibleRows()) {
      const QString field = layout->valueAt(b, fField).toStringOr();
      const int index = rs.fieldIndex(field);
      if (index < 0 || named.contains(field.toLower())) continue;
      named << field.toLower();
      const int align = fAlign < 0 ? -1 : layout->valueAt(b, fAlign).toInt32Or(-1);
      const QString caption = fCaption < 0 ? QString() : layout->valueAt(b, fCaption).toStringOr();
      make(caption.isEmpty() ? field : caption, index, 1,
           align == 2 ? QStringLiteral("right") : align == 1 ? QStringLiteral("center") : align == 0 ? QStringLiteral("left") : QString(),
           {}, fGroup >= 0 && layout->valueAt(b, fGroup).toBoolOr(false));
    }
    return cols;
  }
  if (tpl.allColumns || tpl.gridColumns) {
    QStringList excluded;
    for (const QString& e : tpl.exclude) excluded << e.toLower();
    for (int i = 0; i < rs.fieldCount(); ++i) {
      const QString name = rs.fieldName(i);
      if (named.contains(name.toLower()) || excluded.contains(name.toLower())) continue;
      make(name, i, 1, {}, {});
    }
  }
  return cols;
}

QString cellText(const kv::Value& v, kv::ado::DataType type, const QString& format) {
  if (v.isNull() || v.isEmpty()) return {};
  try {
    if (!format.isEmpty()) return kv::formatValue(v, format);
    switch (type) {
      // Amounts with two decimals at least, and every decimal the value has (rates):
      // as many as the type holds.
      case kv::ado::adCurrency:
        return kv::formatValue(v, QStringLiteral("#,##0.00##"));
      case kv::ado::adSingle:
        return kv::formatValue(v, QStringLiteral("#,##0.00####"));
      case kv::ado::adDouble: case kv::ado::adNumeric:
        return kv::formatValue(v, QStringLiteral("#,##0.00######"));
      case kv::ado::adDate: case kv::ado::adDBTimeStamp:
        // As the grids show dates: the short date, and the time only where there is one.
        return v.toStringOr();
      default:
        return v.toStringOr();
    }
  } catch (const kv::AutomationError&) {
    return v.toStringOr();
  }
}
}  // namespace

// ---------------------------------------------------------------- Dravik

Dravik::Dravik(QObject* parent) : QObject(parent) {}
Dravik::~Dravik() = default;

QString Dravik::templateFolder() const {
  return templateFolder_.isEmpty() ? programFolder(QStringLiteral("Template")) : templateFolder_;
}

QString Dravik::reportFolder() const {
  return reportFolder_.isEmpty() ? programFolder(QStringLiteral("Report")) : reportFolder_;
}

QString Dravik::FilterText(int index) const {
  auto it = filters_.find(index);
  return it == filters_.end() ? QString() : it->second;
}

void Dravik::setFilterText(int index, const QString& text) {
  if (index < 0 || index > 255) kv::raise(kv::err::SubscriptOutOfRange);
  filters_[index] = text;
}

kv::ado::RecordsetPtr Dravik::dataTable(int index) const {
  auto it = tables_.find(index);
  return it == tables_.end() ? nullptr : it->second;
}

void Dravik::setDataTable(int index, kv::ado::RecordsetPtr table) {
  if (index < 0 || index > 255) kv::raise(kv::err::SubscriptOutOfRange);
  tables_[index] = std::move(table);
}

void Dravik::setDataTable(int index, const QVariant& table) {
  if (table.metaType() != QMetaType::fromType<kv::ado::RecordsetPtr>()) kv::raise(kv::err::TypeMismatch);
  setDataTable(index, table.value<kv::ado::RecordsetPtr>());
}

void Dravik::setOpenHook(std::function<void(const QString&)> hook) { openHook() = std::move(hook); }
void Dravik::setDialogHook(std::function<bool(DravikDialog&)> hook) { dialogHook() = std::move(hook); }
void Dravik::setProgressDelay(int ms) { progressDelay() = ms; }

QString Dravik::templatePath() const {
  if (templateName_.isEmpty()) kv::raise(53, QStringLiteral("No report template was chosen"));
  return QDir(templateFolder()).filePath(withExtension(templateName_));
}

std::vector<Dravik::TemplateEntry> Dravik::listTemplates() const {
  std::vector<TemplateEntry> out;
  const QDir dir(templateFolder());
  for (const QFileInfo& fi : dir.entryInfoList({QStringLiteral("*.kvrt")}, QDir::Files, QDir::Name | QDir::IgnoreCase)) {
    TemplateEntry e;
    e.fileName = fi.fileName();
    try {
      e.title = loadTemplate(fi.filePath()).title;
    } catch (const kv::AutomationError& err) {
      e.fault = err.description();
    }
    out.push_back(e);
  }
  return out;
}

void Dravik::Run() {
  DravikDialog dialog(*this);
  const bool ok = dialogHook() ? dialogHook()(dialog) : dialog.exec() == QDialog::Accepted;
  if (!ok) return;
  templateFolder_ = dialog.folder();
  const QString chosen = dialog.chosenTemplate();
  if (!chosen.isEmpty()) templateName_ = chosen;
  const QString path = generate();
  if (path.isEmpty()) return;  // cancelled while it was written
  if (openHook()) {
    openHook()(path);
  } else if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
    QMessageBox::information(nullptr, tr("Report"), tr("The report was saved as\n%1").arg(QDir::toNativeSeparators(path)));
  }
}

QString Dravik::generate() {
  const ReportTemplate tpl = loadTemplate(templatePath());
  const kv::ado::RecordsetPtr table = dataTable(0);
  if (!table || table->state() != kv::ado::adStateOpen) kv::raise(kv::err::InvalidProcedureCall, tr("No data table was given to the report"));

  const QDir out(reportFolder());
  if (!QDir().mkpath(out.path())) kv::raise(75, tr("Path/File access error: %1").arg(out.path()));
  const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
  QString base = QFileInfo(withExtension(templateName_)).completeBaseName() + QLatin1Char('_') + stamp;
  // The name is taken by creating the file, so that another report of the same
  // second (this program or another one sharing the folder) takes the next one.
  QString path = out.filePath(base + QStringLiteral(".pdf"));
  for (int n = 2;; ++n) {
    QFile reserved(path);
    if (reserved.open(QIODevice::WriteOnly | QIODevice::NewOnly)) break;
    if (!reserved.exists() || n > 10000) kv::raise(75, tr("Path/File access error: %1").arg(path));
    path = out.filePath(kv::fillIn(QStringLiteral("%1_%2.pdf"), base, n));
  }
  const QString partial = path + QStringLiteral(".part");
  // A report that is not finished leaves neither its name nor its partial file.
  struct Unfinished {
    const QString& path;
    const QString& partial;
    bool done = false;
    ~Unfinished() {
      if (done) return;
      QFile::remove(partial);
      QFile::remove(path);
    }
  } unfinished{path, partial};
  bool cancelled = false;

  {
    QPdfWriter pdf(partial);
    pdf.setTitle(tpl.title);
    pdf.setCreator(QStringLiteral("Korvane"));
    pdf.setResolution(300);
    // Landscape when asked for, or (Auto) when the columns need more than the portrait
    // page gives them.
    bool landscape = landscape_ || tpl.landscape;
    if (!landscape && tpl.autoOrientation) {
      const double portraitMm = QPageSize(QPageSize::A4).size(QPageSize::Millimeter).width() - margins_[0] - margins_[2];
      const std::vector<double>& widths = measured(tpl).widthPt(tpl.fontSize);
      landscape = std::accumulate(widths.begin(), widths.end(), 0.0) > portraitMm * 72.0 / 25.4;
    }
    pdf.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), landscape ? QPageLayout::Landscape : QPageLayout::Portrait,
                                  QMarginsF(margins_[0], margins_[1], margins_[2], margins_[3]), QPageLayout::Millimeter));
    QPainter p;
    if (!p.begin(&pdf)) {
      kv::raise(75, tr("Path/File access error: %1").arg(path));
    }
    const QRectF page(QPointF(0, 0), QSizeF(pdf.width(), pdf.height()));
    const int pages = paintReport(p, page, 0, tpl);
    // A report that takes a while shows the pages written, and can be cancelled.
    std::unique_ptr<QProgressDialog> progress;
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) && pages > 1) {
      progress = std::make_unique<QProgressDialog>(tr("Writing the report \"%1\"...").arg(tpl.title), tr("Cancel"), 0, pages);
      progress->setWindowTitle(tr("Report"));
      progress->setWindowModality(Qt::ApplicationModal);
      progress->setMinimumDuration(progressDelay());
      progress->setAutoClose(false);
      progress->setAutoReset(false);
      progress->setValue(0);  // the time to the dialog counts from here
    }
    for (int i = 1; i < pages; ++i) {
      if (progress) {
        progress->setValue(i);
        if (progress->wasCanceled()) break;
      }
      pdf.newPage();
      paintReport(p, page, i, tpl);
    }
    p.end();
    cancelled = progress && progress->wasCanceled();
  }
  if (cancelled) return {};
  // The finished report replaces the empty file that holds its name.
  if (std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(path).constData()) != 0)
    kv::raise(75, tr("Path/File access error: %1").arg(path));
  unfinished.done = true;
  lastReport_ = path;
  return path;
}

// ---------------------------------------------------------------- column widths

namespace {
// The smallest body font a report is shrunk to so that its columns fit the page's
// width; a report that needs a smaller one goes on column parts at the template's size.
constexpr double kMinFontPt = 6.5;
// Key columns repeated on every part take at most this share of the page.
constexpr double kMaxKeyShare = 0.5;

// The report's font. Printed texts are searched and copied from the PDF: no ligatures,
// so "fi" stays two letters.
QFont reportFont(double pointSize) {
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setPointSizeF(pointSize);
  f.setStyleStrategy(QFont::PreferNoShaping);
  return f;
}

int tenths(double v) { return int(std::lround(v * 10)); }

// Next-fit packing of the columns after the keys into parts no wider than `budget`
// (the keys' width counted on each); a column wider than that gets a part of its own.
std::vector<std::vector<std::size_t>> packParts(const std::vector<double>& w, std::size_t keys, double budget) {
  double keyWidth = 0;
  for (std::size_t i = 0; i < keys; ++i) keyWidth += w[i];
  std::vector<std::vector<std::size_t>> parts;
  double used = 0;
  for (std::size_t i = keys; i < w.size(); ++i) {
    if (parts.empty() || used + w[i] > budget) {
      parts.emplace_back();
      used = keyWidth;
    }
    parts.back().push_back(i);
    used += w[i];
  }
  if (parts.empty()) parts.emplace_back();
  return parts;
}

// The columns after the keys in as few parts as fit the page, then as even as that
// count allows: the smallest width that still gives that count.
std::vector<std::vector<std::size_t>> columnParts(const std::vector<double>& w, std::size_t keys, double pagePt) {
  auto parts = packParts(w, keys, pagePt);
  if (parts.size() < 2) return parts;
  double lo = 0, hi = pagePt;
  for (int i = 0; i < 30 && hi - lo > 0.5; ++i) {
    const double mid = (lo + hi) / 2;
    (packParts(w, keys, mid).size() <= parts.size() ? hi : lo) = mid;
  }
  return packParts(w, keys, hi);
}
}  // namespace

const std::vector<double>& Dravik::Measure::widthPt(double fontSize) const {
  auto it = widthsAt.find(tenths(fontSize));
  if (it != widthsAt.end()) return it->second;
  QFont body = reportFont(fontSize);
  QFont bold = body;
  bold.setBold(true);
  // Measured at the resolution of the PDF and given in points.
  QImage probe(1, 1, QImage::Format_RGB32);
  probe.setDotsPerMeterX(11811);  // 300 dpi
  probe.setDotsPerMeterY(11811);
  const QFontMetricsF bodyMetrics(body, &probe), boldMetrics(bold, &probe);
  const double toPt = 72.0 / probe.logicalDpiX();
  const double padPt = 4.0 * fontSize / 8.0;
  std::vector<double> widths;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    double w = boldMetrics.horizontalAdvance(cols[i].caption);
    for (const QString& t : longestBody[i]) w = std::max(w, bodyMetrics.horizontalAdvance(t));
    for (const QString& t : longestBold[i]) w = std::max(w, boldMetrics.horizontalAdvance(t));
    widths.push_back(w * toPt + 2 * padPt + 1.0);
  }
  return widthsAt.emplace(tenths(fontSize), std::move(widths)).first->second;
}

// The columns, the rows and the few longest texts of every column, gathered once per
// report: its caption in bold, its cells in the font their rows print in.
const Dravik::Measure& Dravik::measured(const ReportTemplate& tpl) const {
  const kv::ado::RecordsetPtr table = dataTable(0);
  const kv::ado::RecordsetPtr layout = dataTable(1);
  const QString key = QStringLiteral("%1|%2|%3|%4|%5|%6")
                          .arg(tpl.title)
                          .arg(tpl.fontSize)
                          .arg(tpl.gridColumns)
                          .arg(tpl.allColumns)
                          .arg(tpl.columns.size())
                          .arg(tpl.boldField);
  if (measure_ && measure_->table == table.get() && measure_->layout == layout.get() && measure_->key == key &&
      measure_->rowCount == (table ? table->recordCount() : 0))
    return *measure_;
  auto m = std::make_shared<Measure>();
  m->table = table.get();
  m->layout = layout.get();
  m->key = key;
  if (!table) {
    measure_ = m;
    return *measure_;
  }
  const kv::ado::Recordset& rs = *table;
  m->rowCount = rs.recordCount();
  m->rows = rs.visibleRows();
  m->cols = resolveColumns(tpl, rs, layout);
  // The grid's group columns and the column after them say which row a line is: they
  // are repeated on every part of a report wider than the page.
  while (m->keys < m->cols.size() && m->cols[m->keys].group) ++m->keys;
  if (m->keys < m->cols.size()) ++m->keys;
  const int boldField = tpl.boldField.isEmpty() ? -1 : rs.fieldIndex(tpl.boldField);
  // The few longest texts of each column per font; the widest of them is measured.
  constexpr std::size_t kKeep = 8;
  const auto keep = [](std::vector<QString>& list, const QString& t) {
    if (list.size() == kKeep && t.size() <= list.back().size()) return;
    list.push_back(t);
    std::sort(list.begin(), list.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    if (list.size() > kKeep) list.pop_back();
  };
  m->longestBody.resize(m->cols.size());
  m->longestBold.resize(m->cols.size());
  for (kv::ado::Bookmark b : m->rows) {
    const bool isBold = boldField >= 0 && rs.valueAt(b, boldField).toBoolOr(false);
    for (std::size_t i = 0; i < m->cols.size(); ++i) {
      const Col& c = m->cols[i];
      if (c.field < 0) continue;
      keep(isBold ? m->longestBold[i] : m->longestBody[i], cellText(rs.valueAt(b, c.field), rs.fieldType(c.field), c.format));
    }
  }
  measure_ = m;
  return *measure_;
}

// Columns as wide as their widest texts. When they do not fit the page's width, the
// largest smaller font (in half points, not below 6.5 pt) at which they do; when none
// does, the template's font, and the columns that do not fit go on further parts, each
// with the key columns first. The room a part leaves is shared by its columns' relative
// widths. Texts are never cut, unless a single column is wider than the page.
Dravik::ColumnPlan Dravik::columnPlan(const ReportTemplate& tpl, double pagePt) const {
  const Measure& m = measured(tpl);
  const auto planKey = std::make_pair(tenths(tpl.fontSize), tenths(pagePt));
  if (auto it = m.plans.find(planKey); it != m.plans.end()) return it->second;
  ColumnPlan plan;
  plan.fontSize = tpl.fontSize;
  for (double size = tpl.fontSize; size >= std::min(tpl.fontSize, kMinFontPt) - 1e-6; size -= 0.5) {
    const std::vector<double>& w = m.widthPt(size);
    if (std::accumulate(w.begin(), w.end(), 0.0) <= pagePt) {
      plan.fontSize = size;
      break;
    }
  }
  const std::vector<double>& w = m.widthPt(plan.fontSize);
  std::vector<std::vector<std::size_t>> parts;
  if (std::accumulate(w.begin(), w.end(), 0.0) <= pagePt) {
    parts.emplace_back();
    for (std::size_t i = 0; i < w.size(); ++i) parts[0].push_back(i);
  } else {
    // The keys, as many of them as leave the page room for the other columns.
    plan.keys = std::min(m.keys, w.size());
    while (plan.keys > 0 && std::accumulate(w.begin(), w.begin() + std::ptrdiff_t(plan.keys), 0.0) > pagePt * kMaxKeyShare)
      --plan.keys;
    parts = columnParts(w, plan.keys, pagePt);
    for (auto& part : parts)
      for (std::size_t i = plan.keys; i-- > 0;) part.insert(part.begin(), i);
  }
  for (auto& cols : parts) {
    std::vector<double> widths;
    double used = 0, weights = 0;
    for (std::size_t c : cols) {
      widths.push_back(w[c]);
      used += w[c];
      weights += m.cols[c].width;
    }
    if (used > pagePt && used > 0) {
      for (double& x : widths) x *= pagePt / used;  // a column wider than the page: its texts are cut
    } else if (weights > 0) {
      for (std::size_t i = 0; i < cols.size(); ++i) widths[i] += (pagePt - used) * m.cols[cols[i]].width / weights;
    }
    plan.parts.push_back(std::move(cols));
    plan.widthsPt.push_back(std::move(widths));
  }
  m.plans.emplace(planKey, plan);
  return plan;
}

// ---------------------------------------------------------------- pages

// Pages go across before they go down: the rows of a page are printed with the
// columns of each part in turn, then the next rows.
int Dravik::paintReport(QPainter& p, const QRectF& page, int pageIndex, const ReportTemplate& tpl) const {
  const kv::ado::RecordsetPtr table = dataTable(0);
  if (!table) return 0;
  const kv::ado::Recordset& rs = *table;
  const Measure& m = measured(tpl);
  const std::vector<Col>& cols = m.cols;
  const std::vector<kv::ado::Bookmark>& rows = m.rows;
  const int boldField = tpl.boldField.isEmpty() ? -1 : rs.fieldIndex(tpl.boldField);

  const double dpi = p.device()->logicalDpiY();
  auto pt = [dpi](double points) { return points * dpi / 72.0; };
  const ColumnPlan plan = columnPlan(tpl, page.width() * 72.0 / dpi);
  const double fontSize = plan.fontSize;
  const double scale = fontSize / tpl.fontSize;

  QFont body = reportFont(fontSize);
  QFont bold = body;
  bold.setBold(true);
  QFont title = body;
  title.setPointSizeF(tpl.fontSize + 6);
  title.setBold(true);
  QFont small = body;
  small.setPointSizeF(tpl.fontSize);

  const double rowH = pt(fontSize * 1.7);
  const double headRowH = pt(tpl.fontSize * 1.7);
  const double pad = pt(4) * scale;

  // The first row of pages carries the title block (filter lines wrapped, never cut);
  // every page the column header and a footer.
  const double titleH = pt(tpl.fontSize + 6) * 1.6;
  QStringList headerLines;
  QStringList filterTexts;
  for (int i = 0, last = filters_.empty() ? -1 : filters_.rbegin()->first; i <= last; ++i) filterTexts << FilterText(i);
  for (const TemplateHeader& h : tpl.headers) {
    const QString t = expandHeader(h.text, filterTexts);
    if (!t.isEmpty()) headerLines << (h.label.isEmpty() ? t : h.label + QStringLiteral(": ") + t);
  }
  const QFontMetricsF smallMetrics(small, p.device());
  std::vector<double> headerHeights;
  double headerBlock = titleH + pt(6);
  for (const QString& line : headerLines) {
    const QRectF r = smallMetrics.boundingRect(QRectF(0, 0, page.width(), 1e6), Qt::TextWordWrap, line);
    headerHeights.push_back(std::max(headRowH, r.height() + (headRowH - smallMetrics.height())));
    headerBlock += headerHeights.back();
  }
  const double footer = headRowH;
  const int perFirst = std::max(1, int(std::floor((page.height() - headerBlock - rowH - footer) / rowH)));
  const int perOther = std::max(1, int(std::floor((page.height() - rowH - footer) / rowH)));
  const int total = int(rows.size());
  const int bands = total <= perFirst ? 1 : 1 + (total - perFirst + perOther - 1) / perOther;
  const int partCount = int(plan.parts.size());
  const int pages = bands * partCount;
  if (pageIndex >= pages) return pages;
  const int band = pageIndex / partCount, part = pageIndex % partCount;
  const std::vector<std::size_t>& shown = plan.parts[std::size_t(part)];

  double y = page.top();
  if (band == 0) {
    p.setFont(title);
    p.setPen(Qt::black);
    p.drawText(QRectF(page.left(), y, page.width(), titleH), Qt::AlignLeft | Qt::AlignVCenter, tpl.title);
    p.setFont(small);
    // The date as the grids and the header texts show dates.
    p.drawText(QRectF(page.left(), y, page.width(), titleH), Qt::AlignRight | Qt::AlignVCenter,
               kv::Value(kv::Date::fromQDateTime(QDateTime::currentDateTime())).toString());
    y += titleH;
    p.setPen(QPen(Qt::black, pt(0.8)));
    p.drawLine(QPointF(page.left(), y), QPointF(page.right(), y));
    y += pt(3);
    for (int i = 0; i < headerLines.size(); ++i) {
      const double h = headerHeights[std::size_t(i)];
      p.drawText(QRectF(page.left(), y, page.width(), h), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, headerLines[i]);
      y += h;
    }
    y += pt(3);
  }

  std::vector<double> xs;
  double x = page.left();
  for (double w : plan.widthsPt[std::size_t(part)]) {
    xs.push_back(x);
    x += pt(w);
  }
  auto cellRect = [&](std::size_t i, double top) {
    const double right = i + 1 < xs.size() ? xs[i + 1] : page.right();
    return QRectF(xs[i] + pad, top, right - xs[i] - 2 * pad, rowH);
  };

  // Column header, on every page.
  p.fillRect(QRectF(page.left(), y, page.width(), rowH), QColor(0xE4, 0xE8, 0xEE));
  p.setFont(bold);
  p.setPen(Qt::black);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const Col& c = cols[shown[i]];
    const QRectF r = cellRect(i, y);
    p.drawText(r, int(c.align | Qt::AlignVCenter), QFontMetricsF(bold, p.device()).elidedText(c.caption, Qt::ElideRight, r.width()));
  }
  y += rowH;
  p.setPen(QPen(Qt::black, pt(0.5)));
  p.drawLine(QPointF(page.left(), y), QPointF(page.right(), y));
  // The key columns set apart from the part's other columns.
  if (partCount > 1 && plan.keys > 0 && plan.keys < shown.size()) {
    p.setPen(QPen(Qt::darkGray, pt(0.5)));
    p.drawLine(QPointF(xs[plan.keys], y - rowH), QPointF(xs[plan.keys], y));
  }

  const int first = band == 0 ? 0 : perFirst + (band - 1) * perOther;
  const int last = std::min(total, band == 0 ? perFirst : first + perOther);
  for (int r = first; r < last; ++r) {
    const kv::ado::Bookmark b = rows[std::size_t(r)];
    const bool isBold = boldField >= 0 && rs.valueAt(b, boldField).toBoolOr(false);
    if ((r - first) % 2 == 1) p.fillRect(QRectF(page.left(), y, page.width(), rowH), QColor(0xF5, 0xF7, 0xFA));
    p.setFont(isBold ? bold : body);
    p.setPen(Qt::black);
    const QFontMetricsF metrics(p.font(), p.device());
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const Col& c = cols[shown[i]];
      if (c.field < 0) continue;
      const QString text = cellText(rs.valueAt(b, c.field), rs.fieldType(c.field), c.format);
      const QRectF cr = cellRect(i, y);
      p.drawText(cr, int(c.align | Qt::AlignVCenter), metrics.elidedText(text, Qt::ElideRight, cr.width()));
    }
    y += rowH;
  }
  if (total == 0) {
    p.setFont(body);
    p.drawText(QRectF(page.left(), y, page.width(), rowH), Qt::AlignLeft | Qt::AlignVCenter, tr("No rows."));
  }

  p.setFont(small);
  p.setPen(Qt::darkGray);
  const QRectF footerRect(page.left(), page.bottom() - footer, page.width(), footer);
  if (partCount > 1 && shown.size() > plan.keys) {
    // Which columns this page holds: its part, and the captions of its first and last
    // columns after the keys.
    p.drawText(footerRect, Qt::AlignLeft | Qt::AlignVCenter,
               tr("Columns %1 of %2: %3 \u2013 %4")
                   .arg(part + 1)
                   .arg(partCount)
                   .arg(cols[shown[plan.keys]].caption, cols[shown.back()].caption));
  }
  p.drawText(footerRect, Qt::AlignRight | Qt::AlignVCenter, tr("Page %1 of %2").arg(pageIndex + 1).arg(pages));
  return pages;
}

// ---------------------------------------------------------------- DravikDialog

DravikDialog::DravikDialog(Dravik& engine, QWidget* parent) : QDialog(parent), engine_(engine) {
  setWindowTitle(tr("Report"));
  auto* lay = new QVBoxLayout(this);
  lay->addWidget(new QLabel(tr("Template:"), this));
  list_ = new QListWidget(this);
  list_->setMinimumSize(360, 180);
  lay->addWidget(list_);
  auto* folderRow = new QHBoxLayout;
  folderLabel_ = new QLabel(this);
  folderLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* browse = new QPushButton(tr("Folder..."), this);
  folderRow->addWidget(folderLabel_, 1);
  folderRow->addWidget(browse);
  lay->addLayout(folderRow);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setText(tr("Create Report"));
  lay->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(list_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* it) {
    if (it->flags() & Qt::ItemIsEnabled) accept();
  });
  connect(browse, &QPushButton::clicked, this, [this] {
    const QString dir = QFileDialog::getExistingDirectory(this, tr("Template Folder"), folder_);
    if (!dir.isEmpty()) setFolder(dir);
  });
  setFolder(engine_.templateFolder());
}

void DravikDialog::setFolder(const QString& folder) {
  folder_ = folder;
  folderLabel_->setText(QDir::toNativeSeparators(folder));
  fill();
}

void DravikDialog::fill() {
  const QString keep = engine_.templateName();
  list_->clear();
  // The engine lists the folder it is set to; show the dialog's folder.
  const QString saved = engine_.templateFolder();
  engine_.setTemplateFolder(folder_);
  const auto entries = engine_.listTemplates();
  engine_.setTemplateFolder(saved);
  for (const auto& e : entries) {
    auto* it = new QListWidgetItem(e.fault.isEmpty() ? QStringLiteral("%1  (%2)").arg(e.title, e.fileName)
                                                     : tr("%1  (cannot be used)").arg(e.fileName), list_);
    it->setData(Qt::UserRole, e.fileName);
    if (!e.fault.isEmpty()) {
      it->setFlags(it->flags() & ~Qt::ItemIsEnabled);
      it->setToolTip(e.fault);
    }
  }
  if (!keep.isEmpty()) choose(keep.endsWith(QLatin1String(".kvrt"), Qt::CaseInsensitive) ? keep : keep + QStringLiteral(".kvrt"));
  if (!list_->currentItem())
    for (int i = 0; i < list_->count(); ++i)
      if (list_->item(i)->flags() & Qt::ItemIsEnabled) {
        list_->setCurrentRow(i);
        break;
      }
}

QString DravikDialog::chosenTemplate() const {
  QListWidgetItem* it = list_->currentItem();
  return it ? it->data(Qt::UserRole).toString() : QString();
}

bool DravikDialog::choose(const QString& fileName) {
  for (int i = 0; i < list_->count(); ++i)
    if (list_->item(i)->data(Qt::UserRole).toString().compare(fileName, Qt::CaseInsensitive) == 0) {
      list_->setCurrentRow(i);
      return true;
    }
  return false;
}

}  // namespace kv::plimsor
