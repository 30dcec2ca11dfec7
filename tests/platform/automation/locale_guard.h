/*
 * Sets the default QLocale for one scope and restores the previous default on destruction. Copying
 * is disabled, so the restore runs once. The helpers build four fixed locales.
 */
#pragma once
// Sets the default locale for one test and restores the previous one.

#include <QLocale>
#include <QString>

class LocaleGuard {
 public:
  explicit LocaleGuard(const QLocale& l) : saved_(QLocale()) { QLocale::setDefault(l); }
  ~LocaleGuard() { QLocale::setDefault(saved_); }
  LocaleGuard(const LocaleGuard&) = delete;
  LocaleGuard& operator=(const LocaleGuard&) = delete;

 private:
  QLocale saved_;
};

inline QLocale enUS() { return QLocale(QLocale::English, QLocale::UnitedStates); }
inline QLocale enGB() { return QLocale(QLocale::English, QLocale::UnitedKingdom); }
inline QLocale deDE() { return QLocale(QLocale::German, QLocale::Germany); }
inline QLocale ruRU() { return QLocale(QLocale::Russian, QLocale::Russia); }
