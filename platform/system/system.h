#pragma once
// Small system services: twips, topmost windows, waits, process end, sounds and the
// system-information program.

#include <QString>

class QWidget;

namespace kv::sys {

// Twips per pixel at the primary screen's logical resolution (1440 twips per inch):
// 15 at 96 dpi. Without a screen, 96 dpi is assumed.
double twipsPerPixelX();
double twipsPerPixelY();
// Conversions with the factors above.
double pixelsToTwipsX(double pixels);
double pixelsToTwipsY(double pixels);
double twipsToPixelsX(double twips);
double twipsToPixelsY(double twips);

// Keeps the window above other windows (or not); a shown window stays shown.
void setTopmost(QWidget* window, bool topmost);
bool isTopmost(const QWidget* window);

// Blocks the calling thread for the given time without handling events.
void sleepMs(int milliseconds);

// Ends the process at once with the exit code (output buffers are flushed).
[[noreturn]] void endProcess(int exitCode = 0);

// The system's alert sound.
void beep();
// Plays a sound file with the desktop's sound player, without waiting; false when the
// file does not exist or no player is installed.
bool playSound(const QString& file);

// The system-information program. None exists here: the result says so, with a text
// that a window can show to the user.
struct SystemInformationResult {
  bool started = false;
  QString message;  // set when not started
};
bool systemInformationAvailable();
SystemInformationResult startSystemInformation();

}  // namespace kv::sys
