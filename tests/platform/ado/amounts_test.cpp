// Amounts (Currency) through parameters on both engines: each amount of the table goes
// into a money column by a statement's parameter and comes back unchanged, finds its
// row when it is sent again to compare, and comes back from a procedure as the output
// parameter it was given as input. The embedded database keeps amounts as 8-byte
// floating point, which holds every amount below 274,877,906,944 exactly: a larger
// amount that would come back changed (or beyond the range, at its ends) is refused
// there with a clear error and nothing is stored; one that comes back as itself, as a
// whole amount does, is kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>

#include "ado/command.h"
#include "ado/connection.h"
#include "automation/error.h"
#include "bothengines.h"

using namespace kv::ado;

namespace {

struct Amount {
  const char* name;
  std::int64_t scaled;  // ten-thousandths
  bool embedded = true;  // the embedded database holds it
};

const Amount kAmounts[] = {
    {"1.05: a leading zero in the decimals", 10500},
    {"-0.0042: leading zeros, negative", -42},
    {"100.0009", 1000009},
    {"0.0001: the smallest unit", 1},
    {"-0.0001: the smallest unit, negative", -1},
    {"-1234.5678", -12345678},
    {"0", 0},
    {"7: whole", 70000},
    {"123456789012.3456: sixteen digits", 1234567890123456},
    {"the largest Currency", std::numeric_limits<std::int64_t>::max(), false},
    {"the smallest Currency", std::numeric_limits<std::int64_t>::min(), false},
    {"900719925474.0993: one ten-thousandth past 2^53 of them", 9007199254740993, false},
    {"1234567890123.4567", 12345678901234567, false},
    {"123456789012345.6789", 1234567890123456789, false},
    {"99999999999999.9999: the fourth decimal would round it up", 999999999999999999, false},
    {"274877906943.9999: below it every amount is exact on both engines", 2748779069439999},
    {"-274877906943.9999", -2748779069439999},
    {"274877906944.0004: the first that floating point would change", 2748779069440004, false},
    {"-274877906944.0004", -2748779069440004, false},
    {"900719925474.0992: a large amount that floating point holds", 9007199254740992},
    {"100000000000000: large and whole", 1000000000000000000},
};

class AmountsTest : public kvtest::BothEnginesTest, public ::testing::WithParamInterface<Engine> {
 protected:
  void SetUp() override {
    useEngine(GetParam());
    if (HasFatalFailure() || IsSkipped()) return;
    setUpWith(QStringLiteral("CREATE TABLE Amounts (ID INT PRIMARY KEY, Amount MONEY)"),
              QStringLiteral("CREATE TABLE amounts (id int PRIMARY KEY, amount numeric(19,4))"));
    installProcedure(QStringLiteral("Echo"),
                     {parameter("@In", adCurrency), parameter("@Out", adCurrency, adParamOutput)},
                     {QStringLiteral("numeric"), QStringLiteral("numeric")}, QStringLiteral("SET @Out = @In"),
                     QStringLiteral("\"@Out\" := \"@In\";"));
  }
};

TEST_P(AmountsTest, EveryAmountComesBackUnchanged) {
  Connection c;
  c.open(connectionString());
  Command echo;
  echo.setCommandType(adCmdStoredProc);
  echo.setCommandText(QStringLiteral("Echo"));
  echo.setActiveConnection(&c);
  echo.parameters().refresh();
  std::int32_t id = 0;
  int unchanged = 0, refused = 0, changed = 0;
  for (const Amount& a : kAmounts) {
    SCOPED_TRACE(a.name);
    const kv::Value amount(kv::Currency::fromScaled(a.scaled));
    const std::string text = amount.toCurrency().toString().toStdString();
    const kv::Value key(++id);
    const bool held = server() || a.embedded;
    // Each step on its own: a held amount goes through every step, one the database
    // cannot hold is refused by each as an overflow.
    const auto step = [&](const char* what, const std::function<void()>& f) {
      try {
        f();
        EXPECT_TRUE(held) << what << " " << text << ": no error";
      } catch (const kv::AutomationError& e) {
        if (held)
          ADD_FAILURE() << what << " " << text << ": error " << e.number() << " " << e.description().toStdString();
        else
          EXPECT_EQ(e.number(), kv::err::Overflow) << e.description().toStdString();
      }
    };
    step("storing", [&] { c.execute(QStringLiteral("INSERT INTO Amounts (ID, Amount) VALUES (?, ?)"), {key, amount}); });
    RecordsetPtr rs = c.execute(QStringLiteral("SELECT Amount FROM Amounts WHERE ID = ?"), {key});
    if (rs->recordCount() == 0) ++refused;
    else if (rs->value(0).toCurrency().scaled == a.scaled) ++unchanged;
    else ++changed;
    if (!held) {
      EXPECT_EQ(rs->recordCount(), 0) << "stored, read back as " << rs->value(0).toCurrency().toString().toStdString();
    } else {
      ASSERT_EQ(rs->recordCount(), 1);
      EXPECT_EQ(rs->fieldType(0), adCurrency);
      EXPECT_EQ(rs->value(0).toCurrency().toString().toStdString(), text);
      // Sent again, the amount finds the row it was stored in and no other.
      step("comparing", [&] {
        RecordsetPtr found = c.execute(QStringLiteral("SELECT ID FROM Amounts WHERE Amount = ?"), {amount});
        ASSERT_EQ(found->recordCount(), 1);
        EXPECT_EQ(found->value(0).toInt32(), id);
      });
    }
    step("echoing", [&] {
      echo.parameters()[QStringLiteral("@In")].setValue(amount);
      echo.execute();
      EXPECT_EQ(echo.parameters()[QStringLiteral("@Out")].value().toCurrency().toString().toStdString(), text);
    });
  }
  std::cout << "[ figures  ] " << kvtest::engineName(GetParam()) << ": of " << std::size(kAmounts) << " amounts, " << unchanged
            << " stored and read back unchanged, " << refused << " refused, " << changed << " stored and read back changed"
            << std::endl;
}

// A money column can hold more than an amount reaches, and other text: such a value
// is an error that names the column and the value, never a wrapped-around amount.
TEST_P(AmountsTest, AValueBeyondAnAmountIsAnErrorNotAnotherAmount) {
  Connection c;
  c.open(connectionString());
  const QStringList values = server() ? QStringList{QStringLiteral("999999999999999.9999"), QStringLiteral("-922337203685477.5809"),
                                                    QStringLiteral("'NaN'")}
                                      : QStringList{QStringLiteral("1e16"), QStringLiteral("-922337203685478")};
  for (const QString& v : values) {
    SCOPED_TRACE(v.toStdString());
    c.execute(QStringLiteral("DELETE FROM Amounts"));
    c.execute(QStringLiteral("INSERT INTO Amounts (ID, Amount) VALUES (1, %1)").arg(v));
    try {
      RecordsetPtr rs = c.execute(QStringLiteral("SELECT Amount FROM Amounts"));
      ADD_FAILURE() << "read as " << rs->value(0).toStringOr().toStdString();
    } catch (const kv::AutomationError& e) {
      EXPECT_EQ(e.number(), kv::err::Overflow) << e.description().toStdString();
      if (server()) {
        EXPECT_TRUE(e.description().contains(QStringLiteral("\"amount\""))) << e.description().toStdString();
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothEngines, AmountsTest, ::testing::Values(Engine::SQLite, Engine::PostgreSQL),
                         [](const ::testing::TestParamInfo<Engine>& info) { return std::string(kvtest::engineName(info.param)); });

}  // namespace
