// The filter controls and the report generator created by ProgID from their component
// libraries and driven by member name, as the analysis control and its views use them.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "automation/error.h"
#include "components/component.h"
#include "components/dispatch.h"
#include "support/valuelists.h"

using kvtest::texts;

namespace {

// Creates the filter controls and the report engine by ProgID through kv::com::createObject, then
// drives them only through setProperty and getProperty with member names given as text. The calls
// show that neither ProgIDs ("fennick.merrow", "Fennick.Tavish") nor member names ("visible",
// "sarraydata") need to match the letter case of the declared names. The engine also takes a
// property with an index, passed as an extra argument list to both the setter and the getter.
TEST(ComponentBindingTest, MerrowByProgIdAndMemberName) {
  std::shared_ptr<QObject> box = kv::com::createObject("fennick.merrow");
  ASSERT_TRUE(box);
  kv::com::setProperty(box.get(), "TypeData", kv::Value(std::int32_t(2)));
  kv::com::setProperty(box.get(), "sarraydata", texts({"LORO", "NOSTRO", "NONE"}));
  // Before any choice is made, both the checked texts and the checked ids read as Empty.
  EXPECT_TRUE(kv::com::getProperty(box.get(), "ArrayChecked").isEmpty());
  EXPECT_TRUE(kv::com::getProperty(box.get(), "ArrayCheckedID").isEmpty());
  kv::com::setProperty(box.get(), "ArrayChecked", texts({"NOSTRO"}));
  const kv::Value checked = kv::com::getProperty(box.get(), "ArrayChecked");
  ASSERT_TRUE(checked.isArray());
  EXPECT_EQ(checked.toArray().at(0).toString(), "NOSTRO");
  kv::com::setProperty(box.get(), "Visible", kv::Value(false));
  EXPECT_FALSE(kv::com::getProperty(box.get(), "visible").toBool());
}

TEST(ComponentBindingTest, TavishByProgIdAndMemberName) {
  std::shared_ptr<QObject> box = kv::com::createObject("Fennick.Tavish");
  ASSERT_TRUE(box);
  kv::com::setProperty(box.get(), "Relative", kv::Value(true));
  // With Relative on, an integer written to RetDate is an offset in days: -3 reads back as RetLong
  // -3 and as the date three days before today.
  kv::com::setProperty(box.get(), "RetDate", kv::Value(std::int32_t(-3)));
  EXPECT_EQ(kv::com::getProperty(box.get(), "RetLong").toInt32(), -3);
  EXPECT_EQ(kv::com::getProperty(box.get(), "RetDate").toDate().toQDate(), QDate::currentDate().addDays(-3));
  kv::com::setProperty(box.get(), "AllowAll", kv::Value(true));
  // "All" is written after AllowAll is switched on and reads back as the text "All".
  kv::com::setProperty(box.get(), "RetDate", kv::Value("All"));
  EXPECT_EQ(kv::com::getProperty(box.get(), "RetDate").toString(), "All");
}

TEST(ComponentBindingTest, DravikByProgIdAndMemberName) {
  std::shared_ptr<QObject> engine = kv::com::createObject("Plimsor.Dravik");
  ASSERT_TRUE(engine);
  kv::com::setProperty(engine.get(), "MarginBottom", kv::Value(std::int32_t(15)));
  // A double written to MarginTop reads back unchanged as 25.0.
  kv::com::setProperty(engine.get(), "MarginTop", kv::Value(25.0));
  EXPECT_EQ(kv::com::getProperty(engine.get(), "MarginTop").toDouble(), 25.0);
  // The index 4 selects one FilterText slot; reading with the same index list returns the text
  // written there.
  kv::com::setProperty(engine.get(), "FilterText", kv::Value("EUR/USD"), {kv::Value(std::int32_t(4))});
  EXPECT_EQ(kv::com::getProperty(engine.get(), "FilterText", {kv::Value(std::int32_t(4))}).toString(), "EUR/USD");
  kv::com::setProperty(engine.get(), "TemplateName", kv::Value("Default"));
  EXPECT_EQ(kv::com::getProperty(engine.get(), "TemplateName").toString(), "Default");
}

}  // namespace
