#include "plimsor/dravik.h"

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
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "automation/format.h"
#include "plimsor/dravikdialog.h"

namespace kv::plimsor {

// A resolved column of the report.
struct ReportColumn {
  QString caption;
  int field = -1;
  double width = 1;
  Qt::Alignment align = Qt::AlignLeft;
  QString format;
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
  auto make = [&](const QString& caption, int field, double width, const QString& align, const QString& format) {
    Col c;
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
              fAlign = layout->fieldIndex(QStringLiteral("Align"));
    for (kv::ado::Bookmark b : layout->visibleRows()) {
      const QString field = layout->valueAt(b, fField).toStringOr();
      const int index = rs.fieldIndex(field);
      if (index < 0 || named.contains(field.toLower())) continue;
      named << field.toLower();
      const int align = fAlign < 0 ? -1 : layout->valueAt(b, fAlign).toInt32Or(-1);
      const QString caption = fCaption < 0 ? QString() : layout->valueAt(b, fCaption).toStringOr();
      make(caption.isEmpty() ? field : caption, index, 1,
           align == 2 ? QStringLiteral("right") : align == 1 ? QStringLiteral("center") : align == 0 ? QStringLiteral("left") : QString(),
           {});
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
      case kv::ado::adCurrency: case kv::ado::adDouble: case kv::ado::adSingle: case kv::ado::adNumeric:
        return kv::formatValue(v, QStringLiteral("#,##0.00"));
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
  QString path = out.filePath(base + QStringLiteral(".pdf"));
  for (int n = 2; QFile::exists(path); ++n) path = out.filePath(QStringLiteral("%1_%2.pdf").arg(base).arg(n));
  const QString partial = path + QStringLiteral(".part");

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
      landscape = measured(tpl).naturalWidthPt() > portraitMm * 72.0 / 25.4;
    }
    pdf.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), landscape ? QPageLayout::Landscape : QPageLayout::Portrait,
                                  QMarginsF(margins_[0], margins_[1], margins_[2], margins_[3]), QPageLayout::Millimeter));
    QPainter p;
    if (!p.begin(&pdf)) {
      QFile::remove(partial);
      kv::raise(75, tr("Path/File access error: %1").arg(path));
    }
    const QRectF page(QPointF(0, 0), QSizeF(pdf.width(), pdf.height()));
    const int pages = paintReport(p, page, 0, tpl);
    for (int i = 1; i < pages; ++i) {
      pdf.newPage();
      paintReport(p, page, i, tpl);
    }
    p.end();
  }
  QFile::remove(path);
  if (!QFile::rename(partial, path)) {
    QFile::remove(partial);
    kv::raise(75, tr("Path/File access error: %1").arg(path));
  }
  lastReport_ = path;
  return path;
}

// ---------------------------------------------------------------- column widths

double Dravik::Measure::naturalWidthPt() const {
  double sum = 0;
  for (double w : widthPt) sum += w;
  return sum;
}

