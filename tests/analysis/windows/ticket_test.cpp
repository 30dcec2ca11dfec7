// The deal ticket: its text rules, header and bodies on hand-built deal records,
// the lookup in Tickets and Archive, its settings and pictures of every body.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "analysis/control/utils.h"
#include "analysis/windows/frmticket.h"
#include "analysis/windows/tickettexts.h"
#include "analysisservices/services.h"
#include "automation/format.h"
#include "system/system.h"
#include "testenv.h"
#include "windowsfixture.h"

using kv::analysis::frmTicket;
using kv::analysis::TicketLabel;
using namespace kv::analysis::ticket;
using wintest::dealRecord;

namespace {

// Tests the deal ticket window and the text helpers behind it. The free helpers (tenorText,
// fraPeriodPart, brokerCaption, personCaption, conversationText, statusColour) are checked against
// tables of inputs and expected words. TicketBody builds a new frmTicket for each fill from a
// dealRecord with chosen fields and dropped columns, then reads captions, colours and visibility
// of labels by object name. TicketLookup works on the demo database: it collects message box texts
// through the frmTicket hook set in SetUp and cleared in TearDown, then exercises LookUp over
// Tickets and Archive, Activate, the saved window settings and screenshots. Activate does not
// return while the ticket is shown, so activateAndClose queues its checks on a zero-delay timer
// and ends by closing the window with Esc.
kv::Value i32(int v) { return kv::Value(std::int32_t(v)); }
// A field that is present in the record but holds no value. The tests contrast it with a dropped
// column, which the record lacks entirely and which often gives a different caption or colour.
const kv::Value kNull = kv::Value::null();

// --- text rules ---------------------------------------------------------------

TEST(TicketTexts, TenorCodesByClass) {
  // Each code is checked under both word sets. The table shows they differ only at codes 2 and 3,
  // where money-market words read "O/N" and "T/N" instead of "Tomor" and "AftTom".
  struct Case {
    kv::Value code;
    const char* spot;
    const char* moneyMarket;
  };
  const Case cases[] = {
      {i32(0), "Brokn", "Brokn"},  {i32(1), "Today", "Today"}, {i32(2), "Tomor", "O/N"},
      {i32(3), "AftTom", "T/N"},   {i32(4), "Spot", "Spot"},   {i32(5), "Sp+1", "Sp+1"},
      {i32(6), "????", "????"},    {i32(10), "????", "????"},  {i32(11), "1 W", "1 W"},
      {i32(14), "4 W", "4 W"},     {i32(15), "????", "????"},  {i32(20), "????", "????"},
      {i32(21), "1 M", "1 M"},     {i32(23), "3 M", "3 M"},    {i32(80), "60 M", "60 M"},
      {i32(81), "????", "????"},   {i32(100), "????", "????"}, {i32(101), "1 Y", "1 Y"},
      {i32(110), "10 Y", "10 Y"},  {i32(120), "20 Y", "20 Y"}, {i32(139), "39 Y", "39 Y"},
      {i32(199), "99 Y", "99 Y"},  {i32(200), "????", "????"}, {i32(-1), "????", "????"},
      {kv::Value("26"), "6 M", "6 M"},  // a tenor stored as decimal text
      {kv::Value("abc"), "????", "????"},
  };
  for (const Case& c : cases) {
    // The trace prints the code as text, or "?" when it has none, so a failing row names its own
    // input.
    SCOPED_TRACE(c.code.toStringOr("?").toStdString());
    EXPECT_EQ(tenorText(c.code, TenorWords::SpotForward), QLatin1String(c.spot));
    EXPECT_EQ(tenorText(c.code, TenorWords::MoneyMarket), QLatin1String(c.moneyMarket));
  }
}

TEST(TicketTexts, FraPeriodParts) {
  const std::pair<kv::Value, const char*> cases[] = {
      {kNull, "??"},    {i32(0), "??"},     {i32(1), "1D"},   {i32(3), "3D"},   {i32(5), "5D"},
      {i32(6), "??"},   {i32(13), "3 W"},   {i32(23), "3 M"}, {i32(26), "6 M"}, {i32(120), "20 Y"},
      {i32(200), "??"}, {i32(-5), "??"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(fraPeriodPart(code), QLatin1String(text)) << text;
}

TEST(TicketTexts, BrokerCaptionTreatsSingleBlankAsMissing) {
  // A single space counts as a missing value for both the broker id and the broker name.
  const kv::Value blank(" ");
  struct Case {
    kv::Value id, name;
    const char* caption;
  };
  // Each missing part is replaced by "No Broker", except when the id is blank and a name is
  // present: then the caption is "No Broker" alone. A real name keeps its surrounding spaces.
  const Case cases[] = {
      {kNull, kNull, "No Broker (No Broker)"},
      {kNull, kv::Value("ICAP"), "No Broker (ICAP)"},
      {kNull, blank, "No Broker (No Broker)"},
      {blank, kNull, "No Broker (No Broker)"},
      {kv::Value("B1"), kNull, "B1 (No Broker)"},
      {blank, kv::Value("ICAP"), "No Broker"},
      {kv::Value("B1"), blank, "B1 (No Broker)"},
      {kv::Value("B1"), kv::Value("ICAP"), "B1 (ICAP)"},
      {kv::Value("B1"), kv::Value(" ICAP "), "B1 ( ICAP )"},  // no trimming
  };
  for (const Case& c : cases) EXPECT_EQ(brokerCaption(c.id, c.name), QLatin1String(c.caption)) << c.caption;
}

TEST(TicketTexts, PeopleConversationAndStatusColours) {
  // The person name is trimmed and the id is not. The third argument adds a leading space before
  // the id, and a null name leaves empty parentheses.
  EXPECT_EQ(personCaption(kv::Value("D7"), kv::Value("  Ivanov "), true), QStringLiteral(" D7 (Ivanov)"));
  EXPECT_EQ(personCaption(kv::Value("D7"), kNull, true), QStringLiteral(" D7 ()"));
  EXPECT_EQ(personCaption(kv::Value("DEUTDEFF"), kv::Value(" DB "), false), QStringLiteral("DEUTDEFF (DB)"));

  // A null conversation becomes "No Conversation". Each "\n" becomes "\r\n", even one already
  // preceded by "\r", so "\r\n" turns into "\r\r\n".
  EXPECT_EQ(conversationText(kNull), QStringLiteral("No Conversation"));
  EXPECT_EQ(conversationText(kv::Value("a\nb")), QStringLiteral("a\r\nb"));
  EXPECT_EQ(conversationText(kv::Value("a\r\nb")), QStringLiteral("a\r\r\nb"));

  // Every status from -4 to 4 has a colour: -4 and -3 are green, -1, 0 and 4 are red, 3 is silver,
  // and the rest are black.
  const std::pair<int, std::uint32_t> colours[] = {{-4, kGreen}, {-3, kGreen}, {-2, kBlack},  {-1, kRed}, {0, kRed},
                                                   {1, kBlack},  {2, kBlack},  {3, kSilver}, {4, kRed}};
  for (const auto& [status, colour] : colours) {
    std::uint32_t c = 1;
    ASSERT_TRUE(statusColour(status, &c)) << status;
    EXPECT_EQ(c, colour) << status;
  }
  // Statuses outside -4 to 4 return false and choose no colour.
  std::uint32_t c = 0;
  EXPECT_FALSE(statusColour(5, &c));
  EXPECT_FALSE(statusColour(-5, &c));
}

// --- header and bodies on hand-built records ------------------------------------------

class TicketBody : public ::testing::Test {
 protected:
  void SetUp() override { wintest::demoDatabase(); }
  // Each call replaces ticket_ with a new window, so labels changed by an earlier fill cannot leak
  // into the next one. Fields not named in values keep the dealRecord defaults.
  TicketLabel* fill(const wintest::FieldValues& values, const QStringList& drop = {}) {
    ticket_ = std::make_unique<frmTicket>();
    ticket_->FillFromRecord(dealRecord(values, drop), false);
    return nullptr;
  }
  TicketLabel* L(const char* name) const {
    // A missing label is reported with its name. It is still returned as null to the caller.
    TicketLabel* l = ticket_->label(QLatin1String(name));
    EXPECT_NE(l, nullptr) << name;
    return l;
  }
  QString cap(const char* name) const { return L(name)->caption(); }
  bool shown(const char* name) const { return !L(name)->isHidden(); }
  void expectColours(const char* name, std::uint32_t back, std::uint32_t fore) const {
    EXPECT_EQ(L(name)->backColor(), back) << name;
    EXPECT_EQ(L(name)->foreColor(), fore) << name;
  }
  // Amounts use group separators and two decimals. Rates use the user context's default rate
  // format, which GridRateFormat is expected to hold; the deposit test restores it after clearing
  // it.
  static QString amount(double v) { return kv::formatValue(kv::Value(v), QStringLiteral("#,##0.00")); }
  static QString rate(double v) {
    return kv::formatValue(kv::Value(v), kv::analysisservices::UserContext::defaultRateFormat());
  }
  std::unique_ptr<frmTicket> ticket_;
};

TEST_F(TicketBody, HeaderFields) {
  // Other fields keep their default values, which give the ticket number, dealers and bank checked
  // below. A broker id with a blank name shows "(No Broker)".
  fill({{QStringLiteral("Flag_Nal"), i32(1)}, {QStringLiteral("BrokerID"), kv::Value("B1")},
        {QStringLiteral("BrokerName"), kv::Value(" ")}});
  EXPECT_EQ(ticket_->windowTitle(), QStringLiteral("Ticket # 10234"));
  EXPECT_EQ(cap("Label52"), QStringLiteral("MSK1"));
  EXPECT_EQ(cap("Label54"), QStringLiteral("Checked"));
  EXPECT_EQ(L("Label54")->foreColor(), kSilver);
  EXPECT_EQ(cap("lblNetting"), QStringLiteral("Yes"));
  EXPECT_EQ(L("lblNetting")->foreColor(), kHighlight);
  // The caption is formatted in the current locale, so the expected text swaps in the locale's
  // decimal point.
  EXPECT_EQ(cap("lblCommissionValue"), QStringLiteral("125.50").replace('.', QLocale().decimalPoint()));
  EXPECT_EQ(cap("CommCcy"), QStringLiteral("USD"));
  EXPECT_EQ(cap("lblBrokerName"), QStringLiteral("B1 (No Broker)"));
  EXPECT_EQ(cap("Label6"), kv::formatValue(wintest::date(2026, 7, 4, 10, 15, 30), QStringLiteral("General Date")));
  EXPECT_EQ(cap("Label32"), kv::formatValue(wintest::date(2026, 7, 4, 10, 20, 0), QStringLiteral("General Date")));
  expectColours("Label6", kInfoBack, kWindowText);
  EXPECT_EQ(cap("Label4(0)"), QStringLiteral(" D7 (Ivanov)"));
  EXPECT_EQ(cap("Label4(1)"), QStringLiteral(" C2 (Petrova)"));
  EXPECT_EQ(cap("Label10"), QStringLiteral("DEUTDEFF (Deutsche Bank)"));
  EXPECT_EQ(cap("Label12(1)"), QStringLiteral("EUR"));
  // The stored conversation keeps the "\r\n" form, while the text box shows plain line breaks.
  EXPECT_EQ(ticket_->conversation(), QStringLiteral("Hi\r\nDone"));
  EXPECT_EQ(ticket_->conversationBox()->toPlainText(), QStringLiteral("Hi\nDone"));
}

TEST_F(TicketBody, HeaderStatusNettingAndMissingValues) {
  struct Case {
    kv::Value status;
    const char* word;
    std::uint32_t fore;
  };
  // Status 7 lies outside the statusColour range. It still gets the "Unidentified" word, but in
  // the normal window-text colour.
  const Case cases[] = {{i32(-3), "Unidentified", kGreen}, {i32(0), "Non Checked", kRed},
                        {i32(-4), "Service", kGreen},      {i32(7), "Unidentified", kWindowText}};
  for (const Case& c : cases) {
    // A null Flag_Nal means no netting, which is shown as "No" in grey.
    fill({{QStringLiteral("Status"), c.status}, {QStringLiteral("Flag_Nal"), kNull}});
    EXPECT_EQ(cap("Label54"), QLatin1String(c.word));
    EXPECT_EQ(L("Label54")->foreColor(), c.fore) << c.word;
    EXPECT_EQ(cap("lblNetting"), QStringLiteral("No"));
    EXPECT_EQ(L("lblNetting")->foreColor(), kGreyText);
  }
  // Present but unusable values: a null commission shows as formatted zero and a null currency as
  // empty text. An unparsable deal time and a null dealer both show the error text in light yellow
  // on red.
  fill({{QStringLiteral("Commission"), kNull}, {QStringLiteral("CommissionCcy"), kNull},
        {QStringLiteral("DealTime"), kv::Value("not a date")}, {QStringLiteral("DealerID"), kNull},
        {QStringLiteral("Conversation"), kNull}});
  EXPECT_EQ(cap("lblCommissionValue"), QStringLiteral("0.00").replace('.', QLocale().decimalPoint()));
  EXPECT_EQ(cap("CommCcy"), QString());
  EXPECT_EQ(cap("Label6"), kErrorText);
  expectColours("Label6", kRed, kLightYellow);
  EXPECT_EQ(cap("Label4(0)"), kErrorText);
  expectColours("Label4(0)", kRed, kLightYellow);
  EXPECT_EQ(ticket_->conversation(), QStringLiteral("No Conversation"));

  // Columns the record lacks: defaults of the design, first branches of the tests.
  fill({}, {QStringLiteral("Conversation"), QStringLiteral("Flag_Nal"), QStringLiteral("Commission"),
            QStringLiteral("DealTime"), QStringLiteral("PureDealType")});
  // A dropped column leaves the label's design text instead. Commission stays an unformatted "0",
  // and Label6 stays "No Deal" in normal colours, unlike the error shown for a bad DealTime.
  // Without PureDealType no body runs, so Label27 keeps "No Deal".
  EXPECT_EQ(ticket_->conversation(), QStringLiteral("No Conversation"));
  EXPECT_EQ(cap("lblNetting"), QStringLiteral("No"));
  EXPECT_EQ(cap("lblCommissionValue"), QStringLiteral("0"));
  EXPECT_EQ(cap("Label6"), QStringLiteral("No Deal"));
  expectColours("Label6", kInfoBack, kWindowText);
  EXPECT_EQ(cap("Label12(1)"), QStringLiteral("EUR"));
  EXPECT_EQ(cap("Label27"), QStringLiteral("No Deal"));  // no body ran

  // A kind without a body leaves the body in its design state.
  fill({{QStringLiteral("PureDealType"), i32(64)}});
  EXPECT_EQ(cap("Label12(1)"), QStringLiteral("EUR"));
  EXPECT_EQ(cap("Label27"), QStringLiteral("No Deal"));
  EXPECT_EQ(cap("Label3"), QStringLiteral("Sell"));
}

TEST_F(TicketBody, SpotBuySellAndMissingValues) {
  // The default record is a spot deal: a buy of 1000000 against -1085000 at 1.085.
  fill({});
  EXPECT_EQ(cap("Label3"), QStringLiteral("Buy"));
  EXPECT_EQ(cap("Label27"), amount(1000000));
  EXPECT_EQ(cap("Label28"), amount(-1085000));
  // Amount colours follow the deal direction, not the sign. A buy shows the first amount black and
  // the second red, and a sell swaps them; a null Volume1 later still leaves Label28 red.
  expectColours("Label27", kInfoBack, kBlack);
  expectColours("Label28", kInfoBack, kRed);
  // Deal titles end with a space.
  EXPECT_EQ(cap("Label2"), QStringLiteral("EUR/USD Spot "));
  EXPECT_EQ(cap("Label14(1)"), QStringLiteral("USD"));
  EXPECT_EQ(cap("Label16"), rate(1.085));
  EXPECT_EQ(cap("Label25"), QStringLiteral("Spot"));
  EXPECT_EQ(cap("Label9"), QStringLiteral("To"));
  EXPECT_EQ(cap("lblValDate(0)"), kv::Value(wintest::date(2026, 7, 8)).toString());
  expectColours("lblValDate(0)", kInfoBack, kBlack);
  // A spot body hides the split mark, the premium, the second leg and the year length.
  EXPECT_FALSE(shown("lblSplit"));
  EXPECT_FALSE(shown("Label8"));
  EXPECT_FALSE(shown("Label29"));
  EXPECT_FALSE(shown("lblYearLenght"));
  EXPECT_TRUE(shown("Label28"));

  // DealType 2 is a sell. lblSplit appears once SwiftDate is a day after the value date. A value
  // date with a time is shown with that time.
  fill({{QStringLiteral("DealType"), i32(2)}, {QStringLiteral("SwiftDate"), wintest::date(2026, 7, 9)},
        {QStringLiteral("ValDateP1C1"), wintest::date(2026, 7, 8, 14, 30)}, {QStringLiteral("ValDateP1C2"), kNull},
        {QStringLiteral("Period1"), kNull}});
  EXPECT_EQ(cap("Label3"), QStringLiteral("Sell"));
  expectColours("Label27", kInfoBack, kRed);
  expectColours("Label28", kInfoBack, kBlack);
  EXPECT_TRUE(shown("lblSplit"));
  EXPECT_EQ(cap("lblValDate(0)"), kv::Value(wintest::date(2026, 7, 8, 14, 30)).toString());
  // A null currency-2 value date shows the error text in red on red. A null Period1 shows it in
  // light yellow on red.
  EXPECT_EQ(cap("lblValDate(1)"), kErrorText);
  expectColours("lblValDate(1)", kRed, kRed);
  EXPECT_EQ(cap("Label25"), kErrorText);
  expectColours("Label25", kRed, kLightYellow);

  fill({{QStringLiteral("DealType"), kNull}, {QStringLiteral("Ccy2"), kNull}, {QStringLiteral("ExchRate1"), kNull}});
  EXPECT_EQ(cap("Label3"), QStringLiteral("????"));
  EXPECT_EQ(cap("Label27"), QStringLiteral("No Deal"));
  EXPECT_EQ(cap("Label2"), kErrorText);
  expectColours("Label2", kRed, kLightYellow);
  EXPECT_EQ(cap("Label14(1)"), QString());
  EXPECT_EQ(cap("Label16"), kErrorText);

  fill({{QStringLiteral("Volume1"), kNull}});
  EXPECT_EQ(cap("Label27"), kErrorText);
  expectColours("Label27", kRed, kLightYellow);
  expectColours("Label28", kInfoBack, kRed);

  // A record without the tenor column: valid colours and "????".
  fill({}, {QStringLiteral("Period1")});
  EXPECT_EQ(cap("Label25"), QStringLiteral("????"));
  expectColours("Label25", kInfoBack, kWindowText);
}

TEST_F(TicketBody, OutrightPremium) {
  // The premium is shown as the raw value text inside " ( ) ". A negative premium is red, while
  // zero and positive premiums are black.
  const std::pair<kv::Value, std::uint32_t> cases[] = {{kv::Value(-0.0025), kRed}, {kv::Value(0.0), kBlack},
                                                       {kv::Value(12.5), kBlack}};
  for (const auto& [premium, fore] : cases) {
    fill({{QStringLiteral("PureDealType"), i32(4)}, {QStringLiteral("OutrPremRate"), premium},
          {QStringLiteral("Period1"), i32(23)}});
    EXPECT_EQ(cap("Label2"), QStringLiteral("EUR/USD Outright "));
    // The caption uses Value::toString, not the rate format.
    EXPECT_EQ(cap("Label8"), QStringLiteral(" (") + premium.toString() + QStringLiteral(") "));
    expectColours("Label8", kInfoBack, fore);
    EXPECT_TRUE(shown("Label8"));
    EXPECT_EQ(cap("Label25"), QStringLiteral("3 M"));
    EXPECT_EQ(cap("Label3"), QStringLiteral("Buy"));
  }
  // The default record gives no usable OutrPremRate, so the premium shows the error text but stays
  // visible. The rate is still taken from ExchRate1.
  fill({{QStringLiteral("PureDealType"), i32(4)}});
  EXPECT_EQ(cap("Label8"), kErrorText);
  expectColours("Label8", kRed, kLightYellow);
  EXPECT_TRUE(shown("Label8"));
  EXPECT_EQ(cap("Label16"), rate(1.085));
}

TEST_F(TicketBody, SwapBothLegs) {
  // DealType 3 on a swap buys the near leg and sells the far one. Label29 and Label30 hold the
  // far-leg amounts, and Period2 uses money-market words, so 2 gives "O/N".
  const wintest::FieldValues swap = {
      {QStringLiteral("PureDealType"), i32(8)},     {QStringLiteral("DealType"), i32(3)},
      {QStringLiteral("VolumeP2C1"), kv::Value(-1000000.0)}, {QStringLiteral("VolumeP2C2"), kv::Value(1087000.0)},
      {QStringLiteral("ValDateP2C1"), wintest::date(2026, 10, 8)}, {QStringLiteral("ValDateP2C2"), kv::Value("soon")},
      {QStringLiteral("ExchRate2"), kv::Value(1.087)}, {QStringLiteral("SwapRate"), kv::Value(-20.5)},
      {QStringLiteral("Period2"), i32(2)}};
  fill(swap);
  EXPECT_EQ(cap("Label3"), QStringLiteral("Buy"));
  EXPECT_EQ(cap("Label13"), QStringLiteral("Sell"));
  expectColours("Label27", kInfoBack, kBlack);
  expectColours("Label28", kInfoBack, kRed);
  expectColours("Label29", kInfoBack, kRed);
  expectColours("Label30", kInfoBack, kBlack);
  EXPECT_EQ(cap("Label29"), amount(-1000000));
  EXPECT_EQ(cap("Label2"), QStringLiteral("EUR/USD Swap "));
  EXPECT_EQ(cap("Label12(0)"), QStringLiteral("EUR"));
  EXPECT_EQ(cap("Label14(0)"), QStringLiteral("USD"));
  EXPECT_EQ(cap("Label8"), QStringLiteral(" (") + kv::Value(-20.5).toString() + QStringLiteral(") "));
  expectColours("Label8", kInfoBack, kRed);
  EXPECT_EQ(cap("Label25"), QStringLiteral("O/N"));
  EXPECT_EQ(cap("Label1"), QStringLiteral("And"));
  EXPECT_EQ(cap("Label9"), QStringLiteral("With"));
  EXPECT_EQ(cap("Label20"), rate(1.087));
  // A value date that is text rather than a date is shown as it is, in normal colours. A null
  // value date gives the error text instead.
  EXPECT_EQ(cap("lblValDate(3)"), QStringLiteral("soon"));  // not a date, shown as it is
  expectColours("lblValDate(3)", kInfoBack, kBlack);
  for (const char* n : {"Label1", "Label13", "Label29", "Label30", "lblValDate(3)", "Label8", "Label20"})
    EXPECT_TRUE(shown(n)) << n;
  EXPECT_FALSE(shown("lblYear"));

  wintest::FieldValues sell = swap;
  // Later entries for a key replace earlier ones in dealRecord, which this change of DealType from
  // 3 to 4 relies on.
  sell.push_back({QStringLiteral("DealType"), i32(4)});
  sell.push_back({QStringLiteral("Period2"), i32(3)});
  sell.push_back({QStringLiteral("VolumeP2C1"), kNull});
  fill(sell);
  EXPECT_EQ(cap("Label3"), QStringLiteral("Sell"));
  EXPECT_EQ(cap("Label13"), QStringLiteral("Buy"));
  expectColours("Label27", kInfoBack, kRed);
  expectColours("Label28", kInfoBack, kBlack);
  EXPECT_EQ(cap("Label29"), kErrorText);
  expectColours("Label29", kRed, kLightYellow);
  expectColours("Label30", kInfoBack, kRed);
  EXPECT_EQ(cap("Label25"), QStringLiteral("T/N"));

  // Without the column SwapRate: caption kept, valid back colour, red text.
  fill(swap, {QStringLiteral("SwapRate")});
  // A dropped SwapRate leaves an empty caption. The back colour stays valid and the text is red.
  EXPECT_EQ(cap("Label8"), QString());
  expectColours("Label8", kInfoBack, kRed);
}

TEST_F(TicketBody, DepositGiveTakeAndMissingValues) {
  // DealType 5 on a deposit reads Give then Take. The deposit has one currency, so the
  // second-currency amount and value date stay hidden while the year-length row is shown.
  const wintest::FieldValues depo = {
      {QStringLiteral("PureDealType"), i32(16)},    {QStringLiteral("DealType"), i32(5)},
      {QStringLiteral("Ccy2"), kNull},               {QStringLiteral("VolumeP2C1"), kv::Value(1004375.0)},
      {QStringLiteral("ValDateP2C1"), wintest::date(2026, 8, 8)}, {QStringLiteral("DepoRate"), kv::Value(5.25)},
      {QStringLiteral("YearLength"), i32(365)},      {QStringLiteral("Period2"), i32(21)}};
  fill(depo);
  EXPECT_EQ(cap("Label3"), QStringLiteral("Give"));
  EXPECT_EQ(cap("Label13"), QStringLiteral("Take"));
  expectColours("Label27", kInfoBack, kRed);
  expectColours("Label29", kInfoBack, kBlack);
  EXPECT_EQ(cap("Label2"), QStringLiteral("EUR Depo "));
  EXPECT_EQ(cap("Label12(0)"), QStringLiteral("EUR"));
  // Deposit and FRA rates are formatted like other rates and get "%" appended.
  EXPECT_EQ(cap("Label16"), rate(5.25) + QStringLiteral("%"));
  EXPECT_EQ(cap("lblYearLenght"), QStringLiteral("365"));
  EXPECT_EQ(cap("Label25"), QStringLiteral("1 M"));
  EXPECT_EQ(cap("Label9"), QStringLiteral("To"));
  EXPECT_FALSE(shown("Label1"));
  EXPECT_TRUE(shown("Label13"));
  EXPECT_TRUE(shown("lblYear"));
  EXPECT_FALSE(shown("Label28"));
  EXPECT_FALSE(shown("lblValDate(1)"));

  wintest::FieldValues taken = depo;
  taken.push_back({QStringLiteral("DealType"), i32(6)});
  taken.push_back({QStringLiteral("YearLength"), kNull});
  taken.push_back({QStringLiteral("Period2"), i32(2)});
  taken.push_back({QStringLiteral("ValDateP2C1"), kNull});
  fill(taken);
  EXPECT_EQ(cap("Label3"), QStringLiteral("Take"));
  EXPECT_EQ(cap("Label13"), QStringLiteral("Return"));
  expectColours("Label27", kInfoBack, kBlack);
  expectColours("Label29", kInfoBack, kRed);
  EXPECT_EQ(cap("lblYearLenght"), QStringLiteral("???"));
  EXPECT_EQ(cap("Label25"), QStringLiteral("O/N"));
  EXPECT_EQ(cap("lblValDate(2)"), kErrorText);
  expectColours("lblValDate(2)", kRed, kRed);

  wintest::FieldValues broken = depo;
  // A null DealType gives five question marks on both direction labels. A null Ccy1 puts the error
  // text into the title, while the currency label shows "RUR".
  broken.push_back({QStringLiteral("DealType"), kNull});
  broken.push_back({QStringLiteral("Ccy1"), kNull});
  broken.push_back({QStringLiteral("DepoRate"), kNull});
  fill(broken);
  EXPECT_EQ(cap("Label3"), QStringLiteral("?????"));
  EXPECT_EQ(cap("Label13"), QStringLiteral("?????"));
  EXPECT_EQ(cap("Label27"), QStringLiteral("No Deal"));
  EXPECT_EQ(cap("Label2"), kErrorText);
  EXPECT_EQ(cap("Label12(0)"), QStringLiteral("RUR"));
  EXPECT_EQ(cap("Label16"), kErrorText);

  // An empty rate format gives the plain number.
  kv::analysis::Utils::state().GridRateFormat.clear();
  fill(depo);
  EXPECT_EQ(cap("Label16"), kv::Value(5.25).toString() + QStringLiteral("%"));
  kv::analysis::Utils::state().GridRateFormat = kv::analysisservices::UserContext::defaultRateFormat();
}

// Every text of a filled ticket fits its field, and the words before the value dates
// ("on", "fix", "mt") keep apart from them.
void expectTextsFit(frmTicket& t) {
  // Each visible label with text is measured in its own font against the width of its contents
  // rectangle.
  for (TicketLabel* l : t.findChildren<TicketLabel*>()) {
    if (l->isHidden() || l->caption().isEmpty()) continue;
    EXPECT_LE(l->fontMetrics().horizontalAdvance(l->caption()), l->contentsRect().width())
        << l->objectName().toStdString() << " cuts \"" << l->caption().toStdString() << "\"";
  }
  // Each of the four word/date pairs is checked as if its text were centred in its label. With a
  // word label centred at 100 and a 20-pixel text, the text ends at 110. A date label centred at
  // 150 with a 60-pixel text starts at 120, leaving a gap of 10 where at least 4 is required.
  // Pairs with a missing or hidden label are skipped.
  for (int i = 0; i < 4; ++i) {
    TicketLabel* on = t.label(QStringLiteral("lblOn(%1)").arg(i));
    TicketLabel* date = t.label(QStringLiteral("lblValDate(%1)").arg(i));
    if (!on || !date || on->isHidden() || date->isHidden()) continue;
    const int onTextEnd = on->geometry().center().x() + on->fontMetrics().horizontalAdvance(on->caption()) / 2;
    const int dateTextStart =
        date->geometry().center().x() - date->fontMetrics().horizontalAdvance(date->caption()) / 2;
    EXPECT_GE(dateTextStart - onTextEnd, 4) << on->caption().toStdString() << " touches " << date->caption().toStdString();
  }
}

// The swap uses large USD/JPY amounts with many digits to stress label widths. The FRA then checks
// the words placed before its fixing and maturity dates.
TEST_F(TicketBody, LongAmountsAndDatesFitTheirFields) {
  // A yen swap of billions and an FRA whose fixing and maturity dates follow "fix"
  // and "mt".
  fill({{QStringLiteral("PureDealType"), i32(8)},
        {QStringLiteral("DealType"), i32(3)},
        {QStringLiteral("Ccy1"), kv::Value("USD")},
        {QStringLiteral("Ccy2"), kv::Value("JPY")},
        {QStringLiteral("Volume1"), kv::Value(-9500000.0)},
        {QStringLiteral("VolumeP1C2"), kv::Value(-1283364000.0)},
        {QStringLiteral("VolumeP2C1"), kv::Value(9500000.0)},
        {QStringLiteral("VolumeP2C2"), kv::Value(-1409126800.55)},
        {QStringLiteral("ExchRate1"), kv::Value(150.98765)},
        {QStringLiteral("ExchRate2"), kv::Value(148.07408)},
        {QStringLiteral("ValDateP1C1"), wintest::date(2026, 9, 30)},
        {QStringLiteral("ValDateP2C2"), wintest::date(2027, 9, 30)}});
  expectTextsFit(*ticket_);
  fill({{QStringLiteral("PureDealType"), i32(32)}, {QStringLiteral("DealType"), i32(7)},
        {QStringLiteral("Ccy2"), kNull}, {QStringLiteral("Period1"), i32(23)}, {QStringLiteral("Period2"), i32(26)},
        {QStringLiteral("DepoRate"), kv::Value(3.92930)}, {QStringLiteral("VolumeP2C1"), kv::Value(4100000.0)},
        {QStringLiteral("FRASetDate"), wintest::date(2027, 3, 1)}, {QStringLiteral("FRAFixDate"), wintest::date(2027, 2, 25)},
        {QStringLiteral("FRAMatDate"), wintest::date(2027, 8, 30)}});
  EXPECT_EQ(cap("lblOn(1)"), QStringLiteral("fix"));
  expectTextsFit(*ticket_);
}

TEST_F(TicketBody, FraPeriodPairAndTitle) {
  // In an FRA, Period1 and Period2 are joined by "/" using fraPeriodPart, and IMM true prefixes
  // "IMM " to the title. DealType 7 is a give with the amount in red. The fixing and maturity
  // dates sit in lblValDate(1) and lblValDate(2).
  const wintest::FieldValues fra = {
      {QStringLiteral("PureDealType"), i32(32)}, {QStringLiteral("DealType"), i32(7)},
      {QStringLiteral("Ccy2"), kNull},            {QStringLiteral("Period1"), i32(23)},
      {QStringLiteral("Period2"), i32(26)},       {QStringLiteral("IMM"), kv::Value(true)},
      {QStringLiteral("DepoRate"), kv::Value(3.1)}, {QStringLiteral("YearLength"), i32(360)},
      {QStringLiteral("FRASetDate"), wintest::date(2026, 10, 1)}, {QStringLiteral("FRAFixDate"), kNull},
      {QStringLiteral("FRAMatDate"), wintest::date(2027, 1, 1)}, {QStringLiteral("VolumeP2C1"), kv::Value(5.0)}};
  fill(fra);
  EXPECT_EQ(cap("Label3"), QStringLiteral("Give"));
  expectColours("Label27", kInfoBack, kRed);
  EXPECT_EQ(cap("Label25"), QStringLiteral("3 M/6 M"));
  expectColours("Label25", kInfoBack, kWindowText);
  EXPECT_EQ(cap("Label2"), QStringLiteral("IMM EUR FRA "));
  EXPECT_EQ(cap("lblOn(1)"), QStringLiteral("fix"));
  EXPECT_EQ(cap("lblOn(2)"), QStringLiteral("mt"));
  EXPECT_EQ(cap("lblValDate(1)"), kErrorText);
  expectColours("lblValDate(1)", kRed, kRed);
  EXPECT_EQ(cap("lblValDate(2)"), kv::Value(wintest::date(2027, 1, 1)).toString());
  EXPECT_EQ(cap("Label16"), rate(3.1) + QStringLiteral("%"));
  EXPECT_FALSE(shown("Label29"));
  EXPECT_FALSE(shown("Label13"));
  EXPECT_TRUE(shown("lblValDate(1)"));

  struct Case {
    kv::Value dealType, p1, p2, imm;
    const char* word;
    std::uint32_t fore;
    const char* period;
    const char* title;
  };
  const Case cases[] = {
      {i32(8), i32(3), i32(26), kv::Value(false), "Take", kBlack, "3D/6 M", "EUR FRA "},
      {i32(1), i32(0), i32(120), kNull, "Take", kBlack, "?\?/20 Y", "EUR FRA "},
      {i32(7), kNull, kNull, kv::Value(false), "Give", kRed, "?\?/??", "EUR FRA "},
  };
  for (const Case& c : cases) {
    wintest::FieldValues v = fra;
    v.push_back({QStringLiteral("DealType"), c.dealType});
    v.push_back({QStringLiteral("Period1"), c.p1});
    v.push_back({QStringLiteral("Period2"), c.p2});
    v.push_back({QStringLiteral("IMM"), c.imm});
    fill(v);
    EXPECT_EQ(cap("Label3"), QLatin1String(c.word));
    EXPECT_EQ(L("Label27")->foreColor(), c.fore);
    EXPECT_EQ(cap("Label25"), QLatin1String(c.period));
    expectColours("Label25", kInfoBack, kWindowText);
    EXPECT_EQ(cap("Label2"), QLatin1String(c.title));
  }
  wintest::FieldValues noCcy = fra;
  // Without Ccy1 the title shows the error text, and a null DealType gives five question marks.
  noCcy.push_back({QStringLiteral("Ccy1"), kNull});
  noCcy.push_back({QStringLiteral("DealType"), kNull});
  fill(noCcy);
  EXPECT_EQ(cap("Label2"), kErrorText);
  expectColours("Label2", kRed, kLightYellow);
  EXPECT_EQ(cap("Label3"), QStringLiteral("?????"));
}

// --- lookup, activation and settings on the demo database ---------------------------------

struct DealKey {
  // The four values LookUp and Activate use to find one deal.
  QString tcid;
  kv::Value confTime;
  std::int16_t status = 0;
  std::int32_t ticketNum = 0;
};

// The row with the lowest DealID is used, so each test picks a stable deal. If no row matches, a
// failure is recorded and an empty key is returned.
DealKey firstDeal(const QString& table, const QString& where) {
  auto rs = wintest::query(QStringLiteral("SELECT TCID, ConfTime, Status, TicketNum FROM %1 WHERE %2 ORDER BY DealID LIMIT 1")
                               .arg(table, where));
  EXPECT_TRUE(rs && !rs->eof()) << where.toStdString();
  if (!rs || rs->eof()) return {};
  return {rs->value(0).toString(), rs->value(1), rs->value(2).toInt16(), rs->value(3).toInt32()};
}

class TicketLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    wintest::demoDatabase();
    // Message box texts are collected instead of shown, so tests can check them without a dialog
    // blocking them.
    frmTicket::setMessageBox([this](const QString& text) { messages_ << text; });
  }
  void TearDown() override { frmTicket::setMessageBox({}); }
  QStringList messages_;
};

TEST_F(TicketLookup, LiveArchiveAndNotFound) {
  const DealKey live = firstDeal(QStringLiteral("Tickets"), QStringLiteral("1=1"));
  bool archive = true;
  // Another time of the same day finds the deal.
  const kv::Date sameDay = kv::Date::fromSerial(live.confTime.toDate().day() + 0.99);
  // The archive flag starts true so a false result proves LookUp wrote it.
  auto rs = frmTicket::LookUp(live.tcid, kv::Value(sameDay), live.status, live.ticketNum, &archive);
  ASSERT_TRUE(rs);
  EXPECT_FALSE(archive);
  EXPECT_EQ(rs->value(QStringLiteral("TicketNum")).toInt32(), live.ticketNum);

  const DealKey old = firstDeal(QStringLiteral("Archive"), QStringLiteral("1=1"));
  rs = frmTicket::LookUp(old.tcid, old.confTime, old.status, old.ticketNum, &archive);
  ASSERT_TRUE(rs);
  EXPECT_TRUE(archive);

  const kv::Date nextDay = kv::Date::fromSerial(live.confTime.toDate().serial + 1);
  const kv::Date nextYear = kv::Date::fromQDateTime(live.confTime.toDate().toQDateTime().addYears(1));
  struct Miss {
    const char* what;
    QString tcid;
    kv::Value conf;
    std::int16_t status;
  };
  // Each miss changes one part of the key: the day, the year, the status or the tcid. The status
  // miss picks 2 or 3, whichever differs from the live one. The tcid with quote text must match
  // nothing, which shows the value is not read as SQL.
  const Miss misses[] = {
      {"other day", live.tcid, kv::Value(nextDay), live.status},
      {"other year", live.tcid, kv::Value(nextYear), live.status},
      {"other status", live.tcid, live.confTime, static_cast<std::int16_t>(live.status == 3 ? 2 : 3)},
      {"quote in the code", live.tcid + QStringLiteral("' OR '1'='1"), live.confTime, live.status},
  };
  for (const Miss& m : misses) {
    EXPECT_FALSE(frmTicket::LookUp(m.tcid, m.conf, m.status, live.ticketNum, &archive)) << m.what;
  }

  frmTicket ticket;
  // A missed lookup shows exactly one "Ticket not Found!" message, leaves the window hidden and
  // keeps no record.
  ticket.Activate(live.tcid, kv::Value(nextDay), live.status, live.ticketNum, nullptr, QStringLiteral("Lookup"));
  EXPECT_EQ(messages_, QStringList{QStringLiteral("Ticket not Found!")});
  EXPECT_FALSE(ticket.isVisible());
  EXPECT_FALSE(ticket.DealRecord());
}

TEST_F(TicketLookup, DealInBothTablesComesFromTickets) {
  const DealKey live = firstDeal(QStringLiteral("Tickets"), QStringLiteral("PureDealType = 2"));
  QStringList cols;
  for (const char* c : {"TCID", "TicketNum", "Status", "DealTime", "ConfTime", "TradeDate", "PureDealType", "DealType",
                        "Ccy1", "Ccy1ID", "DealerID"})
    cols << QLatin1String(c);
  // The deal's key columns are copied into Archive, so the same deal exists in both tables.
  wintest::exec(QStringLiteral("INSERT INTO Archive (%1) SELECT %1 FROM Tickets WHERE TCID = ? AND TicketNum = ?")
                    .arg(cols.join(QStringLiteral(", "))),
                {kv::Value(live.tcid), kv::Value(live.ticketNum)});
  bool archive = true;
  auto rs = frmTicket::LookUp(live.tcid, live.confTime, live.status, live.ticketNum, &archive);
  ASSERT_TRUE(rs);
  // When a deal is in both tables, LookUp takes it from Tickets and reports it as not archived.
  EXPECT_FALSE(archive);
}

TEST_F(TicketLookup, ErrorsEndActivateWithTheirDescription) {
  auto& context = kv::analysisservices::UserContext::instance();
  const QString good = context.ConnectionString();
  // Points the connection at a database file that does not exist, so the lookup fails with an
  // error.
  context.setConnectionString(QStringLiteral("Provider=SQLite;Data Source=") + kvtest::sandboxDir() +
                              QStringLiteral("/missing.db"));
  frmTicket ticket;
  ticket.Activate(QStringLiteral("MSK1"), wintest::date(2026, 1, 1), 3, 1, nullptr, QStringLiteral("Lookup"));
  // The good connection is restored before the asserts, so a failing assert cannot leave later
  // tests without a database.
  context.setConnectionString(good);
  // The error shows exactly one message holding its own description, which is neither empty nor
  // the not-found text.
  ASSERT_EQ(messages_.size(), 1);
  EXPECT_FALSE(messages_.front().isEmpty());
  EXPECT_NE(messages_.front(), QStringLiteral("Ticket not Found!"));
  EXPECT_FALSE(ticket.isVisible());
}

// Activates a ticket, runs `whileShown` on the shown window, then closes it with Esc.
void activateAndClose(frmTicket& ticket, const DealKey& k, const QString& app,
                      const std::function<void(frmTicket&)>& whileShown) {
  bool ran = false;
  // The zero-delay timer fires only once Activate's own event loop runs, so whileShown sees the
  // shown window. reject() closes it if Esc did not.
  QTimer::singleShot(0, &ticket, [&] {
    ran = true;
    whileShown(ticket);
    QTest::keyClick(&ticket, Qt::Key_Escape);
    if (ticket.isVisible()) ticket.reject();
  });
  ticket.Activate(k.tcid, k.confTime, k.status, k.ticketNum, nullptr, app);
  // ran proves the checks ran before Activate returned.
  EXPECT_TRUE(ran);
  EXPECT_FALSE(ticket.isVisible());
}

TEST_F(TicketLookup, EveryDealKindFromTheDemoDataWithPictures) {
  struct Kind {
    int code;
    const char* word;
    const char* picture;
  };
  // Each word has spaces around it so it matches the deal-kind word inside the title.
  const Kind kinds[] = {{2, " Spot ", "ticket_spot"},
                        {4, " Outright ", "ticket_outright"},
                        {8, " Swap ", "ticket_swap"},
                        {16, " Depo ", "ticket_deposit"},
                        {32, " FRA ", "ticket_fra"}};
  bool first = true;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.word);
    const DealKey k = firstDeal(QStringLiteral("Tickets"),
                                QStringLiteral("PureDealType = %1 AND Conversation IS NOT NULL").arg(kind.code));
    frmTicket ticket;
    activateAndClose(ticket, k, QStringLiteral("Ticket Pictures"), [&](frmTicket& t) {
      EXPECT_TRUE(t.isVisible());
      EXPECT_TRUE(t.isModal());
      EXPECT_EQ(t.windowTitle(), QStringLiteral("Ticket # ") + QString::number(k.ticketNum));
      EXPECT_TRUE(t.label(QStringLiteral("Label2"))->caption().contains(QLatin1String(kind.word)))
          << t.label(QStringLiteral("Label2"))->caption().toStdString();
      EXPECT_NE(t.label(QStringLiteral("Label27"))->caption(), QStringLiteral("No Deal"));
      // The first ticket for an application name opens at the top left with the conversation pane
      // hidden. Clicking the button shows the pane, and later tickets under the same name open
      // with it shown.
      if (first) {
        // First ticket of the application: top left, without the pane.
        EXPECT_EQ(t.pos(), QPoint(0, 0));
        EXPECT_FALSE(t.ShowConversation());
        EXPECT_EQ(t.conversationButton()->text(), QStringLiteral("Conversation >>"));
        // With the pane hidden the window ends at or before the left edge of the text box.
        EXPECT_LE(t.width(), t.conversationBox()->x());
        // Show the pane for the picture; it stays for the next tickets.
        t.conversationButton()->click();
      }
      EXPECT_TRUE(t.ShowConversation());
      EXPECT_EQ(t.conversationButton()->text(), QStringLiteral("<< Conversation"));
      EXPECT_GE(t.width(), t.conversationBox()->geometry().right());
      expectTextsFit(t);
      t.grab().save(kvtest::screenshotPath(QLatin1String(kind.picture)));
    });
    first = false;
  }
  // An archive deal carries the mark in its caption.
  const DealKey old = firstDeal(QStringLiteral("Archive"), QStringLiteral("PureDealType = 2"));
  frmTicket ticket;
  activateAndClose(ticket, old, QStringLiteral("Ticket Pictures"), [&](frmTicket& t) {
    EXPECT_EQ(t.windowTitle(), QStringLiteral("Ticket # %1 (Archive)").arg(old.ticketNum));
    t.grab().save(kvtest::screenshotPath(QStringLiteral("ticket_archive")));
  });
}

