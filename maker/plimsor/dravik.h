#pragma once
// Plimsor.Dravik: the report generator. A caller gives it page margins, a template
// (name and folder), a report folder, texts for the header (the filter the rows were
// queried with, indexes 0 to 11, and more of the caller's) and data tables
// (recordsets); Run shows a dialog in which the user picks the template, writes the
// report as a PDF file into the report folder and opens it for the user.
//
// A report wider than the page is printed whole: the columns that do not fit go on
// further pages (column parts), each with the key columns (the grid's group columns and
// the column after them) first; pages run across the parts of a set of rows before the
// next rows, and the footer names the part and its columns next to "Page n of m".
// While a long report is written, a progress dialog shows the pages done.
//
// Page values, first to fourth: left, top, right and bottom margins in millimetres.
// Landscape forces landscape pages (otherwise the template decides).
// Indexed members follow the late-binding convention: FilterText(i) reads,
// setFilterText(i, text) writes; the same for DataTable.
//
// Errors are kv::AutomationError: 53 template missing, 321 template broken (the text
// names the file, the line and the fault), 5 no data table, 75 the report could not
// be written.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "ado/recordset.h"
#include "plimsor/reporttemplate.h"
#include "kv_plimsor_export.h"

class QPainter;

namespace kv::plimsor {

class DravikDialog;
struct ReportColumn;

class KV_PLIMSOR_EXPORT Dravik : public QObject {
  Q_OBJECT
  Q_PROPERTY(double MarginLeft READ marginLeft WRITE setMarginLeft)
  Q_PROPERTY(double MarginTop READ marginTop WRITE setMarginTop)
  Q_PROPERTY(double MarginRight READ marginRight WRITE setMarginRight)
  Q_PROPERTY(double MarginBottom READ marginBottom WRITE setMarginBottom)
  Q_PROPERTY(QString TemplateName READ templateName WRITE setTemplateName)
  Q_PROPERTY(QString TemplateFolder READ templateFolder WRITE setTemplateFolder)
  Q_PROPERTY(QString ReportFolder READ reportFolder WRITE setReportFolder)
  Q_PROPERTY(bool Landscape READ landscape WRITE setLandscape)
  Q_PROPERTY(QString LastReport READ lastReport)

 public:
  explicit Dravik(QObject* parent = nullptr);
  ~Dravik() override;

  double marginLeft() const { return margins_[0]; }
  void setMarginLeft(double mm) { margins_[0] = mm; }
  double marginTop() const { return margins_[1]; }
  void setMarginTop(double mm) { margins_[1] = mm; }
  double marginRight() const { return margins_[2]; }
  void setMarginRight(double mm) { margins_[2] = mm; }
  double marginBottom() const { return margins_[3]; }
  void setMarginBottom(double mm) { margins_[3] = mm; }

  // The template's file name in the template folder (".kvrt" is added when missing).
  QString templateName() const { return templateName_; }
  void setTemplateName(const QString& name) { templateName_ = name; }
  // Empty folders mean "Template" and "Report" below the program folder.
  QString templateFolder() const;
  void setTemplateFolder(const QString& folder) { templateFolder_ = folder; }
  QString reportFolder() const;
  void setReportFolder(const QString& folder) { reportFolder_ = folder; }
  bool landscape() const { return landscape_; }
  void setLandscape(bool on) { landscape_ = on; }
  // Path of the last report written ("" before the first).
  QString lastReport() const { return lastReport_; }

  Q_INVOKABLE QString FilterText(int index) const;
  Q_INVOKABLE void setFilterText(int index, const QString& text);
  kv::ado::RecordsetPtr dataTable(int index) const;
  void setDataTable(int index, kv::ado::RecordsetPtr table);
  // Late-bound form: a QVariant holding a kv::ado::RecordsetPtr.
  Q_INVOKABLE void setDataTable(int index, const QVariant& table);

  // Shows the dialog; on OK writes the report and opens it. Cancel writes nothing.
  Q_INVOKABLE void Run();
  // Writes the report with the current template, without the template dialog; returns
  // the path, or "" when the user cancelled it in the progress dialog.
  QString generate();

  // The templates of the template folder: file name and title (or the fault).
  struct TemplateEntry {
    QString fileName;
    QString title;
    QString fault;
  };
  std::vector<TemplateEntry> listTemplates() const;

  // Test hooks: how a finished report is opened (default: the desktop's viewer), and
  // how the dialog is run (default: modal exec); the hook returns true for OK.
  static void setOpenHook(std::function<void(const QString& path)> hook);
  static void setDialogHook(std::function<bool(DravikDialog& dialog)> hook);
  // How long a report is written before its progress dialog shows (default 500 ms).
  static void setProgressDelay(int ms);

  // Paints page `page` (0-based) of the current report onto a painter; returns the
  // number of pages (used for the PDF and for previews).
  int paintReport(QPainter& painter, const QRectF& pageRect, int page, const ReportTemplate& tpl) const;

  // How a report wider than the page is laid out: the font size, and the column parts
  // (indexes into the report's columns, the key columns first) with the width in points
  // each column gets on its part. One part when every column fits the page.
  struct ColumnPlan {
    double fontSize = 8;
    std::size_t keys = 0;
    std::vector<std::vector<std::size_t>> parts;
    std::vector<std::vector<double>> widthsPt;
  };
  ColumnPlan columnPlan(const ReportTemplate& tpl, double pageWidthPt) const;

 private:
  // The report's columns, its rows, and the longest texts of each column (measured at
  // the font sizes a plan tries), gathered once per report.
  struct Measure {
    const kv::ado::Recordset* table = nullptr;
    const kv::ado::Recordset* layout = nullptr;
    QString key;
    int rowCount = 0;
    std::vector<kv::ado::Bookmark> rows;
    std::vector<ReportColumn> cols;
    std::size_t keys = 0;  // leading columns that identify a row: the grid's groups and the next column
    std::vector<std::vector<QString>> longestBody, longestBold;
    mutable std::map<int, std::vector<double>> widthsAt;  // by font size in tenths of a point
    const std::vector<double>& widthPt(double fontSize) const;
    mutable std::map<std::pair<int, int>, ColumnPlan> plans;  // by font size and page width, in tenths
  };
  const Measure& measured(const ReportTemplate& tpl) const;
  mutable std::shared_ptr<Measure> measure_;

  QString templatePath() const;
  double margins_[4] = {15, 25, 15, 15};
  QString templateName_, templateFolder_, reportFolder_, lastReport_;
  bool landscape_ = false;
  std::map<int, QString> filters_;
  std::map<int, kv::ado::RecordsetPtr> tables_;
};

}  // namespace kv::plimsor