// The widest text of every column, measured once per report: its caption in bold, and
// the longest texts of its cells in the font their rows print in.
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
      measure_->rows == (table ? table->recordCount() : 0))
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
  m->rows = rs.recordCount();
  m->cols = resolveColumns(tpl, rs, layout);
  const int boldField = tpl.boldField.isEmpty() ? -1 : rs.fieldIndex(tpl.boldField);
  // The few longest texts of each column per font; the widest of them is measured.
  constexpr std::size_t kKeep = 8;
  struct Longest {
    std::vector<QString> body, bold;
    static void keep(std::vector<QString>& list, const QString& t) {
      if (list.size() == kKeep && t.size() <= list.back().size()) return;
      list.push_back(t);
      std::sort(list.begin(), list.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
      if (list.size() > kKeep) list.pop_back();
    }
  };
  std::vector<Longest> longest(m->cols.size());
  for (kv::ado::Bookmark b : rs.visibleRows()) {
    const bool isBold = boldField >= 0 && rs.valueAt(b, boldField).toBoolOr(false);
    for (std::size_t i = 0; i < m->cols.size(); ++i) {
      const Col& c = m->cols[i];
      if (c.field < 0) continue;
      const QString t = cellText(rs.valueAt(b, c.field), rs.fieldType(c.field), c.format);
      Longest::keep(isBold ? longest[i].bold : longest[i].body, t);
    }
  }
  QFont body(QStringLiteral("DejaVu Sans"));
  body.setPointSizeF(tpl.fontSize);
  QFont bold = body;
  bold.setBold(true);
  // Measured at a high resolution and given in points.
  QImage probe(1, 1, QImage::Format_RGB32);
  probe.setDotsPerMeterX(11811);  // 300 dpi
  probe.setDotsPerMeterY(11811);
  const QFontMetricsF bodyMetrics(body, &probe), boldMetrics(bold, &probe);
  const double toPt = 72.0 / probe.logicalDpiX();
  const double padPt = 4.0;
  for (std::size_t i = 0; i < m->cols.size(); ++i) {
    double w = boldMetrics.horizontalAdvance(m->cols[i].caption);
    for (const QString& t : longest[i].body) w = std::max(w, bodyMetrics.horizontalAdvance(t));
    for (const QString& t : longest[i].bold) w = std::max(w, boldMetrics.horizontalAdvance(t));
    m->widthPt.push_back(w * toPt + 2 * padPt + 1.0);
  }
  measure_ = m;
  return *measure_;
}

// ---------------------------------------------------------------- pages

