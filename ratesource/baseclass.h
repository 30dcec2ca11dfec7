#pragma once
// BaseClass: the public class of the rate source ("Ostrel.BaseClass"). Each object
// loads a rates window of its own, hidden, whose table answers GetRate; the client
// shows and hides the window, hears RateClose when the user closes it (which only
// hides it) and ends it with ShutDown or by releasing the object.
//
// Members, in the order of the class's interface: Hide, Show, SetHeader, GetHeader,
// GetRate, FormHWnd, CcyBase, ShutDown, RateFormat (get and put), Start, GetVersion;
// after them GetRates, which answers many pairs in one call.

#include <QObject>
#include <QPointer>
#include <QString>

#include "automation/value.h"
#include "kv_ostrel_export.h"

namespace kv::ostrel {

class frmRate;

class KV_OSTREL_EXPORT BaseClass : public QObject {
  Q_OBJECT
  Q_PROPERTY(qint32 FormHWnd READ FormHWnd)
  Q_PROPERTY(QString CcyBase READ CcyBase)
  Q_PROPERTY(QString RateFormat READ RateFormat WRITE setRateFormat)
 public:
  // The window's tables live in `folder` (the default rate folder when empty).
  explicit BaseClass(const QString& folder = {}, QObject* parent = nullptr);
  ~BaseClass() override;

  Q_INVOKABLE void Hide();
  Q_INVOKABLE void Show();
  Q_INVOKABLE void SetHeader(const QString& txtH, qint16 Ncol);
  Q_INVOKABLE QString GetHeader(qint16 Ncol);
  Q_INVOKABLE kv::Value GetRate(const QString& AskedCcy, const kv::Value& AskedDate);
  qint32 FormHWnd();
  QString CcyBase() const;
  Q_INVOKABLE void ShutDown();
  QString RateFormat() const;
  void setRateFormat(const QString& NewFormat);
  Q_INVOKABLE void Start(const kv::Value& strConnect = {});
  Q_INVOKABLE kv::Value GetVersion() const;
  // Many pairs in one call: AskedCcys and AskedDates are arrays of the same bounds;
  // the answer is an array (those bounds, 0 to 2) whose row i is what GetRate gives
  // for pair i, and the pairs are asked in order, so that the rows added and
  // subscribed are those of one GetRate per pair. Arguments that are not such arrays
  // (5) or hold a date that is no date (13) are refused before any pair is asked.
  Q_INVOKABLE kv::Value GetRates(const kv::Value& AskedCcys, const kv::Value& AskedDates);

  frmRate* window() const;

  static constexpr int kMajor = 3, kMinor = 0, kRevision = 2;

 signals:
  void RateClose();

 private:
  frmRate& frm2();  // 91 after ShutDown
  QPointer<frmRate> frm2_;
};

}  // namespace kv::ostrel
