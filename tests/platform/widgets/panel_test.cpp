// Panels and their docking, splitters, the progress animation and its clip files,
// the check tree and the date picker.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "automation/error.h"
#include "support/automationerror.h"
#include "support/picture.h"
#include "support/testenv.h"
#include "widgets/animation.h"
#include "widgets/checktree.h"
#include "widgets/datepicker.h"
#include "widgets/panel.h"
#include "widgets/splitter.h"

using namespace kv::widgets;
using kvtest::errorNumber;

namespace {

// A 400 x 300 container with a 30-pixel strip docked at the top, as the analysis
// control has its toolbar strip, a query panel and a grid panel.
class DockFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    host.resize(400, 300);
    strip = new Splitter(Qt::Horizontal, &host);
    strip->resize(400, 30);
    strip->setAlign(dsTop);
    query = new Panel(&host);
    query->resize(120, 80);
    table = new Panel(&host);
    table->resize(50, 50);
    host.show();  // resize events reach shown widgets only
  }
  QWidget host;
  Splitter* strip;
  Panel* query;
  Panel* table;
};

TEST_F(DockFixture, DockedPanelsTakeTheirEdgeOfTheFreeArea) {
  struct Case {
    int querySide, tableSide;
    QRect queryRect, tableRect;
  } cases[] = {
      {dsTop, dsBottom, {0, 30, 400, 80}, {0, 250, 400, 50}},
      {dsBottom, dsTop, {0, 220, 400, 80}, {0, 30, 400, 50}},
      {dsLeft, dsRight, {0, 30, 120, 270}, {350, 30, 50, 270}},
      {dsRight, dsLeft, {280, 30, 120, 270}, {0, 30, 50, 270}},
  };
  for (const Case& c : cases) {
    table->setAlign(dsNone);
    query->setAlign(dsNone);
    query->resize(120, 80);
    table->resize(50, 50);
    query->setAlign(c.querySide);
    table->setAlign(c.tableSide);
    EXPECT_EQ(query->geometry(), c.queryRect) << c.querySide;
    EXPECT_EQ(table->geometry(), c.tableRect) << c.querySide;
  }
}

TEST_F(DockFixture, TopThenLeftCoversTheWorkAreaAndUndockingKeepsIt) {
  table->setAlign(dsTop);
  table->setAlign(dsLeft);
  EXPECT_EQ(table->geometry(), QRect(0, 30, 400, 270));
  table->setAlign(dsNone);
  EXPECT_EQ(table->geometry(), QRect(0, 30, 400, 270));
  host.resize(500, 400);  // undocked: not stretched
  EXPECT_EQ(table->geometry(), QRect(0, 30, 400, 270));
  EXPECT_EQ(strip->geometry(), QRect(0, 0, 500, 30));  // docked: stretched
}

TEST_F(DockFixture, ResizingADockedPanelRearrangesTheOthers) {
  query->setAlign(dsTop);
  table->setAlign(dsTop);
  table->setAlign(dsLeft);  // table fills what the query panel leaves
  EXPECT_EQ(table->geometry(), QRect(0, 110, 400, 190));
  query->resize(400, 100);
  EXPECT_EQ(table->geometry(), QRect(0, 130, 400, 170));
  query->hide();
  arrangeDocked(&host);
  EXPECT_EQ(table->geometry(), QRect(0, 30, 400, 270));
}

TEST(PanelTest, BorderAndCaption) {
  Panel p;
  p.setBorderWidth(3);
  EXPECT_EQ(p.borderWidth(), 3);
  p.setBevelOuter(pbNone);
  EXPECT_EQ(p.borderWidth(), 0);
  p.setBevelOuter(pbInset);
  EXPECT_EQ(p.borderWidth(), 3);
  p.setCaption("Query Params");
  p.setAlignment(paLeft);
  EXPECT_EQ(p.caption(), "Query Params");
}

// --- animation ---

