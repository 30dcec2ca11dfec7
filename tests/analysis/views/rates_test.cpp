// Rates keep every decimal the deal data holds in every rate format the suite's own
// configuration gives: the window list's FormatRate (the ticket's format) and the user
// context's rate format (the views' and the detail window's grids).

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <cmath>

#include "ado/connection.h"
#include "analysisservices/services.h"
#include "automation/format.h"
#include "database/demodata.h"
#include "support/demodatabase.h"
#include "testenv.h"

namespace {

// The rate formats the window list hands the analysis control, one per window.
QSet<QString> windowListRateFormats() {
  QFile f(kvtest::sourcePath(QStringLiteral("maker/sarnova/KorvaneWindows.json")));
  if (!f.open(QIODevice::ReadOnly)) return {};
  QSet<QString> formats;
  const QRegularExpression assignment(QStringLiteral(R"re(\.FormatRate\s*=\s*"([^"]*)")re"));
  for (const QJsonValue& w : QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("windows")).toArray()) {
    QString code;
    for (const QJsonValue& line : w.toObject().value(QStringLiteral("code")).toArray()) code += line.toString() + QLatin1Char('\n');
    auto m = assignment.globalMatch(code);
    while (m.hasNext()) formats.insert(m.next().captured(1));
  }
  return formats;
}

}  // namespace

TEST(RateFormats, EveryConfiguredFormatShowsEveryDecimalOfTheDemoRates) {
  QSet<QString> formats = windowListRateFormats();
  ASSERT_FALSE(formats.isEmpty()) << "the window list gives no rate format";
  formats.insert(kv::analysisservices::UserContext::defaultRateFormat());

  kv::db::DemoOptions o;
  o.liveDeals = 2000;
  o.archiveDeals = 300;
  kv::ado::Connection db;
  db.open(kv::db::connectionStringFor(kvtest::sandboxDemoDatabase(QStringLiteral("rates.db"), o)));
  std::vector<double> rates;
  for (const char* table : {"Tickets", "Archive"})
    for (const char* column : {"ExchRate1", "ExchRate2", "SwapRate", "OutrPremRate", "DepoRate"}) {
      kv::ado::RecordsetPtr rs = db.execute(QStringLiteral("SELECT %1 FROM %2 WHERE %1 IS NOT NULL")
                                                .arg(QLatin1String(column), QLatin1String(table)));
      for (; rs && !rs->eof(); rs->moveNext()) rates.push_back(rs->value(0).toDouble());
    }
  ASSERT_GT(rates.size(), 1000u);
  // The data holds five decimals (EUR/USD 1.11607, swap points 0.00123).
  EXPECT_TRUE(std::any_of(rates.begin(), rates.end(), [](double r) {
    return std::fabs(r * 1e4 - std::round(r * 1e4)) > 1e-6;
  }));

  for (const QString& format : formats) {
    SCOPED_TRACE(format.toStdString());
    int lost = 0;
    QString example;
    for (double r : rates) {
      const QString text = kv::formatValue(kv::Value(r), format);
      const double back = kv::Value(text).toDouble();
      if (std::fabs(back - r) > 1e-9 * std::max(1.0, std::fabs(r))) {
        if (lost++ == 0) example = QStringLiteral("%1 shown as %2").arg(r, 0, 'g', 17).arg(text);
      }
    }
    EXPECT_EQ(lost, 0) << "rates lose digits, e.g. " << example.toStdString();
  }
}
