/*
 * Looks texts up by numeric id in one static table per library and chooses the language for them.
 * tableOf gives a library's table, lookup binary-searches it by id, and find takes the row's
 * German or Russian text when that language is asked for and the row has one, else the English.
 * The language is an atomic process-wide override when set, else it is read anew on each call from
 * the environment and then the system locale.
 */
#include "strings/strings.h"

#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>

#include "automation/error.h"
#include "table_p.h"

namespace kv::str {

namespace {

// Zero means no override; any other stored value has passed through normalise, so it is one of the
// three language ids.
std::atomic<int> g_override{0};

detail::Table tableOf(Library library) {
  switch (library) {
    case Library::PendrelSQL: return detail::pendrelTable();
    case Library::Ostrel: return detail::ostrelTable();
  }
  // Reached only for a value outside the enum; the empty table makes lookup find nothing and ids()
  // return an empty list.
  return {nullptr, 0};
}

const detail::Entry* lookup(Library library, int id) {
  const detail::Table t = tableOf(library);
  const detail::Entry* end = t.entries + t.size;
  // Relies on the table being sorted ascending by id; with a duplicated id the first of its rows
  // is the one found.
  const detail::Entry* it =
      std::lower_bound(t.entries, end, id, [](const detail::Entry& e, int wanted) { return e.id < wanted; });
  return it != end && it->id == id ? it : nullptr;
}

int normalise(int language) {
  // An override of 1036, for example, is stored as 1033, so find only ever compares against the
  // three known ids.
  return language == German || language == Russian ? language : English;
}

}  // namespace

int languageFromLocaleName(const QString& name) {
  // "de_DE.UTF-8@euro", "ru-RU", "de": the part before any of "_-.@".
  QString lang = name.trimmed().toLower();
  // For "de_DE.UTF-8" the cut falls at 2, leaving "de"; "C" has no separator, stays whole and
  // gives English.
  const qsizetype cut = lang.indexOf(QRegularExpression(QStringLiteral("[_\\-.@]")));
  if (cut >= 0) lang.truncate(cut);
  if (lang == QLatin1String("de")) return German;
  if (lang == QLatin1String("ru")) return Russian;
  return English;
}

int userLanguage() {
  // The first set variable decides, as for the C library's message catalogues.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const QString value = qEnvironmentVariable(var);
    if (!value.isEmpty()) return languageFromLocaleName(value);
  }
  switch (QLocale::system().language()) {
    case QLocale::German: return German;
    case QLocale::Russian: return Russian;
    default: return English;
  }
}

void setLanguageOverride(int language) { g_override.store(language == 0 ? 0 : normalise(language)); }

int currentLanguage() {
  const int forced = g_override.load();
  return forced != 0 ? forced : userLanguage();
}

std::optional<QString> find(Library library, int id, int language) {
  const detail::Entry* e = lookup(library, id);
  if (!e) return std::nullopt;
  const char16_t* text = e->english;
  if (language == German && e->german) text = e->german;
  if (language == Russian && e->russian) text = e->russian;
  return QString::fromUtf16(text);
}

QString text(Library library, int id, int language) { return find(library, id, language).value_or(QString()); }

QString text(Library library, int id) { return text(library, id, currentLanguage()); }

QString loadResString(Library library, int id) {
  auto t = find(library, id, currentLanguage());
  if (!t) kv::raise(326, QStringLiteral("Resource with identifier '%1' not found").arg(id));
  return *t;
}

bool contains(Library library, int id) { return lookup(library, id) != nullptr; }

QList<int> ids(Library library) {
  const detail::Table t = tableOf(library);
  QList<int> out;
  out.reserve(static_cast<qsizetype>(t.size));
  for (std::size_t i = 0; i < t.size; ++i) out << t.entries[i].id;
  return out;
}

}  // namespace kv::str
