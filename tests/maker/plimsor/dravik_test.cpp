// Plimsor.Dravik: reports written as PDF from a template, filter texts and a data
// table; clear messages for missing and broken templates.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QListWidget>
#include <QPainter>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QTimer>
#include <QTemporaryDir>

#include "automation/error.h"
#include "plimsor/dravik.h"
#include "plimsor/dravikdialog.h"
#include "support/printedreport.h"
#include "support/testenv.h"

using namespace kv::plimsor;
using kv::ado::Recordset;

namespace {

// Deal rows with a summary row, as a view hands them over.
kv::ado::RecordsetPtr dealTable(int rows = 3) {
  auto rs = Recordset::create();
  rs->appendField("Pair", kv::ado::adVarWChar, 0, kv::ado::adFldIsNullable);
  rs->appendField("Amount", kv::ado::adCurrency, 0, kv::ado::adFldIsNullable);
  rs->appendField("ValDate", kv::ado::adDate, 0, kv::ado::adFldIsNullable);
  // The boolean Summary column only marks the summary row; it is never printed as a column.
  rs->appendField("Summary", kv::ado::adBoolean, 0, kv::ado::adFldIsNullable);
  rs->open();
  // Amounts grow as 1000.5 × (i + 1), so three rows give 1000.50, 2001.00 and 3001.50, with value
  // dates from 2 March 2026 on.
  for (int i = 0; i < rows; ++i)
    rs->appendRow({kv::Value("EUR/USD"), kv::Value(kv::Currency::fromDouble(1000.5 * (i + 1))),
                   kv::Value(kv::Date::fromQDate(QDate(2026, 3, 2).addDays(i))), kv::Value(false)});
  // The summary row's 6003 is the sum of the three default rows (1000.5 + 2001 + 3001.5); it has
  // no date.
  rs->appendRow({kv::Value("EUR/USD"), kv::Value(kv::Currency::fromDouble(6003)), kv::Value::null(), kv::Value(true)});
  return rs;
}

// The report's text; a missing pdftotext or an empty text fails the test.
QString pdfText(const QString& path) { return QString::fromUtf8(kvtest::poppler("pdftotext", {"-layout", path, "-"})); }

// An ASSERT here returns only from this helper, not from the calling test.
void writeFile(const QString& path, const QByteArray& content) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(content);
}

// Returns the description of a thrown AutomationError and, if asked, its number; returns an empty
// string when f throws nothing. Other exception types pass through.
QString errorText(const std::function<void()>& f, int* number = nullptr) {
  try {
    f();
  } catch (const kv::AutomationError& e) {
    if (number) *number = e.number();
    return e.description();
  }
  return {};
}

class DravikFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // The shipped templates sit in "Template" beside the test binary.
    engine.setTemplateFolder(QDir(QCoreApplication::applicationDirPath()).filePath("Template"));
    // The report folder does not exist yet; generating a report creates it, cancelling must not.
    engine.setReportFolder(dir.filePath("Report"));
    engine.setTemplateName("Default");
    // Twelve filter texts for slots 0 to 11; slots 1 and 5 are empty, so their headers (such as
    // Categories) are left out.
    const char* texts[] = {"BANKA, BANKB", "", "Spot, Swap", "Ivanov", "EUR/USD", "", "All", "02.03.2026", "06.03.2026", "False", "True", "LORO NOSTRO"};
    for (int i = 0; i < 12; ++i) engine.setFilterText(i, texts[i]);
    engine.setDataTable(0, dealTable());
  }
  // The hooks are static, so each test resets them to keep them from reaching later tests.
  void TearDown() override {
    Dravik::setOpenHook({});
    Dravik::setDialogHook({});
  }
  QTemporaryDir dir;
  Dravik engine;
};

