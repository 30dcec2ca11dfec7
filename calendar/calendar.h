#pragma once
// Calendar: the public control of the calendar library, the one thing a host places.
// It owns at most one calendar window and the two column sets Headers (the day grid)
// and HolidayHeaders (the holiday-definition grid), which the host may change only
// while no window is open. Show opens the window, ForceClosing asks it to close.
//
// Hosts reach it by member name: ForceClosing, Show, Headers, HolidayHeaders and
// Version, and nothing of the widget it is built on. Errors raised to the host carry
// the number 80040258h.

#include <QPointer>
#include <QWidget>

#include "automation/value.h"
#include "components/dispatch.h"
#include "kv_tamrio_export.h"

namespace kv::tamrio {

class GridFields;
class fmCalendar;

class KV_TAMRIO_EXPORT Calendar : public QWidget, public kv::com::Dispatch {
  Q_OBJECT
 public:
  explicit Calendar(QWidget* parent = nullptr);
  ~Calendar() override;

  // True when no window remains open.
  bool ForceClosing();
  // Opens the calendar window unless one is open.
  void Show();
  // The column sets; raise "Property is accessed only before show method" while a
  // window is open.
  GridFields* Headers();
  GridFields* HolidayHeaders();
  // Title, major, minor, revision, and an empty fifth element (indexes 0 to 4).
  kv::Value Version() const;

  fmCalendar* calendarWindow() const;

  kv::com::MemberKind memberKind(const QString& name) override;
  kv::Value invoke(kv::com::Invocation& call) override;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  GridFields* headers_ = nullptr;
  GridFields* holidayHeaders_ = nullptr;
  QPointer<fmCalendar> window_;
};

// Fills a set with the nine default day columns (Headers) or holiday columns
// (HolidayHeaders), each marked constant.
KV_TAMRIO_EXPORT void addDefaultDayColumns(GridFields& set);
KV_TAMRIO_EXPORT void addDefaultHolidayColumns(GridFields& set);

}  // namespace kv::tamrio