TEST(AnimationTest, ShippedClipsOpenAndPlay) {
  for (const char* name : {"Progress.pra", "ProgressFxMtDr.pra"}) {
    const QString path = QDir(QCoreApplication::applicationDirPath()).filePath(name);
    ASSERT_TRUE(QFile::exists(path)) << name;
    Animation a;
    a.Open(path);
    EXPECT_GT(a.frameCount(), 1) << name;
    a.Play();
    EXPECT_TRUE(a.isPlaying());
    // The clip's timer moves it on; a loaded machine may run the timer late.
    EXPECT_TRUE(QTest::qWaitFor([&] { return a.currentFrame() != 0; }, 10000)) << name;
    a.Stop();
    EXPECT_FALSE(a.isPlaying());
  }
}

TEST(AnimationTest, ClipRoundTripAndFaults) {
  QTemporaryDir dir;
  const QString good = dir.filePath("clip.pra");
  QList<QImage> frames = progressFrames(false);
  writeClip(good, frames, 40);
  const AnimationClip clip = readClip(good);
  EXPECT_EQ(clip.frames.size(), frames.size());
  EXPECT_EQ(clip.delayMs, 40);
  EXPECT_EQ(clip.frames.at(3).convertToFormat(QImage::Format_ARGB32), frames.at(3).convertToFormat(QImage::Format_ARGB32));

  QFile f(good);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray bytes = f.readAll();
  f.close();
  struct Case {
    const char* name;
    QByteArray content;
    int error;
  } cases[] = {
      {"truncated.pra", bytes.left(bytes.size() / 2), 321},
      {"foreign.pra", QByteArray("GIF89a and some more bytes"), 321},
      {"empty.pra", QByteArray(), 321},
  };
  for (const Case& c : cases) {
    QFile out(dir.filePath(c.name));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(c.content);
    out.close();
    EXPECT_EQ(errorNumber([&] { readClip(dir.filePath(c.name)); }), c.error) << c.name;
  }
  Animation a;
  EXPECT_EQ(errorNumber([&] { a.Open(dir.filePath("missing.pra")); }), 53);
  EXPECT_FALSE(a.isOpen());
  EXPECT_EQ(errorNumber([&] { a.Play(); }), 5);
  a.Open(good);
  EXPECT_EQ(errorNumber([&] { a.Open(dir.filePath("truncated.pra")); }), 321);
  EXPECT_FALSE(a.isOpen());  // a failed open leaves no old clip behind
  a.show();
  EXPECT_FALSE(a.OpenOrHide(dir.filePath("missing.pra")));
  EXPECT_TRUE(a.isHidden());
}

// --- check tree ---

TEST(CheckTreeTest, KeysOrderAndSorting) {
  CheckTree tree;
  tree.addNode("", "Banks|#", "Banks", 1);
  tree.addNode("", "Brokers|#", "Brokers", 1);
  tree.addNode("Banks|#", "ZBANK|$", "ZBANK", 2);
  tree.addNode("Banks|#", "ABANK|$", "ABANK", 2);
  tree.addNode("", "Agents|#", "Agents", 1);
  EXPECT_EQ(errorNumber([&] { tree.addNode("Brokers|#", "ZBANK|$", "ZBANK", 2); }), 35602);
  EXPECT_EQ(errorNumber([&] { tree.addNode("Nobody|#", "X|$", "X", 2); }), 35601);
  EXPECT_EQ(tree.keys(), (QStringList{"Banks|#", "Brokers|#", "ZBANK|$", "ABANK|$", "Agents|#"}));
  tree.setSorted(true);
  EXPECT_EQ(tree.topLevelItem(0)->text(0), "Agents");
  EXPECT_EQ(tree.topLevelItem(1)->text(0), "Banks");
  EXPECT_EQ(tree.childKeys("Banks|#"), (QStringList{"ZBANK|$", "ABANK|$"}));  // children keep their order
  EXPECT_EQ(tree.topLevelItem(1)->child(0)->text(0), "ZBANK");
  EXPECT_EQ(tree.parentKey("ABANK|$"), "Banks|#");
  EXPECT_EQ(tree.parentKey("Banks|#"), "");
  EXPECT_EQ(tree.image("ABANK|$"), 2);
}

