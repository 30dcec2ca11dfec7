#pragma once
// Small system services: twips, topmost windows, waits, process end, sounds and the
// system-information program.

#include <QString>

#include <functional>

#include "kv_system_export.h"

class QWidget;

namespace kv::sys {

// Twips per pixel at the primary screen's logical resolution (1440 twips per inch):
// 15 at 96 dpi. Without a screen, 96 dpi is assumed.
KV_SYSTEM_EXPORT double twipsPerPixelX();
KV_SYSTEM_EXPORT double twipsPerPixelY();
// Conversions with the factors above.
KV_SYSTEM_EXPORT double pixelsToTwipsX(double pixels);
KV_SYSTEM_EXPORT double pixelsToTwipsY(double pixels);
KV_SYSTEM_EXPORT double twipsToPixelsX(double twips);
KV_SYSTEM_EXPORT double twipsToPixelsY(double twips);

// Keeps the window above other windows (or not); a shown window stays shown.
KV_SYSTEM_EXPORT void setTopmost(QWidget* window, bool topmost);
KV_SYSTEM_EXPORT bool isTopmost(const QWidget* window);

// Blocks the calling thread for the given time without handling events.
KV_SYSTEM_EXPORT void sleepMs(int milliseconds);

// Ends the process at once with the exit code (output buffers are flushed).
[[noreturn]] KV_SYSTEM_EXPORT void endProcess(int exitCode = 0);

// The system's alert sound.
KV_SYSTEM_EXPORT void beep();
// Plays a sound file with the desktop's sound player, without waiting; false when the
// file does not exist or no player is installed.
KV_SYSTEM_EXPORT bool playSound(const QString& file);

// The system-information program. The machine's registry hive may name one: the
// value "PATH" of "SOFTWARE\Microsoft\Shared Tools\MSINFO" (the program itself),
// else the value "MSINFO" of "SOFTWARE\Microsoft\Shared Tools Location" (a folder
// holding "MSINFO32.EXE"). On this platform any program may be configured there, for
// example the desktop's system monitor.
struct SystemInformationResult {
  bool started = false;
  QString message;  // set when not started
};
// Reads a text value of the machine's hive into `text`; false when there is none.
using KeyReader = std::function<bool(const QString& key, const QString& value, QString& text)>;
// The configured program: PATH as it stands, or the file in the MSINFO folder when it
// exists; "" when neither is configured. Without a reader the registry store is read.
KV_SYSTEM_EXPORT QString systemInformationProgram(const KeyReader& read = {});
KV_SYSTEM_EXPORT bool systemInformationAvailable();
// Starts the program detached, in its own folder, without a shell and without waiting.
// Not started (with the reason in `message`) when the path is empty, names no
// executable file or the start fails.
KV_SYSTEM_EXPORT SystemInformationResult startSystemInformation(const QString& program);
// The configured program (systemInformationProgram()).
KV_SYSTEM_EXPORT SystemInformationResult startSystemInformation();

}  // namespace kv::sys
