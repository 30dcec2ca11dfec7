#pragma once
// The command line of KorvaneManager2009.
//
// "Restart" (compared with case) anywhere in it: the connection string is everything
// behind its first "=". A restart started by the restart helper carries "@" and the
// path of a private hand-over file instead of the string itself. "CLEAR" in any case
// anywhere in it asks whether to reset the stored interface settings.

#include <QString>
#include <QStringList>

#include "kv_shell_export.h"

namespace kv::shell {

// The text behind the program name: the arguments joined by blanks.
KV_SHELL_EXPORT QString commandLineText(const QStringList& arguments);

KV_SHELL_EXPORT bool isRestart(const QString& commandLine);
KV_SHELL_EXPORT bool wantsClear(const QString& commandLine);

// The connection string of a restart command line ("" when it is not a restart).
// A restart without "=" raises 5 (invalid procedure call or argument). A hand-over
// file ("=@path") is read and deleted; one that others could read, or that is
// missing, raises 5 with the reason.
KV_SHELL_EXPORT QString restartConnection(const QString& commandLine);

}  // namespace kv::shell
