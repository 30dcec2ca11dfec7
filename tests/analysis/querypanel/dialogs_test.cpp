// The filter dialogs: the column caption dialog, the stored-filter manager and its
// new-filter window, the counterparty tree and the filter box control.

#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QTextEdit>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTimer>

#include "analysis/control/dialogs/elapsedbut.h"
#include "analysis/control/dialogs/frmcaption.h"
#include "analysis/control/dialogs/frmtcid.h"
#include "analysis/control/dialogs/managestfilters.h"
#include "analysis/control/dialogs/prompts.h"
#include "analysis/control/utils.h"
#include "panelview.h"
#include "components/dispatch.h"
#include "registry/store.h"
#include "picture.h"
#include "testenv.h"

using namespace kv::analysis;
using kvtest::PanelView;

namespace {

// Builds a zero-based kv::Array from the strings, so {"B1","B2"} gets bounds 0..1. An empty list
// gives an empty kv::Value rather than an empty array, so readers that check isArray() see "no
// identifiers".
kv::Value list(const QStringList& items) {
  if (items.isEmpty()) return {};
  kv::Array a(0, static_cast<std::int32_t>(items.size()) - 1);
  for (int i = 0; i < items.size(); ++i) a.at(i) = items[i];
  return kv::Value(std::move(a));
}

// Answers the dialogs' questions and records their messages.
struct Prompts {
  // asked collects the text of each confirmation the dialogs raise. stopped collects each stop
  // message as "title: text", so a test can count refusals.
  QStringList asked, stopped;
  // Every confirmation returns this value; tests flip it between calls to drive both the Yes and
  // the No branch.
  bool answer = true;
  // The hooks capture this, so the Prompts object must outlive every dialog call that may ask or
  // stop; that is why each test declares it first.
  Prompts() {
    prompts::setConfirm([this](QWidget*, const QString&, const QString& text) {
      asked << text;
      return answer;
    });
    prompts::setStop([this](QWidget*, const QString& title, const QString& text) { stopped << title + ": " + text; });
  }
  // Resetting both hooks to empty functions keeps a later test from calling into a destroyed
  // Prompts.
  ~Prompts() {
    prompts::setConfirm({});
    prompts::setStop({});
  }
};

// --- frmCaption ----------------------------------------------------------------------

TEST(CaptionDialog, OkOnlyForANewNonEmptyCaption) {
  // frmCaption is a shared instance, so its text and state carry over between tests; each test
  // sets the caption it needs.
  frmCaption& dlg = frmCaption::instance();
  struct Step {
    const char* text;
    bool ok;
  };
  // "Amount" matches the caption being changed and leaves OK disabled, while "amount" enables it,
  // so the expected comparison is case-sensitive. The empty text disables OK, and returning to
  // "Amount" disables it again.
  const Step steps[] = {{"Amount", false}, {"Amount 2", true}, {"amount", true}, {"", false}, {"Amount", false}};
  std::vector<bool> seen;
  // ChangeColumn runs the dialog modally and returns only when it closes, so the checks are queued
  // with a zero-delay timer to run inside its event loop once it is open.
  QTimer::singleShot(0, &dlg, [&] {
    seen.push_back(dlg.btnOk()->isEnabled());  // as opened
    for (const Step& s : steps) {
      dlg.txtCaption()->setText(QString::fromLatin1(s.text));
      seen.push_back(dlg.btnOk()->isEnabled());
    }
    // A valid new caption is left in place before OK, so ChangeColumn is expected to return true
    // with "Total".
    dlg.txtCaption()->setText(QStringLiteral("Total"));
    dlg.btnOk()->click();
  });
  QString renamed;
  EXPECT_TRUE(dlg.ChangeColumn(QStringLiteral("Amount"), renamed));
  EXPECT_EQ(renamed, QStringLiteral("Total"));
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Change Columns Caption"));
  // There are six readings: one as opened plus one per step.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_FALSE(seen[0]);
  // seen is offset by one because seen[0] holds the state as opened.
  for (std::size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(seen[i + 1], steps[i].ok) << steps[i].text;
}

TEST(CaptionDialog, CancelEscapeAndCloseBoxReturnFalse) {
  frmCaption& dlg = frmCaption::instance();
  // These are three ways out of the dialog; each is expected to make ChangeColumn return false and
  // set Cancelled.
  const std::function<void()> leave[] = {
      [&] { dlg.btnCancel()->click(); },
      [&] { dlg.reject(); },  // Esc
      [&] { dlg.close(); },   // the close box
  };
  for (std::size_t i = 0; i < std::size(leave); ++i) {
    SCOPED_TRACE(i);
    // i is captured by value because the lambda runs later. leave and dlg can be captured by
    // reference because the loop waits inside ChangeColumn until the lambda has run. The caption
    // is changed first so OK would be enabled, which shows the false result comes from the way of
    // leaving.
    QTimer::singleShot(0, &dlg, [&, i] {
      dlg.txtCaption()->setText(QStringLiteral("Changed"));
      leave[i]();
    });
    QString renamed;
    EXPECT_FALSE(dlg.ChangeColumn(QStringLiteral("Amount"), renamed));
    EXPECT_TRUE(dlg.Cancelled);
  }
}

// --- NewFilter -------------------------------------------------------------------------

TEST(NewFilterDialog, NamesThatAreRefusedAndNamesThatAreTaken) {
  // With the hooks installed, each refusal lands in p.stopped instead of opening a real message
  // box.
  Prompts p;
  NewFilter& dlg = NewFilter::instance();
  struct Case {
    const char* name;
    bool taken;
  };
  // taken marks a name the dialog accepts and emits through UnlodNew. Each other case is expected
  // to be refused with exactly one stop message.
  const Case cases[] = {
      {"Majors", true},          {"Query", false},         {"query", false},  // a reserved name in any case
      {"Srored Filters", false}, {"Stored Filters", true},  // spelled as the reserved list spells it
      {"EUR\\USD", false},       {"EUR/USD", false},        {"   ", false},
      {" Majors ", true},  // spaces count and are kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new spy for each case makes saved.count() reflect only that case.
    QSignalSpy saved(&dlg, &NewFilter::UnlodNew);
    p.stopped.clear();
    // OK starts disabled and enables once a name and description are typed. If OK refused the
    // name, the dialog is still visible, and Cancel closes it so showNew returns Rejected.
    QTimer::singleShot(0, &dlg, [&] {
      EXPECT_FALSE(dlg.btnOk()->isEnabled());
      dlg.txtName()->setText(QString::fromLatin1(c.name));
      dlg.txtDescription()->setText(QStringLiteral("about it"));
      EXPECT_TRUE(dlg.btnOk()->isEnabled());
      dlg.btnOk()->click();
      if (dlg.isVisible()) dlg.btnCancel()->click();
    });
    // showNew returns the dialog's exec result, Accepted or Rejected.
    const int result = dlg.showNew();
    EXPECT_EQ(saved.count(), c.taken ? 1 : 0);
    EXPECT_EQ(result, c.taken ? QDialog::Accepted : QDialog::Rejected);
    EXPECT_EQ(p.stopped.size(), c.taken ? 0 : 1);
    if (c.taken) {
      // The signal's first argument is the name exactly as typed, surrounding spaces included, and
      // the second is the description.
      EXPECT_EQ(saved.at(0).at(0).toString(), QString::fromLatin1(c.name));
      EXPECT_EQ(saved.at(0).at(1).toString(), QStringLiteral("about it"));
    }
  }
  // The refusal text for a reserved name begins with the name in a fixed sentence followed by a
  // carriage return.
  EXPECT_TRUE(NewFilter::instance().refusal(QStringLiteral("Query")).startsWith(QStringLiteral("Name Query reserved!\r")));
}

// The dialog asks once for a name that is already stored, and only a Yes emits the save.
TEST(NewFilterDialog, AnExistingNameIsOverwrittenOnlyAfterConfirmation) {
  Prompts p;
  NewFilter& dlg = NewFilter::instance();
  for (bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    p.answer = yes;
    p.asked.clear();
    QSignalSpy saved(&dlg, &NewFilter::UnlodNew);
    QTimer::singleShot(0, &dlg, [&] {
      // ExistingNames is set from inside the timer, once the dialog is open, and holds the names
      // already stored.
      dlg.ExistingNames = QStringList{QStringLiteral("Majors")};
      // "MAJORS" differs in case from the stored "Majors" yet is expected to trigger the overwrite
      // question, so existing names match regardless of case.
      dlg.txtName()->setText(QStringLiteral("MAJORS"));
      dlg.btnOk()->click();
      if (dlg.isVisible()) dlg.btnCancel()->click();
    });
    dlg.showNew();
    // Exactly one confirmation is asked in both branches; only the answer decides whether UnlodNew
    // fires.
    EXPECT_EQ(p.asked.size(), 1);
    EXPECT_EQ(saved.count(), yes ? 1 : 0);
  }
  // The shared instance keeps ExistingNames, so it is emptied to keep later tests from seeing
  // "Majors" as taken.
  dlg.ExistingNames.clear();
}

// --- ManageStFilters --------------------------------------------------------------------

class ManagerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh PanelView, whose App_Name() picks the registry key the stored filters
  // live under.
  void SetUp() override { view = std::make_unique<PanelView>(); }
  void TearDown() override {
    // Deleting that key removes every filter a test saved, so the next test starts with an empty
    // list.
    kv::reg::Store().deleteKey(Utils::ViewKey(view->App_Name()));
  }
  // The stored list is read as a 2-D array whose first index picks the field (0 is the name, 1 the
  // description) and whose second picks the filter. Anything that is not a 2-D array yields no
  // names.
  QStringList stored() {
    QStringList names;
    const kv::Value l = Utils::GetStoredFilterList(view->App_Name());
    if (l.isArray() && l.toArray().dims() == 2)
      for (std::int32_t i = 0; i <= l.toArray().ubound(2); ++i) names << l.toArray().at(0, i).toStringOr();
    return names;
  }
  void select(int row) { m().ListName()->setCurrentRow(row); }
  ManageStFilters& m() { return ManageStFilters::instance(); }
  std::unique_ptr<PanelView> view;
};

TEST_F(ManagerTest, ModesAndEnablingRules) {
  // setMode is called before InitName so the title and the buttons shown follow the mode: true
  // gives the save layout, false the delete layout.
  m().setMode(true);
  m().InitName(view.get());
  EXPECT_EQ(m().windowTitle(), QStringLiteral("Save Filter Parameters"));
  EXPECT_FALSE(m().btnAddNew()->isHidden());
  EXPECT_FALSE(m().btnSave()->isHidden());
  EXPECT_TRUE(m().btnDelete()->isHidden());
  // No stored filters: only Add New and Cancel can act.
  EXPECT_EQ(m().ListName()->count(), 0);
  // With no filters stored, nothing can be chosen, so Save and Delete stay disabled.
  EXPECT_FALSE(m().btnSave()->isEnabled());
  EXPECT_FALSE(m().btnDelete()->isEnabled());
  EXPECT_TRUE(m().btnAddNew()->isEnabled());

  // Two filters are stored directly in the registry, bypassing the dialogs.
  Utils::SaveStoredFilter(QStringLiteral("Majors"), QStringLiteral("the big ones"), view->App_Name(), nullptr);
  Utils::SaveStoredFilter(QStringLiteral("Minors"), QStringLiteral("the rest"), view->App_Name(), nullptr);
  m().setMode(false);
  m().InitName(view.get());
  EXPECT_EQ(m().windowTitle(), QStringLiteral("Delete Filter Parameters"));
  EXPECT_TRUE(m().btnAddNew()->isHidden());
  EXPECT_FALSE(m().btnDelete()->isHidden());
  ASSERT_EQ(m().ListName()->count(), 2);
  // Row 1 is "Minors", so the description box shows its text "the rest".
  select(1);
  EXPECT_TRUE(m().btnSave()->isEnabled());
  EXPECT_TRUE(m().btnDelete()->isEnabled());
  EXPECT_EQ(m().Description()->toPlainText(), QStringLiteral("the rest"));
  // Clearing the selection empties the description and disables both action buttons again.
  m().ListName()->clearSelection();
  EXPECT_FALSE(m().btnSave()->isEnabled());
  EXPECT_FALSE(m().btnDelete()->isEnabled());
  EXPECT_EQ(m().Description()->toPlainText(), QString());

  // Opened without a view there is nothing to act on.
  m().InitName(nullptr);
  EXPECT_EQ(m().ListName()->count(), 0);
  EXPECT_FALSE(m().btnAddNew()->isEnabled());
}

TEST_F(ManagerTest, OverwriteAsksFirstAndDeleteAsksNothing) {
  Prompts p;
  Utils::SaveStoredFilter(QStringLiteral("Majors"), QStringLiteral("the big ones"), view->App_Name(), nullptr);
  m().setMode(true);
  m().InitName(view.get());
  select(0);
  p.answer = false;
  // With a No answer nothing is written through the view.
  m().btnSave()->click();
  EXPECT_EQ(p.asked.size(), 1);
  EXPECT_TRUE(view->written.isEmpty());
  p.answer = true;
  m().btnSave()->click();
  // written records each filter name the manager saved through the view.
  EXPECT_EQ(view->written, QStringList{QStringLiteral("Majors")});
  // The stored description stays.
  EXPECT_EQ(Utils::GetStoredFilterList(view->App_Name()).toArray().at(1, 0).toStringOr(), QStringLiteral("the big ones"));
  EXPECT_EQ(m().result(), QDialog::Accepted);

  // Deleting the chosen filter asks nothing (a "No" would keep it) and closes the
  // manager.
  Utils::SaveStoredFilter(QStringLiteral("Minors"), QStringLiteral("the rest"), view->App_Name(), nullptr);
  m().setMode(false);
  m().InitName(view.get());
  // The result is reset to Rejected so the later Accepted shows that deleting closed the manager.
  m().setResult(QDialog::Rejected);
  select(0);
  p.answer = false;
  p.asked.clear();
  m().btnDelete()->click();
  EXPECT_TRUE(p.asked.isEmpty());
  // Only "Minors" remains, and no confirmation was asked although the answer was No.
  EXPECT_EQ(stored(), QStringList{QStringLiteral("Minors")});
  EXPECT_EQ(m().result(), QDialog::Accepted);
}

TEST_F(ManagerTest, AddNewSavesThroughTheNewFilterWindowAndClosesTheManager) {
  Prompts p;
  m().setMode(true);
  m().InitName(view.get());
  // The result is reset to Rejected so a cancelled Add New can be seen to leave it unchanged.
  m().setResult(QDialog::Rejected);
  NewFilter& form = NewFilter::instance();
  // Cancelled: nothing saved, the manager stays open.
  QTimer::singleShot(0, &form, [&] { form.close(); });
  m().btnAddNew()->click();
  EXPECT_FALSE(m().Saved);
  EXPECT_TRUE(stored().isEmpty());

  // Filling both fields and pressing OK saves "Crosses", which sets Saved and accepts the manager.
  QTimer::singleShot(0, &form, [&] {
    form.txtName()->setText(QStringLiteral("Crosses"));
    form.txtDescription()->setText(QStringLiteral("no USD"));
    form.btnOk()->click();
  });
  m().btnAddNew()->click();
  EXPECT_TRUE(m().Saved);
  EXPECT_EQ(m().result(), QDialog::Accepted);
  EXPECT_EQ(stored(), QStringList{QStringLiteral("Crosses")});
  EXPECT_EQ(view->written, QStringList{QStringLiteral("Crosses")});
}

// --- frmTCID ---------------------------------------------------------------------------

class CounterpartyTest : public ::testing::Test {
 protected:
  // Funds: F1; Banks: B1, B2; Brokers: none; a second Funds record: F2 and B1
  // again (B1 stays under Banks).
  void SetUp() override {
    // Each record is a three-cell array: a count, the type name and the identifier list.
    const auto record = [](const char* type, const QStringList& ids) {
      kv::Array r(0, 2);
      r.at(0) = kv::Value(std::int32_t(1));
      r.at(1) = QString::fromLatin1(type);
      r.at(2) = list(ids);
      return kv::Value(std::move(r));
    };
    // There are four records with bounds 0..3, and "Funds" appears twice.
    kv::Array banks(0, 3);
    banks.at(0) = record("Funds", {QStringLiteral("F1")});
    banks.at(1) = record("Banks", {QStringLiteral("B1"), QStringLiteral("B2")});
    banks.at(2) = record("Brokers", {});
    banks.at(3) = record("Funds", {QStringLiteral("F2"), QStringLiteral("B1")});
    // BankList lives in the shared Utils state, so TearDown empties it again.
    Utils::state().BankList = kv::Value(std::move(banks));
    dlg = std::make_unique<frmTCID>();
    // CurPage points OK at this view's filters; without it, OK has no page to write to.
    dlg->CurPage = &view;
  }
  void TearDown() override { Utils::state().BankList = {}; }
  kv::widgets::CheckTree* tree() { return dlg->treeCategory(); }
  // This reads the view's Bank filter cells as strings; a non-array filter gives an empty list.
  QStringList bank() {
    QStringList out;
    if (view.Filters().Bank.isArray())
      for (const kv::Value& v : view.Filters().Bank.toArray().cells()) out << v.toStringOr();
    return out;
  }
  PanelView view;
  std::unique_ptr<frmTCID> dlg;
};

// Type keys end in "|#" and counterparty keys in "|$". keys() lists the nodes in the order they
// were added: the second Funds record reuses the Funds node for F2, and B1 is not added again. The
// displayed top level is sorted, so Banks comes first. Types use image 1 and counterparties image
// 2.
TEST_F(CounterpartyTest, TreeHoldsTypesAlphabeticallyAndCounterpartiesOnce) {
  dlg->activate();
  EXPECT_EQ(tree()->keys(), (QStringList{QStringLiteral("Funds|#"), QStringLiteral("F1|$"), QStringLiteral("Banks|#"),
                                         QStringLiteral("B1|$"), QStringLiteral("B2|$"), QStringLiteral("Brokers|#"),
                                         QStringLiteral("F2|$")}));
  EXPECT_EQ(tree()->parentKey(QStringLiteral("F2|$")), QStringLiteral("Funds|#"));
  EXPECT_EQ(tree()->topLevelItem(0)->text(0), QStringLiteral("Banks"));
  EXPECT_EQ(tree()->image(QStringLiteral("Banks|#")), 1);
  EXPECT_EQ(tree()->image(QStringLiteral("B1|$")), 2);
}

// Each case uses a fresh dialog and an empty Bank filter, so only its clicks count. Nothing
// checked and every node checked both give "All". One counterparty gives its identifier as the
// caption. Several give "List" in tree order, not click order: clicking B1 then F1 yields F1, B1.
TEST_F(CounterpartyTest, OkRule) {
  struct Case {
    const char* what;
    QStringList clicks;  // the user's check-box clicks
    QStringList bank;
    const char* caption;
  };
  const Case cases[] = {
      {"nothing checked", {}, {QStringLiteral("All")}, "All"},
      {"one counterparty", {QStringLiteral("B2|$")}, {QStringLiteral("B2")}, "B2"},
      {"two, in the order they were added", {QStringLiteral("B1|$"), QStringLiteral("F1|$")},
       {QStringLiteral("F1"), QStringLiteral("B1")}, "List"},
      {"a type node checks its counterparties", {QStringLiteral("Banks|#")},
       {QStringLiteral("B1"), QStringLiteral("B2")}, "List"},
      {"every counterparty, the empty type unchecked",
       {QStringLiteral("F1|$"), QStringLiteral("B1|$"), QStringLiteral("B2|$"), QStringLiteral("F2|$")},
       {QStringLiteral("F1"), QStringLiteral("B1"), QStringLiteral("B2"), QStringLiteral("F2")}, "List"},
      {"every node checked",
       {QStringLiteral("F1|$"), QStringLiteral("B1|$"), QStringLiteral("B2|$"), QStringLiteral("F2|$"),
        QStringLiteral("Brokers|#")},
       {QStringLiteral("All")}, "All"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    view.Filters().Bank = {};
    dlg = std::make_unique<frmTCID>();
    dlg->CurPage = &view;
    dlg->activate();
    for (const QString& key : c.clicks) tree()->userToggle(key);
    // Quite carries the caption that OK produced.
    QSignalSpy quite(dlg.get(), &frmTCID::Quite);
    dlg->btnOk()->click();
    EXPECT_EQ(bank(), c.bank);
    ASSERT_EQ(quite.count(), 1);
    EXPECT_EQ(quite.at(0).at(0).toString(), QString::fromLatin1(c.caption));
  }
}

TEST_F(CounterpartyTest, CheckRulesAndMenuCommands) {
  dlg->activate();
  // Checking a type checks all of its counterparties and bolds the type. The type stays checked
  // until its last counterparty is unchecked.
  tree()->userToggle(QStringLiteral("Banks|#"));
  EXPECT_TRUE(tree()->checked(QStringLiteral("B1|$")));
  EXPECT_TRUE(tree()->checked(QStringLiteral("B2|$")));
  EXPECT_TRUE(tree()->bold(QStringLiteral("Banks|#")));
  tree()->userToggle(QStringLiteral("B1|$"));
  EXPECT_TRUE(tree()->checked(QStringLiteral("Banks|#")));
  tree()->userToggle(QStringLiteral("B2|$"));  // the last one of its type
  EXPECT_FALSE(tree()->checked(QStringLiteral("Banks|#")));
  EXPECT_FALSE(tree()->bold(QStringLiteral("Banks|#")));

  // Every node ends up checked, including Brokers, but Brokers is not bolded because it has no
  // counterparties.
  dlg->runMenuCommand(QStringLiteral("ID_ClearCategory"));  // "Select All"
  for (const QString& key : tree()->keys()) EXPECT_TRUE(tree()->checked(key)) << key.toStdString();
  EXPECT_TRUE(tree()->bold(QStringLiteral("Funds|#")));
  EXPECT_FALSE(tree()->bold(QStringLiteral("Brokers|#")));  // no counterparties
  dlg->btnOk()->click();
  EXPECT_EQ(bank(), QStringList{QStringLiteral("All")});

  // This dialog has no CurPage; it only exercises the tree's checks.
  dlg = std::make_unique<frmTCID>();
  dlg->activate();
  dlg->runMenuCommand(QStringLiteral("ID_ClearCategory"));
  dlg->runMenuCommand(QStringLiteral("ID_ClearAll"));
  for (const QString& key : tree()->keys()) EXPECT_FALSE(tree()->checked(key)) << key.toStdString();
  EXPECT_FALSE(tree()->bold(QStringLiteral("Banks|#")));
}

// When the tree holds a single counterparty, checking everything yields that identifier rather
// than "All".
TEST_F(CounterpartyTest, OneCounterpartyTreeSelectAllGivesThatIdentifier) {
  kv::Array rec(0, 2);
  rec.at(1) = QStringLiteral("Banks");
  rec.at(2) = list({QStringLiteral("B1")});
  kv::Array banks(0, 0);
  banks.at(0) = kv::Value(std::move(rec));
  Utils::state().BankList = kv::Value(std::move(banks));
  dlg = std::make_unique<frmTCID>();
  dlg->CurPage = &view;
  dlg->activate();
  dlg->runMenuCommand(QStringLiteral("ID_ClearCategory"));
  QSignalSpy quite(dlg.get(), &frmTCID::Quite);
  dlg->btnOk()->click();
  EXPECT_EQ(bank(), QStringList{QStringLiteral("B1")});
  EXPECT_EQ(quite.at(0).at(0).toString(), QStringLiteral("B1"));
}

TEST_F(CounterpartyTest, OpensWithTheCurrentChoiceAndDropsUnknownIdentifiers) {
  // X9 is not in any record, so it is dropped and only F2 is checked, with its type checked and
  // bold.
  view.Filters().Bank = list({QStringLiteral("F2"), QStringLiteral("X9")});
  dlg->activate();
  EXPECT_TRUE(tree()->checked(QStringLiteral("F2|$")));
  EXPECT_TRUE(tree()->checked(QStringLiteral("Funds|#")));
  EXPECT_TRUE(tree()->bold(QStringLiteral("Funds|#")));
  EXPECT_FALSE(tree()->checked(QStringLiteral("F1|$")));
  dlg->btnOk()->click();
  EXPECT_EQ(bank(), QStringList{QStringLiteral("F2")});

  // "All" checks nothing.
  view.Filters().Bank = list({QStringLiteral("All")});
  dlg = std::make_unique<frmTCID>();
  dlg->CurPage = &view;
  dlg->activate();
  for (const QString& key : tree()->keys()) EXPECT_FALSE(tree()->checked(key));
}

// For each way out, toggling B2 first shows that an uncommitted change is discarded: exec returns
// Rejected, Quite never fires, and Bank stays "B1".
TEST_F(CounterpartyTest, CancelAndTheCloseBoxChangeNothing) {
  view.Filters().Bank = list({QStringLiteral("B1")});
  for (int closeBox = 0; closeBox < 2; ++closeBox) {
    dlg = std::make_unique<frmTCID>();
    dlg->CurPage = &view;
    QSignalSpy quite(dlg.get(), &frmTCID::Quite);
    QTimer::singleShot(0, dlg.get(), [&] {
      tree()->userToggle(QStringLiteral("B2|$"));
      if (closeBox) dlg->close();
      else dlg->btnCancel()->click();
    });
    EXPECT_EQ(dlg->exec(), QDialog::Rejected);
    EXPECT_EQ(quite.count(), 0);
    EXPECT_EQ(bank(), QStringList{QStringLiteral("B1")});
  }
}

// The picture shows every node of the expanded tree, and the node the user checked
// with another check box than the unchecked ones.
TEST_F(CounterpartyTest, PictureShowsTheNodesAndTheCheckedOne) {
  dlg->activate();
  tree()->userToggle(QStringLiteral("B1|$"));
  tree()->expandAll();
  dlg->show();
  QApplication::processEvents();
  const QImage picture = dlg->grab().toImage();
  picture.save(kvtest::screenshotPath(QStringLiteral("frmTCID")));
  dlg->hide();
  // A node's row, and its check box at the row's start, in the dialog's picture.
  const auto rowOf = [&](const char* text) {
    const auto found = tree()->findItems(QString::fromLatin1(text), Qt::MatchExactly | Qt::MatchRecursive);
    EXPECT_EQ(found.size(), 1) << text;
    if (found.isEmpty()) return QRect();
    const QRect r = tree()->visualItemRect(found.front());
    return QRect(tree()->viewport()->mapTo(dlg.get(), r.topLeft()), r.size());
  };
  // The check box is taken as the square at the row's left edge, with a side of min(height,
  // width).
  const auto checkBox = [&](const char* text) {
    const QRect r = rowOf(text);
    return picture.copy(kvtest::areaOf(QRect(r.x(), r.y(), std::min(r.height(), r.width()), r.height()), picture));
  };
  // Each node's row must hold more than 20 ink pixels, which shows its text was drawn.
  for (const char* text : {"Banks", "B1", "B2", "Brokers", "Funds", "F1", "F2"})
    EXPECT_GT(kvtest::inkPixels(picture, kvtest::areaOf(rowOf(text), picture)), 20) << text;
  EXPECT_TRUE(tree()->checked(QStringLiteral("B1|$")));
  // A checked box must differ from an unchecked one, and two unchecked boxes must match pixel for
  // pixel.
  EXPECT_NE(checkBox("B1"), checkBox("B2"));
  EXPECT_EQ(checkBox("F1"), checkBox("B2"));
}

// --- ElapsedBut -----------------------------------------------------------------------

TEST(FilterBox, ButtonSitsInsideTheRightEnd) {
  // In a 120x20 box the label fills the whole box. The 17x17 button sits 2 pixels in from the top
  // and right, so x = 120 - 2 - 17 = 101.
  ElapsedBut box;
  box.resize(120, 20);
  box.show();
  EXPECT_EQ(box.titleLabel()->geometry(), QRect(0, 0, 120, 20));
  EXPECT_EQ(box.button()->geometry(), QRect(120 - 2 - 17, 2, 17, 17));
}

TEST(FilterBox, ClickAndEnabled) {
  ElapsedBut box;
  box.resize(120, 20);
  QSignalSpy clicks(&box, &ElapsedBut::Click);
  QSignalSpy moves(&box, &ElapsedBut::MouseMove);
  // A click on the inner button emits the box's Click signal once.
  box.button()->click();
  EXPECT_EQ(clicks.count(), 1);
  // A click on the text raises nothing; moving over it shows the whole text as a tip.
  box.setTitul(QStringLiteral("A rather long list of counterparties"));
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(box.titleLabel(), &press);
  EXPECT_EQ(clicks.count(), 1);
  QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(5, 5), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  // Moving over the label emits MouseMove and sets the label's tooltip to the full title.
  QApplication::sendEvent(box.titleLabel(), &move);
  EXPECT_EQ(moves.count(), 1);
  EXPECT_EQ(box.titleLabel()->toolTip(), box.Titul());

  // Setting Enabled through the property interface greys the label and the button, and the
  // property reads back false.
  kv::com::setProperty(&box, QStringLiteral("Enabled"), kv::Value(false));
  EXPECT_FALSE(box.titleLabel()->isEnabled());
  EXPECT_FALSE(box.button()->isEnabled());
  EXPECT_FALSE(kv::com::getProperty(&box, QStringLiteral("Enabled")).toBool());
  // The box itself stays enabled while its text and button are greyed.
  EXPECT_TRUE(box.isEnabled());
  // A disabled button emits no Click, so the count stays at 1.
  box.button()->click();
  EXPECT_EQ(clicks.count(), 1);
  EXPECT_EQ(kv::com::getProperty(&box, QStringLiteral("Titul")).toStringOr(), box.Titul());
}

}  // namespace

namespace {

// The pictures of the stored-filter dialogs show what they hold: the stored filter
// chosen in the list (highlighted) with its description, the name typed for a new
// one, the caption typed for a column.
TEST(FilterDialogs, PicturesShowTheirTexts) {
  PanelView view;
  Utils::SaveStoredFilter(QStringLiteral("Majors"), QStringLiteral("EUR, USD, JPY and GBP pairs"), view.App_Name(),
                          nullptr);
  ManageStFilters& m = ManageStFilters::instance();
  m.setMode(true);
  m.InitName(&view);
  // Choosing row 0 selects "Majors" and fills the description box.
  m.ListName()->setCurrentRow(0);
  NewFilter& n = NewFilter::instance();
  n.txtName()->setText(QStringLiteral("Crosses"));
  frmCaption& c = frmCaption::instance();
  c.txtCaption()->setText(QStringLiteral("Amount USD"));
  const std::pair<QWidget*, const char*> windows[] = {
      {&m, "ManageStFilters"}, {&n, "NewFilter"}, {&c, "frmCaption"}};
  for (const auto& [w, name] : windows) {
    SCOPED_TRACE(name);
    w->show();
    QApplication::processEvents();
    const QImage picture = w->grab().toImage();
    picture.save(kvtest::screenshotPath(QString::fromLatin1(name)));
    if (w == &m) {
      ASSERT_EQ(m.ListName()->count(), 1);
      QListWidgetItem* item = m.ListName()->item(0);
      EXPECT_EQ(item->text(), QStringLiteral("Majors"));
      const QRect r = m.ListName()->visualItemRect(item);
      const QRect at(m.ListName()->viewport()->mapTo(&m, r.topLeft()), r.size());
      // More than half of the chosen row's pixels must lie within 20 of the palette's highlight
      // colour, which shows the selection is drawn.
      EXPECT_GT(kvtest::pixelsNear(picture, kvtest::areaOf(at, picture), m.ListName()->palette().color(QPalette::Highlight), 20),
                at.width() * at.height() / 2)
          << "the chosen filter is highlighted";
      EXPECT_GT(kvtest::inkPixels(picture, kvtest::areaOf(at, picture)), 20);
      EXPECT_EQ(m.Description()->toPlainText(), QStringLiteral("EUR, USD, JPY and GBP pairs"));
      // The description's viewport must hold more than 60 ink pixels, which shows its text was
      // drawn.
      EXPECT_GT(kvtest::inkPixels(picture, kvtest::areaOf(*w, *m.Description()->viewport(), picture)), 60);
    } else {
      // The other two windows are checked only for their typed text.
      EXPECT_TRUE(kvtest::drawnText(*w, picture, w == &n ? QStringLiteral("Crosses") : QStringLiteral("Amount USD")));
    }
    w->hide();
  }
  // This test has no fixture, so it deletes its own registry key to keep "Majors" out of later
  // tests.
  kv::reg::Store().deleteKey(Utils::ViewKey(view.App_Name()));
}

}  // namespace
