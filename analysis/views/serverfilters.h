#pragma once
// The server-side filter state as a view hands it over before a run: the filter
// setters of the user context and the dealer list procedure. Views talk to this
// interface so that a run can be prepared against a recorder in tests; the default
// forwards to the analysis services of the thread.

#include <QString>

#include <memory>

#include "automation/value.h"
#include "kv_analysis_views_export.h"

namespace kv::analysis::views {

class ServerFilters {
 public:
  virtual ~ServerFilters() = default;
  virtual void SetDateFilter(const kv::Value& start, const kv::Value& end, int owner, int kind) = 0;
  virtual void SetFilterText(const QString& text, int owner, int kind) = 0;
  virtual void SetDealTypeFilter(const kv::Value& bits, int owner) = 0;
  virtual void SetCurrencyFilter(const kv::Value& ids, int owner) = 0;
  virtual void SetPairFilter(const kv::Value& ids, int owner) = 0;
  virtual void SetBankFilter(const kv::Value& banks, int owner) = 0;
  virtual void SetTCIDFilter(const kv::Value& tcids, int owner) = 0;
  virtual void SetAttributeFilter(const kv::Value& ids, int owner) = 0;
  virtual void SetDeskFilter(const kv::Value& desks, int owner) = 0;
  virtual kv::Value ResolveCategoryKeys(const kv::Value& keys) = 0;
  virtual void SetCategoryFilter(const kv::Value& resolved, int owner) = 0;
  // The dealer list procedure; false when it failed (it logs its own error).
  virtual bool StoreDealerList(const kv::Value& ids, int owner, const kv::Value& names) = 0;
  // The LORO/NOSTRO list procedure (the words "LORO", "NOSTRO"; "All" first for
  // none); false when it failed. Views without an account filter never call it.
  virtual bool StoreNostroList(const kv::Value& list, int owner) {
    Q_UNUSED(list) Q_UNUSED(owner) return true;
  }
};

// The user context of the thread and the shared module's dealer list procedure.
KV_ANALYSIS_VIEWS_EXPORT std::shared_ptr<ServerFilters> defaultServerFilters();

}  // namespace kv::analysis::views