TEST(CheckTreeTest, OnlyTheUsersClicksAreReported) {
  CheckTree tree;
  tree.addNode("", "T|#", "T", 1);
  tree.addNode("T|#", "A|$", "A", 2);
  QStringList clicks;
  // A handler that checks other nodes from code must not be called again by them.
  QObject::connect(&tree, &CheckTree::nodeCheck, [&](const QString& key) {
    clicks << key;
    tree.setChecked("T|#", tree.checked("A|$"));
    tree.setBold("T|#", tree.checked("A|$"));
  });
  tree.setChecked("A|$", true);
  EXPECT_TRUE(clicks.isEmpty());
  tree.userToggle("A|$");  // the user unchecks it
  EXPECT_EQ(clicks, QStringList{"A|$"});
  EXPECT_FALSE(tree.checked("T|#"));
  EXPECT_FALSE(tree.bold("T|#"));
  tree.userToggle("A|$");
  EXPECT_TRUE(tree.checked("T|#"));
  EXPECT_TRUE(tree.bold("T|#"));
  EXPECT_EQ(clicks.size(), 2);
}

// --- date picker ---

TEST(DatePickerTest, NullStateAndUserChanges) {
  DatePicker p;
  QSignalSpy changes(&p, &DatePicker::Change);
  p.setValue(kv::Value(kv::Date::fromQDate(QDate(2026, 3, 14))));
  EXPECT_EQ(p.date(), QDate(2026, 3, 14));
  EXPECT_EQ(errorNumber([&] { p.setValue(kv::Value::null()); }), 380);
  p.setCheckBox(true);
  p.setValue(kv::Value::null());
  EXPECT_TRUE(p.value().isNull());
  EXPECT_EQ(changes.count(), 0);
  p.setValue(kv::Value("2026-04-01"));
  EXPECT_EQ(p.value().toDate().toQDate(), QDate(2026, 4, 1));
  EXPECT_EQ(changes.count(), 0);
  p.editor()->setDate(QDate(2026, 4, 2));  // as the user's pick does
  EXPECT_EQ(changes.count(), 1);
  p.setCustomFormat("d  MMMM");
  EXPECT_EQ(p.editor()->displayFormat(), "d  MMMM");
}

// The picture of a strip with a playing animation over a captioned panel: the strip
// lies along the top, the panel below it; the caption is drawn in the middle of the
// panel (and nothing is there without it); the animation's frames change.
TEST(WidgetsPicture, PanelWithStripAndAnimation) {
  QWidget host;
  host.resize(420, 160);
  auto* strip = new Panel(&host);
  strip->resize(420, 28);
  strip->setAlign(dsTop);
  auto* anim = new Animation(strip);
  anim->Open(QDir(QCoreApplication::applicationDirPath()).filePath("Progress.pra"));
  anim->setGeometry(310, 6, 100, 16);
  anim->Play();
  auto* panel = new Panel(&host);
  panel->setCaption("Query Params");
  panel->setBorderWidth(2);
  panel->resize(420, 120);
  panel->setAlign(dsTop);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  const QImage picture = host.grab().toImage();
  picture.save(kvtest::screenshotPath("panel"));
  EXPECT_EQ(strip->geometry(), QRect(0, 0, 420, 28));
  EXPECT_EQ(panel->geometry(), QRect(0, 28, 420, 120));
  const QRect middle = kvtest::areaOf(QRect(110, 28 + 50, 200, 20), picture);
  EXPECT_GT(kvtest::inkPixels(picture, middle), 40) << "the caption";
  panel->setCaption(QString());
  EXPECT_EQ(kvtest::inkPixels(host.grab().toImage(), middle), 0) << "nothing but the caption there";
  // Playing: a later frame draws another picture where the animation is.
  ASSERT_TRUE(anim->isPlaying());
  ASSERT_GT(anim->frameCount(), 1);
  const QRect clip = kvtest::areaOf(host, *anim, picture);
  const QImage before = picture.copy(clip);
  EXPECT_TRUE(QTest::qWaitFor([&] { return host.grab().toImage().copy(clip) != before; }, 5000));
}

}  // namespace