TEST_F(DravikFixture, ShippedTemplateGivesAPdfWithTheFilterTextsAndRows) {
  const QString path = engine.generate();
  EXPECT_EQ(engine.lastReport(), path);
  EXPECT_TRUE(path.startsWith(dir.filePath("Report")));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.read(5).startsWith("%PDF"));
  // No ".part" file is left beside the finished PDF.
  EXPECT_FALSE(QFile::exists(path + ".part"));

  const QString text = pdfText(path);
  ASSERT_FALSE(text.isEmpty());
  // Currency amounts print with grouping and two decimals: 1000.5 gives "1,000.50", the summary
  // 6003 gives "6,003.00".
  for (const char* expected : {"Korvane Report", "Counterparties: BANKA, BANKB", "Dealers: Ivanov",
                               "Period: 02.03.2026 - 06.03.2026", "Accounts: LORO NOSTRO", "1,000.50", "6,003.00", "Pair"})
    EXPECT_TRUE(text.contains(expected)) << expected << "\n" << text.toStdString();
  EXPECT_FALSE(text.contains("Categories")) << "a header whose filter text is empty is left out";
  EXPECT_FALSE(text.contains("Summary"));
}

TEST_F(DravikFixture, RunUsesTheDialogChoiceAndOpensTheReport) {
  // Column lines read caption | field | width, then optionally alignment and format; "0.0" prints
  // 1000.5 as "1000.5". ValDate has no column, so it is not printed.
  writeFile(dir.filePath("Narrow.kvrt"), "Title: Narrow\nColumn: Currency pair | Pair | 2\nColumn: Amount | Amount | 1 | right | 0.0\n");
  // A Column line with only one part makes this template unusable; the dialog lists it disabled.
  writeFile(dir.filePath("Broken.kvrt"), "Title: Broken\nColumn: Pair\n");
  engine.setTemplateFolder(dir.path());
  // With no template name, Run asks through the dialog.
  engine.setTemplateName("");
  QStringList listed;
  // The hook gets the dialog instead of a user: it records the list, chooses a template and
  // returns whether one was chosen.
  Dravik::setDialogHook([&](DravikDialog& d) {
    for (int i = 0; i < d.list()->count(); ++i)
      listed << d.list()->item(i)->text() + ((d.list()->item(i)->flags() & Qt::ItemIsEnabled) ? "" : " [disabled]");
    // Choosing "narrow.KVRT" finds "Narrow.kvrt", so the match ignores case.
    const bool found = d.choose("narrow.KVRT");
    d.resize(d.sizeHint());
    d.grab().save(kvtest::screenshotPath("report_dialog"));
    return found;
  });
  QString opened;
  Dravik::setOpenHook([&](const QString& p) { opened = p; });
  engine.Run();
  EXPECT_EQ(listed, (QStringList{"Broken.kvrt  (cannot be used) [disabled]", "Narrow  (Narrow.kvrt)"}));
  // The choice is kept with its file extension.
  EXPECT_EQ(engine.templateName(), "Narrow.kvrt");
  EXPECT_EQ(engine.templateFolder(), dir.path());
  ASSERT_FALSE(opened.isEmpty());
  EXPECT_EQ(opened, engine.lastReport());
  const QString text = pdfText(opened);
  EXPECT_TRUE(text.contains("Currency pair")) << text.toStdString();
  EXPECT_TRUE(text.contains("1000.5"));
  EXPECT_FALSE(text.contains("ValDate"));
}

TEST_F(DravikFixture, CancelWritesNothing) {
  Dravik::setDialogHook([](DravikDialog&) { return false; });
  bool opened = false;
  Dravik::setOpenHook([&](const QString&) { opened = true; });
  engine.Run();
  EXPECT_FALSE(opened);
  EXPECT_TRUE(engine.lastReport().isEmpty());
  // Cancelling in the dialog must not even create the report folder.
  EXPECT_FALSE(QDir(dir.filePath("Report")).exists());
}

