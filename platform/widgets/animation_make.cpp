// Writes the suite's animation clips into a folder (the program folder at build time):
//   kv_pramake <folder>
#include <QCoreApplication>
#include <QDir>

#include <cstdio>

#include "widgets/animation.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: kv_pramake <folder>\n");
    return 2;
  }
  const QDir dir(QString::fromLocal8Bit(argv[1]));
  try {
    QDir().mkpath(dir.path());
    kv::widgets::writeClip(dir.filePath(QStringLiteral("Progress.pra")), kv::widgets::progressFrames(false), 60);
    kv::widgets::writeClip(dir.filePath(QStringLiteral("ProgressFxMtDr.pra")), kv::widgets::progressFrames(true), 50);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kv_pramake: %s\n", e.what());
    return 1;
  }
  return 0;
}