TEST_F(TicketLookup, SettingsRoundTripAndPointer) {
  const DealKey k = firstDeal(QStringLiteral("Tickets"), QStringLiteral("PureDealType = 16"));
  const QString app = QStringLiteral("Ticket Settings");
  // The cursor set before Activate must be an arrow while the ticket is shown, and must be the
  // wait cursor again after it closes.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  {
    frmTicket ticket;
    activateAndClose(ticket, k, app, [&](frmTicket& t) {
      ASSERT_TRUE(QApplication::overrideCursor());
      EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::ArrowCursor);
      // Showing the pane widens the window, and hiding it returns exactly the narrow width. The
      // third click leaves the pane shown before the move, so both are saved on close.
      const int narrow = t.width();
      t.conversationButton()->click();
      EXPECT_GT(t.width(), narrow);
      t.conversationButton()->click();
      EXPECT_EQ(t.width(), narrow);
      EXPECT_EQ(t.conversationButton()->text(), QStringLiteral("Conversation >>"));
      t.conversationButton()->click();
      t.move(150, 90);
    });
  }
  ASSERT_TRUE(QApplication::overrideCursor());
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
  QApplication::restoreOverrideCursor();

  auto& store = kv::analysisservices::RegistryStore::instance();
  // The settings key holds the application name between fixed parts.
  const QString key = frmTicket::settingsKey(app);
  EXPECT_EQ(key, QStringLiteral("Software\\Korvane, Ltd.\\Ticket Settings\\Details Window\\Ticket Window"));
  EXPECT_TRUE(store.ReadValue(key, QStringLiteral("Display Conversation"), kv::Value()).toBool());
  // Left is stored in twips, so 150 pixels is compared after conversion, within 1.
  EXPECT_NEAR(store.ReadValue(key, QStringLiteral("Left"), kv::Value()).toDouble(), kv::sys::pixelsToTwipsX(150), 1);

  frmTicket again;
  // The second ticket under the same name reopens at the saved position with the pane shown. Esc
  // pressed in the text box still closes the window.
  activateAndClose(again, k, app, [&](frmTicket& t) {
    EXPECT_EQ(t.pos(), QPoint(150, 90));
    EXPECT_TRUE(t.ShowConversation());
    EXPECT_EQ(t.conversationButton()->text(), QStringLiteral("<< Conversation"));
    // Esc closes the ticket while the pane has the focus.
    t.conversationBox()->setFocus();
    QTest::keyClick(t.conversationBox(), Qt::Key_Escape);
    EXPECT_FALSE(t.isVisible());
  });
}

TEST(TicketText, MeasuresWithoutAWindow) {
  // TextWidth is static and must not leave a new top-level window or an override cursor behind.
  // Empty text measures 0, and a longer text measures wider.
  const int windows = QApplication::topLevelWidgets().size();
  const double shortWidth = frmTicket::TextWidth(QStringLiteral("Rate"));
  const double longWidth = frmTicket::TextWidth(QStringLiteral("Rate with Commission"));
  EXPECT_GT(shortWidth, 0);
  EXPECT_GT(longWidth, shortWidth);
  EXPECT_EQ(frmTicket::TextWidth(QString()), 0);
  EXPECT_EQ(QApplication::topLevelWidgets().size(), windows);
  EXPECT_FALSE(QApplication::overrideCursor());
}

}  // namespace