TEST_F(DravikFixture, MissingAndBrokenTemplatesGiveClearMessages) {
  struct Case {
    const char* name;
    QByteArray content;  // empty: no file
    int number;
    const char* fragment;
  } cases[] = {
      {"Missing", {}, 53, "Report template not found"},
      {"NoTitle", "Column: Pair | Pair\n", 321, "has no \"Title\""},
      {"Keyword", "Title: X\nColour: red\nColumns: all\n", 321, "line 2: unknown keyword \"Colour\""},
      {"Align", "Title: X\nColumn: Pair | Pair | 1 | middle\n", 321, "line 2: column alignment must be left, right or center"},
      {"Width", "Title: X\nColumn: Pair | Pair | wide\n", 321, "line 2: column width must be a positive number"},
      {"WidthNan", "Title: X\nColumn: Pair | Pair | 1\nColumn: Rate | Rate | nan\n", 321, "line 3: column width must be"},
      {"WidthInf", "Title: X\nColumn: Pair | Pair | inf\n", 321, "line 2: column width must be"},
      {"WidthHuge", "Title: X\n\nColumn: Pair | Pair | 1e308\n", 321, "line 3: column width must be"},
      {"FontNan", "Title: X\nFontSize: nan\nColumns: all\n", 321, "line 2: font size must be a number from 6 to 14"},
      {"NoColumns", "Title: X\n", 321, "no \"Column\" lines"},
      {"Garbage", "\x89PNG\r\n", 321, "line 1: expected \"Keyword: value\""},
  };
  engine.setTemplateFolder(dir.path());
  for (const Case& c : cases) {
    // An empty content stands for "no file", which gives the "Missing" case.
    if (!c.content.isEmpty()) writeFile(dir.filePath(QString(c.name) + ".kvrt"), c.content);
    engine.setTemplateName(c.name);
    int number = 0;
    const QString message = errorText([&] { engine.generate(); }, &number);
    EXPECT_EQ(number, c.number) << c.name;
    EXPECT_TRUE(message.contains(c.fragment)) << c.name << ": " << message.toStdString();
    // Each message must name the file, including the ".kvrt" the engine adds to the bare name.
    EXPECT_TRUE(message.contains(QString(c.name) + ".kvrt")) << c.name << ": " << message.toStdString();
  }
  // Through Run the same message reaches the caller, and nothing is opened.
  engine.setTemplateName("Align");
  // The dialog accepts at once, so Run moves on to the broken "Align" template.
  Dravik::setDialogHook([](DravikDialog&) { return true; });
  bool opened = false;
  Dravik::setOpenHook([&](const QString&) { opened = true; });
  EXPECT_TRUE(errorText([&] { engine.Run(); }).contains("column alignment"));
  EXPECT_FALSE(opened);
}

TEST_F(DravikFixture, NoDataTableIsAnError) {
  Dravik fresh;
  fresh.setTemplateFolder(engine.templateFolder());
  fresh.setTemplateName("Default.kvrt");
  int number = 0;
  // An engine with no data table set fails with error 5.
  EXPECT_TRUE(errorText([&] { fresh.generate(); }, &number).contains("No data table"));
  EXPECT_EQ(number, 5);
  // A value that is not a recordset is rejected with "Type mismatch".
  EXPECT_EQ(errorText([&] { fresh.setDataTable(0, QVariant(42)); }, &number), "Type mismatch");
}