int Dravik::paintReport(QPainter& p, const QRectF& page, int pageIndex, const ReportTemplate& tpl) const {
  const kv::ado::RecordsetPtr table = dataTable(0);
  if (!table) return 0;
  const kv::ado::Recordset& rs = *table;
  const Measure& m = measured(tpl);
  const std::vector<Col>& cols = m.cols;
  const std::vector<kv::ado::Bookmark> rows = rs.visibleRows();
  const int boldField = tpl.boldField.isEmpty() ? -1 : rs.fieldIndex(tpl.boldField);

  const double dpi = p.device()->logicalDpiY();
  auto pt = [dpi](double points) { return points * dpi / 72.0; };
  // Columns as wide as their widest texts; a smaller font (down to 6 pt) when they do
  // not fit the page; the room left over shared by the columns' relative widths.
  const double pagePt = page.width() * 72.0 / dpi;
  const double natural = m.naturalWidthPt();
  double fontSize = tpl.fontSize;
  if (natural > pagePt && natural > 0) fontSize = std::max(6.0, std::floor(tpl.fontSize * pagePt / natural * 2) / 2);
  const double scale = fontSize / tpl.fontSize;
  std::vector<double> widthsPt;
  double used = 0, weights = 0;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    widthsPt.push_back(m.widthPt[i] * scale);
    used += widthsPt.back();
    weights += cols[i].width;
  }
  if (used > pagePt && used > 0) {
    for (double& w : widthsPt) w *= pagePt / used;  // still too wide at 6 pt: texts are cut
  } else if (weights > 0) {
    for (std::size_t i = 0; i < cols.size(); ++i) widthsPt[i] += (pagePt - used) * cols[i].width / weights;
  }

  QFont body(QStringLiteral("DejaVu Sans"));
  body.setPointSizeF(fontSize);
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

  // The first page carries the title block; every page the column header and a footer.
  double headerBlock = pt(tpl.fontSize + 6) * 1.6;
  QStringList headerLines;
  QStringList filterTexts;
  for (int i = 0; i < 12; ++i) filterTexts << FilterText(i);
  for (const TemplateHeader& h : tpl.headers) {
    const QString t = expandHeader(h.text, filterTexts);
    if (!t.isEmpty()) headerLines << (h.label.isEmpty() ? t : h.label + QStringLiteral(": ") + t);
  }
  headerBlock += headerLines.size() * headRowH + pt(6);
  const double footer = headRowH;
  const double firstRows = std::floor((page.height() - headerBlock - rowH - footer) / rowH);
  const double otherRows = std::floor((page.height() - rowH - footer) / rowH);
  const int perFirst = std::max(1, int(firstRows));
  const int perOther = std::max(1, int(otherRows));
  const int total = int(rows.size());
  const int pages = total <= perFirst ? 1 : 1 + (total - perFirst + perOther - 1) / perOther;
  if (pageIndex >= pages) return pages;

  double y = page.top();
  if (pageIndex == 0) {
    p.setFont(title);
    p.setPen(Qt::black);
    const double th = pt(tpl.fontSize + 6) * 1.6;
    p.drawText(QRectF(page.left(), y, page.width(), th), Qt::AlignLeft | Qt::AlignVCenter, tpl.title);
    p.setFont(small);
    // The date as the grids and the header texts show dates.
    p.drawText(QRectF(page.left(), y, page.width(), th), Qt::AlignRight | Qt::AlignVCenter,
               kv::Value(kv::Date::fromQDateTime(QDateTime::currentDateTime())).toString());
    y += th;
    p.setPen(QPen(Qt::black, pt(0.8)));
    p.drawLine(QPointF(page.left(), y), QPointF(page.right(), y));
    y += pt(3);
    for (const QString& line : headerLines) {
      p.drawText(QRectF(page.left(), y, page.width(), headRowH), Qt::AlignLeft | Qt::AlignVCenter,
                 QFontMetricsF(small, p.device()).elidedText(line, Qt::ElideRight, page.width()));
      y += headRowH;
    }
    y += pt(3);
  }

  std::vector<double> xs;
  double x = page.left();
  for (double w : widthsPt) {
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
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const QRectF r = cellRect(i, y);
    p.drawText(r, int(cols[i].align | Qt::AlignVCenter),
               QFontMetricsF(bold, p.device()).elidedText(cols[i].caption, Qt::ElideRight, r.width()));
  }
  y += rowH;
  p.setPen(QPen(Qt::black, pt(0.5)));
  p.drawLine(QPointF(page.left(), y), QPointF(page.right(), y));

  const int first = pageIndex == 0 ? 0 : perFirst + (pageIndex - 1) * perOther;
  const int last = std::min(total, pageIndex == 0 ? perFirst : first + perOther);
  for (int r = first; r < last; ++r) {
    const kv::ado::Bookmark b = rows[std::size_t(r)];
    const bool isBold = boldField >= 0 && rs.valueAt(b, boldField).toBoolOr(false);
    if ((r - first) % 2 == 1) p.fillRect(QRectF(page.left(), y, page.width(), rowH), QColor(0xF5, 0xF7, 0xFA));
    p.setFont(isBold ? bold : body);
    p.setPen(Qt::black);
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (cols[i].field < 0) continue;
      const QString text = cellText(rs.valueAt(b, cols[i].field), rs.fieldType(cols[i].field), cols[i].format);
      const QRectF cr = cellRect(i, y);
      p.drawText(cr, int(cols[i].align | Qt::AlignVCenter),
                 QFontMetricsF(p.font(), p.device()).elidedText(text, Qt::ElideRight, cr.width()));
    }
    y += rowH;
  }
  if (total == 0) {
    p.setFont(body);
    p.drawText(QRectF(page.left(), y, page.width(), rowH), Qt::AlignLeft | Qt::AlignVCenter, tr("No rows."));
  }

  p.setFont(small);
  p.setPen(Qt::darkGray);
  p.drawText(QRectF(page.left(), page.bottom() - footer, page.width(), footer), Qt::AlignRight | Qt::AlignVCenter,
             tr("Page %1 of %2").arg(pageIndex + 1).arg(pages));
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
