#pragma once
// String tables: texts by numeric id in German (1031), English (1033) and Russian
// (1049), one table per library. The language is the user's (LC_ALL, LC_MESSAGES,
// LANG, then the system locale); a language the tables lack, or an id missing in the
// chosen language, falls back to English.

#include <QList>
#include <QString>

#include <optional>

#include "kv_strings_export.h"

namespace kv::str {

inline constexpr int German = 1031;
inline constexpr int English = 1033;
inline constexpr int Russian = 1049;

// The libraries that own a string table.
enum class Library { PendrelSQL, Ostrel };

// Language id for a locale name ("de_DE.UTF-8", "ru", "C" ...): 1031, 1049, else 1033.
KV_STRINGS_EXPORT int languageFromLocaleName(const QString& name);
// The user's language from the environment and the system locale.
KV_STRINGS_EXPORT int userLanguage();
// Forces a language for the process (tests, a user choice); 0 returns to the user's.
KV_STRINGS_EXPORT void setLanguageOverride(int language);
// The language texts are given in: the override, else the user's.
KV_STRINGS_EXPORT int currentLanguage();

// The text in the given language, falling back to English; nothing when the library
// has no such id.
KV_STRINGS_EXPORT std::optional<QString> find(Library library, int id, int language);
// The text in the current language; an empty string when the id does not exist.
KV_STRINGS_EXPORT QString text(Library library, int id);
KV_STRINGS_EXPORT QString text(Library library, int id, int language);
// As text(), but a missing id raises 326 ("Resource with identifier not found"), for
// callers that handle a missing text as an error.
KV_STRINGS_EXPORT QString loadResString(Library library, int id);
KV_STRINGS_EXPORT bool contains(Library library, int id);
// All ids of a library, ascending.
KV_STRINGS_EXPORT QList<int> ids(Library library);

}  // namespace kv::str
