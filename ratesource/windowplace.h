#pragma once
// Window places of the rate source's windows, kept in twips in a settings section
// ("Left", "Top", "Height", "Width"): read with the corrections for places outside the
// screens (a negative Left or Top becomes 0, one beyond the screens' width or height
// becomes that size less 1000 twips, a Height or Width below 101 keeps the window's
// size), and written at close.

#include <QString>

class QWidget;

namespace kv::ostrel {

// Places the window from the section (SettingsRoot + section name); failures keep
// the window's current place and size.
void loadWindowPlace(QWidget* window, const QString& section);
void saveWindowPlace(QWidget* window, const QString& section);

}  // namespace kv::ostrel
