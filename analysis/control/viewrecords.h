#pragma once
// The records of the view protocol (FilterControl, AllSettings, QuerySettings) as
// objects for late-bound callers: a view's QPControl(i), GetAllControl, ViewSetting
// and QPSettings hand out copies as these objects and take them (or any object with
// the same members) back. Each record is a copy: changing it changes nothing until it
// is written back.

#include <QObject>
#include <QPointer>

#include "analysis/control/analysisview.h"
#include "automation/value.h"

namespace kv::analysis {

class FilterControlRecord : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* lbCaption READ lbCaption WRITE setLbCaption)
  Q_PROPERTY(QObject* Common READ Common WRITE setCommon)
  Q_PROPERTY(bool Enabled READ Enabled WRITE setEnabled)
 public:
  explicit FilterControlRecord(const FilterControl& r = {}, QObject* parent = nullptr);
  QObject* lbCaption() const { return record.lbCaption; }
  void setLbCaption(QObject* o);
  QObject* Common() const { return record.Common; }
  void setCommon(QObject* o);
  bool Enabled() const { return record.Enabled; }
  void setEnabled(bool on) { record.Enabled = on; }
  FilterControl record;
};

class AllSettingsRecord : public QObject {
  Q_OBJECT
  Q_PROPERTY(int DisplaySetting READ DisplaySetting WRITE setDisplaySetting)
  Q_PROPERTY(bool QPVisible READ QPVisible WRITE setQPVisible)
  Q_PROPERTY(bool AutoExpand READ AutoExpand WRITE setAutoExpand)
  Q_PROPERTY(int QPAlign READ QPAlign WRITE setQPAlign)
  Q_PROPERTY(float QPPositionX READ QPPositionX WRITE setQPPositionX)
  Q_PROPERTY(float QPPositionY READ QPPositionY WRITE setQPPositionY)
 public:
  explicit AllSettingsRecord(const AllSettings& r = {}, QObject* parent = nullptr) : QObject(parent), record(r) {}
  int DisplaySetting() const { return record.DisplaySetting; }
  void setDisplaySetting(int v) { record.DisplaySetting = static_cast<View>(v); }
  bool QPVisible() const { return record.QPVisible; }
  void setQPVisible(bool v) { record.QPVisible = v; }
  bool AutoExpand() const { return record.AutoExpand; }
  void setAutoExpand(bool v) { record.AutoExpand = v; }
  int QPAlign() const { return record.QPAlign; }
  void setQPAlign(int v) { record.QPAlign = static_cast<AlignQEnum>(v); }
  float QPPositionX() const { return record.QPPositionX; }
  void setQPPositionX(float v) { record.QPPositionX = v; }
  float QPPositionY() const { return record.QPPositionY; }
  void setQPPositionY(float v) { record.QPPositionY = v; }
  AllSettings record;
};

class QuerySettingsRecord : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool Relative READ Relative WRITE setRelative)
  Q_PROPERTY(kv::Value StartDate READ StartDate WRITE setStartDate)
  Q_PROPERTY(kv::Value EndDate READ EndDate WRITE setEndDate)
  Q_PROPERTY(kv::Value Dealer READ Dealer WRITE setDealer)
  Q_PROPERTY(kv::Value Deal READ Deal WRITE setDeal)
  Q_PROPERTY(kv::Value Bank READ Bank WRITE setBank)
  Q_PROPERTY(kv::Value Pair READ Pair WRITE setPair)
  Q_PROPERTY(kv::Value Netting READ Netting WRITE setNetting)
  Q_PROPERTY(kv::Value Category READ Category WRITE setCategory)
  Q_PROPERTY(kv::Value StStartDate READ StStartDate WRITE setStStartDate)
  Q_PROPERTY(kv::Value StEndDate READ StEndDate WRITE setStEndDate)
  Q_PROPERTY(kv::Value StDealer READ StDealer WRITE setStDealer)
  Q_PROPERTY(kv::Value StDeal READ StDeal WRITE setStDeal)
  Q_PROPERTY(kv::Value StBank READ StBank WRITE setStBank)
  Q_PROPERTY(kv::Value StPair READ StPair WRITE setStPair)
  Q_PROPERTY(kv::Value StNetting READ StNetting WRITE setStNetting)
  Q_PROPERTY(kv::Value StCategory READ StCategory WRITE setStCategory)
 public:
  explicit QuerySettingsRecord(const QuerySettings& r = {}, QObject* parent = nullptr) : QObject(parent), record(r) {}
  bool Relative() const { return record.Relative; }
  void setRelative(bool v) { record.Relative = v; }
#define KV_QUERY_FIELD(name)                            \
  kv::Value name() const { return record.name; }        \
  void set##name(const kv::Value& v) { record.name = v; }
  KV_QUERY_FIELD(StartDate)
  KV_QUERY_FIELD(EndDate)
  KV_QUERY_FIELD(Dealer)
  KV_QUERY_FIELD(Deal)
  KV_QUERY_FIELD(Bank)
  KV_QUERY_FIELD(Pair)
  KV_QUERY_FIELD(Netting)
  KV_QUERY_FIELD(Category)
  KV_QUERY_FIELD(StStartDate)
  KV_QUERY_FIELD(StEndDate)
  KV_QUERY_FIELD(StDealer)
  KV_QUERY_FIELD(StDeal)
  KV_QUERY_FIELD(StBank)
  KV_QUERY_FIELD(StPair)
  KV_QUERY_FIELD(StNetting)
  KV_QUERY_FIELD(StCategory)
#undef KV_QUERY_FIELD
  QuerySettings record;
};

// Owning values holding a copy of a record, and the records read back from a value:
// one of the objects above, or any object with the record's members (read by name).
// Anything else is error 13.
kv::Value recordValue(const FilterControl& r);
kv::Value recordValue(const AllSettings& r);
kv::Value recordValue(const QuerySettings& r);
FilterControl filterControlFrom(const kv::Value& v);
AllSettings allSettingsFrom(const kv::Value& v);
QuerySettings querySettingsFrom(const kv::Value& v);

}  // namespace kv::analysis
