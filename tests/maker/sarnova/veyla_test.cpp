// The interface library's window list and its event bag. The library driving a real
// root window is tested with the main program.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "automation/error.h"
#include "components/dispatch.h"
#include "sarnova/veyla.h"
#include "testenv.h"

using namespace kv::sarnova;

namespace {
// Builds the path inside the test sandbox and truncates any earlier file there, so each run reads
// only the text given here; the path is returned for Catalogue::load.
QString write(const char* name, const QByteArray& text) {
  const QString p = QDir(kvtest::sandboxDir()).filePath(QString::fromLatin1(name));
  QFile f(p);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write(text);
  return p;
}
}  // namespace

// The file names no frame, yet frameName comes out as MainBrowser. An entry without a caption
// takes its key as caption, as Rates shows, and the code array is joined into one string with
// newline separators.
TEST(WindowList, LoadsAndFindsWithoutCase) {
  const QString p = write("list.json", R"({"windows": [
    {"key": "OpenPosition", "caption": "Currency Pairs", "progId": "PendrelSQL.Pendrel", "control": "P1",
     "windowType": 0, "code": ["function a() {}", "function b() {}"]},
    {"key": "Rates", "kind": "object", "progId": "Ostrel.BaseClass"}]})");
  const Catalogue c = Catalogue::load(p);
  EXPECT_EQ(c.frameName, QStringLiteral("MainBrowser"));
  ASSERT_EQ(c.windows.size(), 2);
  // The caption in lower case and the key in upper case must return the same entry pointer, so
  // lookup covers both fields without regard to case.
  EXPECT_EQ(c.find(QStringLiteral("currency pairs")), c.find(QStringLiteral("OPENPOSITION")));
  EXPECT_EQ(c.find(QStringLiteral("OpenPosition"))->code, QStringLiteral("function a() {}\nfunction b() {}"));
  EXPECT_EQ(c.find(QStringLiteral("Rates"))->caption, QStringLiteral("Rates"));
  EXPECT_EQ(c.find(QStringLiteral("Nothing")), nullptr);
}

// Each case must throw kv::AutomationError carrying its number; ADD_FAILURE is non-fatal, so a
// load that wrongly succeeds still lets the remaining cases run.
TEST(WindowList, Errors) {
  struct Case {
    const char* name;
    QString path;
    int number;
  };
  const Case cases[] = {
      {"missing", QStringLiteral("/nonexistent/list.json"), 53},
      {"malformed", write("bad.json", "{ not json"), 13},
      {"entry without ProgID", write("noprog.json", R"({"windows": [{"key": "A"}]})"), 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Catalogue::load(c.path);
      ADD_FAILURE() << "no error";
    } catch (const kv::AutomationError& e) {
      EXPECT_EQ(e.number(), c.number);
    }
  }
}

TEST(EventBag, ItemsByNameWithoutCase) {
  EventBag bag;
  bag.add(QStringLiteral("EventName"), kv::Value(QStringLiteral("About")));
  // The lookup goes through dispatch with a lower-case name. The item it returns is tied to the
  // bag: setting its Value through dispatch changes what bag.value reports for the name as added.
  QObject* item = kv::com::getProperty(&bag, QStringLiteral("Properties"), {kv::Value(QStringLiteral("eventname"))}).toObject();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(kv::com::getProperty(item, QStringLiteral("Value")).toString(), QStringLiteral("About"));
  kv::com::setProperty(item, QStringLiteral("Value"), kv::Value(true));
  EXPECT_TRUE(bag.value(QStringLiteral("EventName")).toBool());
  // Calling Properties directly with an unknown name gives null rather than raising.
  EXPECT_EQ(bag.Properties(QStringLiteral("Missing")), nullptr);
}

TEST(Veyla, VersionAndActivateWithoutParent) {
  Veyla v;
  // version() gives an array bounded 1 to 4.
  const kv::Array a = v.version().toArray();
  EXPECT_EQ(a.lbound(), 1);
  EXPECT_EQ(a.ubound(), 4);
  int own = 1003;
  EXPECT_FALSE(v.Activate(true, own)) << "nothing to build windows in";
}