// Placeholders {n} take filter text n; a header whose placeholders are all empty, or out of range
// like {9}, expands to nothing; "{1} - {2}" keeps only "- C".
TEST(ReportTemplateTest, HeaderPlaceholders) {
  const QStringList texts{"A", "", "C"};
  struct Case {
    const char* text;
    const char* expanded;
  } cases[] = {
      {"{0}", "A"}, {"{1}", ""}, {"{0} - {2}", "A - C"}, {"{1} - {1}", ""}, {"{1} - {2}", "- C"}, {"fixed", "fixed"}, {"{9}", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(expandHeader(c.text, texts), QString(c.expanded)) << c.text;
}

TEST_F(DravikFixture, ManyRowsRunOverSeveralPages) {
  engine.setDataTable(0, dealTable(150));
  const ReportTemplate tpl = loadTemplate(QDir(engine.templateFolder()).filePath("Default.kvrt"));
  // Pages are also painted into an image, so the painting code is tested without a PDF.
  QImage page(QSize(1169, 827), QImage::Format_RGB32);  // A4 landscape at 100 dpi
  page.fill(Qt::white);
  QPainter p(&page);
  // paintReport returns the number of pages the rows need; 150 rows must take more than one.
  const int pages = engine.paintReport(p, QRectF(40, 40, 1089, 747), 0, tpl);
  p.end();
  EXPECT_GT(pages, 1);
  EXPECT_TRUE(page.save(kvtest::screenshotPath("report_page")));
  const QString text = pdfText(engine.generate());
  // pdftotext ends each page with a form feed, so counting them gives the page count.
  const int pdfPages = int(text.count(QLatin1Char('\f')));
  EXPECT_GT(pdfPages, 1);
  // The last page's footer reads "Page N of N".
  EXPECT_TRUE(text.contains(QString("Page %1 of %1").arg(pdfPages))) << text.toStdString();
}

// Reads "Page size: W x H" from pdfinfo and calls the page landscape when W > H; it returns empty
// if pdfinfo prints no size.
QString pdfPageSize(const QString& path) {
  const auto m = QRegularExpression(R"(Page size:\s+([\d.]+) x ([\d.]+))").match(QString::fromUtf8(kvtest::poppler("pdfinfo", {path})));
  if (!m.hasMatch()) return {};
  return m.captured(1).toDouble() > m.captured(2).toDouble() ? "landscape" : "portrait";
}

TEST_F(DravikFixture, GridColumnsFitTheirTextsAndTurnThePageWhenNeeded) {
  // A few columns: portrait.
  EXPECT_EQ(pdfPageSize(engine.generate()), "portrait");

  // Twelve columns of long amounts and rates, in the order and with the captions of a
  // grid (data table 1), the first one a value-list text.
  auto rs = Recordset::create();
  // Data table 1 describes the grid: which field each column shows, its caption and its alignment.
  auto layout = Recordset::create();
  layout->appendField("Field", kv::ado::adVarWChar);
  layout->appendField("Caption", kv::ado::adVarWChar);
  layout->appendField("Align", kv::ado::adInteger);
  layout->open();
  for (int c = 0; c < 12; ++c) {
    rs->appendField(QString("F%1").arg(c), kv::ado::adVarWChar, 0, kv::ado::adFldIsNullable);
    // The layout lists fields in reverse order (F11 first, captioned "Amount 11"), so the report
    // must follow the layout, not the table.
    layout->appendRow({kv::Value(QString("F%1").arg(11 - c)), kv::Value(QString("Amount %1").arg(11 - c)), kv::Value(std::int32_t(2))});
  }
  rs->appendField("Summary", kv::ado::adBoolean, 0, kv::ado::adFldIsNullable);
  rs->open();
  QStringList texts;
  for (int r = 0; r < 40; ++r) {
    std::vector<kv::Value> row;
    for (int c = 0; c < 12; ++c) {
      // Every third column holds a rate (r = 0, c = 2 gives "1.10002"); the others hold long
      // amounts (r = 0, c = 0 gives "-1,100,456,789.10").
      const QString t = c % 3 == 2 ? QString("1.%1").arg(10000 + r * 37 + c, 5, 10, QChar('0'))
                                   : QString("-1,%1,456,789.%2").arg(100 + r, 3, 10, QChar('0')).arg(10 + c);
      texts << t;
      row.push_back(kv::Value(t));
    }
    // Rows 9, 19, 29 and 39 are summary rows.
    row.push_back(kv::Value(r % 10 == 9));
    rs->appendRow(row);
  }
  engine.setDataTable(0, rs);
  engine.setDataTable(1, layout);
  const QString path = engine.generate();
  EXPECT_EQ(pdfPageSize(path), "landscape");
  const QString text = pdfText(path);
  // No ellipsis (U+2026) anywhere: no text was cut short to fit.
  EXPECT_FALSE(text.contains(QChar(0x2026)));
  for (const QString& t : texts) EXPECT_TRUE(text.contains(t)) << t.toStdString();
  // The grid's order and captions.
  EXPECT_LT(text.indexOf("Amount 11"), text.indexOf("Amount 0"));
  EXPECT_FALSE(text.contains("Summary"));
}

// A grid's report of `amounts` amount columns after the currency it groups by and the
// date: texts as the grid shows them, a summary row per currency.
struct GridReport {
  kv::ado::RecordsetPtr table = Recordset::create(), layout = Recordset::create();
  explicit GridReport(int amounts, int rows = 60) {
    layout->appendField("Field", kv::ado::adVarWChar);
    layout->appendField("Caption", kv::ado::adVarWChar);
    layout->appendField("Align", kv::ado::adInteger);
    layout->appendField("Group", kv::ado::adBoolean);
    layout->open();
    table->appendField("Ccy", kv::ado::adVarWChar, 0, kv::ado::adFldIsNullable);
    table->appendField("Date", kv::ado::adVarWChar, 0, kv::ado::adFldIsNullable);
    // The currency column is the grouping key; the date follows it.
    layout->appendRow({kv::Value("Ccy"), kv::Value("Currency"), kv::Value(std::int32_t(0)), kv::Value(true)});
    layout->appendRow({kv::Value("Date"), kv::Value("Date"), kv::Value(std::int32_t(2)), kv::Value(false)});
    for (int c = 0; c < amounts; ++c) {
      table->appendField(QString("A%1").arg(c), kv::ado::adVarWChar, 0, kv::ado::adFldIsNullable);
      layout->appendRow({kv::Value(QString("A%1").arg(c)), kv::Value(QString("Amount %1").arg(c)), kv::Value(std::int32_t(2)),
                         kv::Value(false)});
    }
    table->appendField("Summary", kv::ado::adBoolean, 0, kv::ado::adFldIsNullable);
    table->open();
    for (int r = 0; r < rows; ++r) {
      // Every 20th row (19, 39, 59) is a summary row; its Date cell holds "Summary", and rows 0 to
      // 19 belong to currency C0.
      const bool summary = r % 20 == 19;
      std::vector<kv::Value> row{kv::Value(QString("C%1").arg(r / 20)),
                                 kv::Value(summary ? QString("Summary") : QDate(2026, 3, 2).addDays(r).toString("d MMM yyyy"))};
      for (int c = 0; c < amounts; ++c)
        row.push_back(kv::Value(QString("-%1,%2,%3.%4").arg(100 + r).arg(100 + c, 3, 10, QChar('0')).arg(500 + r * 7 % 400).arg(10 + c % 90)));
      row.push_back(kv::Value(summary));
      table->appendRow(row);
    }
  }
};

// A report wider than the page: a smaller font while that makes it fit (not below
// 6.5 pt), else the template's font on column parts with the currency and the date
// repeated. Every text whole, every row's cells on one line of each part's pages,
// pages across the parts before they go down; a filter line longer than the page
// wraps.
TEST_F(DravikFixture, WideReportsGoOnColumnPartsWithTheKeysRepeated) {
  QStringList accounts;
  // Sixty account names make a filter line longer than the page, which must wrap.
  for (int i = 0; i < 60; ++i) accounts << QString("NOSTRO%1").arg(i, 2, 10, QChar('0'));
  engine.setFilterText(11, accounts.join(' '));
  struct Case {
    int amounts;
    int parts;
    bool smallerFont;
  } cases[] = {{4, 1, false}, {9, 1, true}, {30, 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amounts);
    const GridReport grid(c.amounts);
    engine.setDataTable(0, grid.table);
    engine.setDataTable(1, grid.layout);
    const QString path = engine.generate();
    const kvtest::PrintedReport printed = kvtest::readPrintedReport(path);
    ASSERT_FALSE(printed.pages.isEmpty());
    EXPECT_EQ(kvtest::cutTexts(printed), QStringList());
    int parts = 0;
    EXPECT_EQ(kvtest::rowProblems(printed, grid.table, kvtest::gridColumns(grid.table, grid.layout), &parts), QStringList());
    EXPECT_EQ(parts, c.parts);
    // The whole wrapped filter line must appear on the first page.
    for (const QString& a : accounts) EXPECT_TRUE(printed.pages[0].contains(a)) << a.toStdString();
    // The printable width is the page width minus 30 mm, about 85 pt.
    const double pageWidthPt = printed.pageWidth - 30 * 72.0 / 25.4;
    const Dravik::ColumnPlan plan = engine.columnPlan(loadTemplate(QDir(engine.templateFolder()).filePath("Default.kvrt")), pageWidthPt);
    ASSERT_EQ(int(plan.parts.size()), c.parts);
    if (c.smallerFont) {
      EXPECT_LT(plan.fontSize, 8);
      EXPECT_GE(plan.fontSize, 6.5);
    } else {
      EXPECT_EQ(plan.fontSize, 8);
    }
    if (c.parts > 1) {
      // In column parts the two key columns, currency and date, are repeated.
      EXPECT_EQ(plan.keys, 2u);
      EXPECT_GT(printed.pageWidth, printed.pageHeight);
      // Across, then down: page n holds part (n - 1) mod parts + 1.
      for (int i = 0; i < printed.pages.size(); ++i)
        EXPECT_TRUE(printed.pages[i].contains(QString("Columns %1 of %2: ").arg(i % c.parts + 1).arg(c.parts))) << "page " << i + 1;
    }
  }
  EXPECT_TRUE(kvtest::renderFirstPage(engine.lastReport(), kvtest::screenshotPath("report_column_parts")));
}

// A long report shows its progress, and cancelling it writes nothing.
TEST_F(DravikFixture, ProgressDialogShowsThePagesAndCancelWritesNothing) {
  engine.setDataTable(0, dealTable(400));
  // A delay of 0 shows the progress dialog at once; 500 is put back afterwards.
  Dravik::setProgressDelay(0);
  int shownMaximum = 0;
  QTimer cancel;
  // A zero-interval timer fires whenever events are processed while the report is written, and so
  // reaches the visible dialog.
  cancel.setInterval(0);
  QObject::connect(&cancel, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* progress = qobject_cast<QProgressDialog*>(w); progress && progress->isVisible()) {
        shownMaximum = progress->maximum();
        progress->cancel();
      }
  });
  cancel.start();
  bool opened = false;
  Dravik::setDialogHook([](DravikDialog&) { return true; });
  Dravik::setOpenHook([&](const QString&) { opened = true; });
  engine.Run();
  cancel.stop();
  Dravik::setProgressDelay(500);
  EXPECT_GT(shownMaximum, 1) << "the dialog counts the pages";
  EXPECT_FALSE(opened);
  EXPECT_TRUE(engine.lastReport().isEmpty());
  // The cancelled run must leave no file in the report folder.
  EXPECT_TRUE(QDir(dir.filePath("Report")).entryList(QDir::Files).isEmpty());
  // Not cancelled: the report is written.
  engine.Run();
  EXPECT_TRUE(opened);
}

