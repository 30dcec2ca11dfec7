#include <gtest/gtest.h>

#include <QRegularExpression>

#include "automation/error.h"
#include "strings/strings.h"

using namespace kv::str;

namespace {

// Restores the locale variables and the override after a test changes them.
class LocaleEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) saved_.push_back({v, qgetenv(v), qEnvironmentVariableIsSet(v)});
    setLanguageOverride(0);  // the language comes from the locale here
  }
  void TearDown() override {
    for (const auto& s : saved_) {
      if (s.set) qputenv(s.name, s.value);
      else qunsetenv(s.name);
    }
    setLanguageOverride(English);  // as the test main sets it
  }
  static constexpr const char* kVars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  struct Saved {
    const char* name;
    QByteArray value;
    bool set;
  };
  std::vector<Saved> saved_;
};

}  // namespace

TEST(StringTables, TextsInEachLanguage) {
  struct Case {
    Library lib;
    int id;
    int lang;
    const char16_t* expected;
  } cases[] = {
      {Library::PendrelSQL, 13009, English, u"Expand All Information Levels"},
      {Library::PendrelSQL, 13086, English, u"Change Columns Caption"},
      {Library::PendrelSQL, 3018, English,
       u"Result may by incorrect with selected list of currency pair and recalculating position!"},
      {Library::PendrelSQL, 3006, German, u"Abbrechen"},
      {Library::PendrelSQL, 3006, Russian, u"Отмена"},
      {Library::PendrelSQL, 11002, German,
       u"Ziehen Sie eine Spaltenüberschrift hierher, um nach dieser Spalte zu gruppieren"},
      {Library::PendrelSQL, 1025, Russian,
       u"Query|Columns|Group|Header|Legend|Sort|Writer|Option|Property|Srored Filters"},
      // The rate source's German entries repeat the English texts.
      {Library::Ostrel, 147, German, u"Are you sure want to remove this Rate from Dictionary?"},
      {Library::Ostrel, 147, Russian, u"Вы уверены, что хотите удалить этот курс из справочника?"},
      {Library::Ostrel, 201, English, u"Version "},
      {Library::Ostrel, 201, Russian, u"Версия "},
      {Library::Ostrel, 200, Russian, u"Korvane Rate Source"},
      {Library::Ostrel, 1001, German, u"EUR"},
      // A language without a table falls back to English.
      {Library::PendrelSQL, 3004, 1036, u"Save"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(text(c.lib, c.id, c.lang), QString::fromUtf16(c.expected));
  }
}

TEST(StringTables, MissingIdsGiveNothing) {
  EXPECT_FALSE(find(Library::Ostrel, 1003, English).has_value());
  EXPECT_TRUE(text(Library::Ostrel, 1003, Russian).isEmpty());
  EXPECT_FALSE(contains(Library::PendrelSQL, 13103));
  EXPECT_FALSE(contains(Library::Ostrel, 13001));  // each library has its own table
  try {
    loadResString(Library::PendrelSQL, 4242);
    FAIL() << "no error";
  } catch (const kv::AutomationError& e) {
    EXPECT_EQ(e.number(), 326);
  }
  EXPECT_EQ(loadResString(Library::Ostrel, 1002), QStringLiteral("AUD"));
  // The inverted-currency list reads from 1000 while the text has three characters.
  QStringList fixed;
  for (int id = 1000; text(Library::Ostrel, id).size() == 3; ++id) fixed << text(Library::Ostrel, id);
  EXPECT_EQ(fixed, (QStringList{"GBP", "EUR", "AUD"}));
}

// Every tool's caption, tool tip and description (menus: caption and description)
// exist under consecutive ids.
TEST(StringTables, ToolTextTriplesAreComplete) {
  const int tools[] = {13001, 13004, 13007, 13010, 13013, 13016, 13019, 13022, 13025, 13028, 13031, 13034,
                       13037, 13040, 13049, 13052, 13055, 13058, 13061, 13064, 13067, 13070, 13073, 13076,
                       13079, 13082, 13085, 13088, 13091, 13094, 13097, 13100};
  const int menus[] = {13043, 13045, 13047};
  for (int t : tools)
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(contains(Library::PendrelSQL, t + k)) << t + k;
  for (int t : menus)
    for (int k = 0; k < 2; ++k) EXPECT_TRUE(contains(Library::PendrelSQL, t + k)) << t + k;
}

// Lookup relies on ascending ids; every id has real German and Russian texts unless
// it is the same everywhere by design.
TEST(StringTables, TablesAreOrderedAndTranslated) {
  const QRegularExpression cyrillic(QStringLiteral("[\\x{0400}-\\x{04FF}]"));
  const QList<int> sameEverywhere = {1025, 13045, 13046};
  for (Library lib : {Library::PendrelSQL, Library::Ostrel}) {
    const QList<int> all = ids(lib);
    ASSERT_FALSE(all.isEmpty());
    for (qsizetype i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1], all[i]);
    for (int id : all) {
      const QString en = text(lib, id, English);
      EXPECT_FALSE(en.isEmpty()) << id;
      if (sameEverywhere.contains(id) || (lib == Library::Ostrel && (id == 200 || id >= 1000))) continue;
      EXPECT_TRUE(text(lib, id, Russian).contains(cyrillic)) << id;
      if (lib == Library::PendrelSQL && id != 13043 && id != 13091) {  // "Filter", "Details" are German too
        EXPECT_NE(text(lib, id, German), en) << id;
      }
    }
  }
}

TEST_F(LocaleEnv, LanguageComesFromTheLocale) {
  struct Case {
    const char* name;
    int lang;
  } names[] = {{"de_DE.UTF-8", German}, {"de_AT", German}, {"ru_RU.UTF-8", Russian}, {"ru", Russian},
               {"en_GB.UTF-8", English}, {"fr_FR.UTF-8", English}, {"C", English}, {"POSIX", English},
               {"de-CH", German}, {"", English}};
  for (const auto& c : names) EXPECT_EQ(languageFromLocaleName(QString::fromLatin1(c.name)), c.lang) << c.name;

  // LC_ALL wins over LC_MESSAGES, which wins over LANG.
  qunsetenv("LC_ALL");
  qputenv("LC_MESSAGES", "ru_RU.UTF-8");
  qputenv("LANG", "de_DE.UTF-8");
  EXPECT_EQ(userLanguage(), Russian);
  EXPECT_EQ(text(Library::PendrelSQL, 3019), QStringLiteral("Продолжить?"));
  qputenv("LC_ALL", "de_DE.UTF-8");
  EXPECT_EQ(text(Library::PendrelSQL, 3019), QStringLiteral("Fortfahren?"));

  setLanguageOverride(English);
  EXPECT_EQ(text(Library::PendrelSQL, 3019), QStringLiteral("Continue?"));
  setLanguageOverride(0);
  EXPECT_EQ(currentLanguage(), German);
}
