#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include "system/system.h"

using namespace kv::sys;

TEST(System, TwipsFollowTheScreenResolution) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  EXPECT_DOUBLE_EQ(twipsPerPixelX() * screen->logicalDotsPerInchX(), 1440.0);
  EXPECT_DOUBLE_EQ(twipsPerPixelY() * screen->logicalDotsPerInchY(), 1440.0);
  EXPECT_DOUBLE_EQ(twipsToPixelsX(pixelsToTwipsX(123)), 123.0);
  EXPECT_DOUBLE_EQ(pixelsToTwipsY(10), 10 * twipsPerPixelY());
}

TEST(System, TopmostKeepsAShownWindowShown) {
  QWidget w;
  w.show();
  setTopmost(&w, true);
  EXPECT_TRUE(isTopmost(&w));
  EXPECT_TRUE(w.isVisible());
  setTopmost(&w, false);
  EXPECT_FALSE(isTopmost(&w));
  EXPECT_TRUE(w.isVisible());

  QWidget hidden;
  setTopmost(&hidden, true);
  EXPECT_TRUE(isTopmost(&hidden));
  EXPECT_FALSE(hidden.isVisible());
  setTopmost(nullptr, true);  // no window, no crash
}

TEST(System, SleepHandlesNoEvents) {
  bool fired = false;
  QTimer::singleShot(0, [&] { fired = true; });
  QElapsedTimer t;
  t.start();
  sleepMs(60);
  EXPECT_GE(t.elapsed(), 55);
  EXPECT_FALSE(fired);
  QCoreApplication::processEvents();
  EXPECT_TRUE(fired);
}

TEST(System, EndProcessExitsWithTheCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(endProcess(3), ::testing::ExitedWithCode(3), "");
}

TEST(System, SoundAndSystemInformationReportWhatIsMissing) {
  EXPECT_FALSE(playSound(QString()));
  EXPECT_FALSE(playSound(QStringLiteral("/nonexistent/ding.wav")));
  beep();  // no sound device here; must not fail

  EXPECT_FALSE(systemInformationAvailable());
  const auto r = startSystemInformation();
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.message.isEmpty());
}