// A report made while another one of the same second is being written (here from the
// first one's progress dialog; as well another program sharing the folder) takes its
// own name: neither replaces nor breaks the other.
TEST_F(DravikFixture, AReportOfTheSameSecondWrittenMeanwhileTakesTheNextName) {
  engine.setDataTable(0, dealTable(400));
  Dravik::setProgressDelay(0);
  Dravik other;
  other.setTemplateFolder(QDir(QCoreApplication::applicationDirPath()).filePath("Template"));
  other.setReportFolder(dir.filePath("Report"));
  other.setTemplateName("Default");
  other.setDataTable(0, dealTable());
  QString meanwhile, error;
  QTimer during;
  during.setInterval(0);
  QObject::connect(&during, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* progress = qobject_cast<QProgressDialog*>(w); progress && progress->isVisible() && meanwhile.isEmpty() && error.isEmpty())
        error = errorText([&] { meanwhile = other.generate(); });
  });
  during.start();
  QString first;
  // The first report is still being written while the second one, made with the same folder and
  // the same second, is finished.
  const QString firstError = errorText([&] { first = engine.generate(); });
  during.stop();
  Dravik::setProgressDelay(500);
  ASSERT_TRUE(firstError.isEmpty()) << firstError.toStdString();
  ASSERT_TRUE(error.isEmpty()) << error.toStdString();
  ASSERT_FALSE(meanwhile.isEmpty()) << "the second report was made while the first was written";
  EXPECT_NE(first, meanwhile);
  for (const QString& path : {first, meanwhile}) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    EXPECT_TRUE(f.read(5).startsWith("%PDF")) << path.toStdString();
  }
  // Both reports are kept: exactly two files.
  EXPECT_EQ(QDir(dir.filePath("Report")).entryList(QDir::Files).size(), 2);
}

TEST(ReportTemplateTest, OrientationAndColumnChoices) {
  const ReportTemplate t = parseTemplate("Title: T\nOrientation: auto\nColumns: Grid\n");
  EXPECT_TRUE(t.autoOrientation);
  EXPECT_FALSE(t.landscape);
  EXPECT_TRUE(t.gridColumns);
  int number = 0;
  // An unknown orientation is error 321, and the message mentions "Auto"; an unknown Columns value
  // mentions "grid".
  EXPECT_TRUE(errorText([] { parseTemplate("Title: T\nOrientation: sideways\nColumns: all\n"); }, &number).contains("Auto"));
  EXPECT_EQ(number, 321);
  EXPECT_TRUE(errorText([] { parseTemplate("Title: T\nColumns: some\n"); }).contains("grid"));
}

}  // namespace
