/*
 * Gives views the default ServerFilters. Every filter setter passes its arguments unchanged to the
 * UserContext singleton of the analysis services, and the two list procedures go to Utils. The
 * object keeps no state of its own, so each call acts on the shared user context at once, and all
 * instances returned by defaultServerFilters reach that same state.
 */
#include "analysis/views/serverfilters.h"

#include "analysis/control/utils.h"
#include "analysisservices/services.h"

namespace kv::analysis::views {

namespace {

using kv::analysisservices::UserContext;

class UserContextFilters final : public ServerFilters {
 public:
  void SetDateFilter(const kv::Value& start, const kv::Value& end, int owner, int kind) override {
    UserContext::instance().SetDateFilter(start, end, owner, kind);
  }
  void SetFilterText(const QString& text, int owner, int kind) override {
    UserContext::instance().SetFilterText(text, owner, kind);
  }
  void SetDealTypeFilter(const kv::Value& bits, int owner) override {
    UserContext::instance().SetDealTypeFilter(bits, owner);
  }
  void SetCurrencyFilter(const kv::Value& ids, int owner) override {
    UserContext::instance().SetCurrencyFilter(ids, owner);
  }
  void SetPairFilter(const kv::Value& ids, int owner) override { UserContext::instance().SetPairFilter(ids, owner); }
  void SetBankFilter(const kv::Value& banks, int owner) override {
    UserContext::instance().SetBankFilter(banks, owner);
  }
  void SetTCIDFilter(const kv::Value& tcids, int owner) override {
    UserContext::instance().SetTCIDFilter(tcids, owner);
  }
  void SetAttributeFilter(const kv::Value& ids, int owner) override {
    UserContext::instance().SetAttributeFilter(ids, owner);
  }
  void SetDeskFilter(const kv::Value& desks, int owner) override {
    UserContext::instance().SetDeskFilter(desks, owner);
  }
  // Returns the user context's resolution of the keys; SetCategoryFilter takes a value of that
  // resolved form, not the raw keys.
  kv::Value ResolveCategoryKeys(const kv::Value& keys) override {
    return UserContext::instance().ResolveCategoryKeys(keys);
  }
  void SetCategoryFilter(const kv::Value& resolved, int owner) override {
    UserContext::instance().SetCategoryFilter(resolved, owner);
  }
  bool StoreDealerList(const kv::Value& ids, int owner, const kv::Value& names) override {
    return Utils::StoreDealerList(ids, owner, names);
  }
  // Overrides the interface default, which returns true without storing anything, so a view with
  // an account filter reaches Utils::StoreNostroList.
  bool StoreNostroList(const kv::Value& list, int owner) override { return Utils::StoreNostroList(list, owner); }
};

}  // namespace

// A new object per call; since it holds no state, whether callers share one changes nothing.
std::shared_ptr<ServerFilters> defaultServerFilters() { return std::make_shared<UserContextFilters>(); }

}  // namespace kv::analysis::views
