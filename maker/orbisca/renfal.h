#pragma once
// Orbisca.Renfal: the maker's restart helper. RestartProcess hands the connection
// string of the current logon to a file only the user can read, then starts the
// small helper program OrbiscaRestart detached: it waits for the old process to end
// and starts the program again with the command line "/Restart=@<file>". The program
// reads the connection string from that file and deletes it, so the string (and any
// password in it) never shows in a process list.

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

#include "automation/value.h"
#include "kv_orbisca_export.h"

namespace kv::orbisca {

// The restart command-line argument that names a hand-over file.
KV_ORBISCA_EXPORT QString restartArgument(const QString& handoverFile);
// Writes the text into a new file readable and writable only by the user, in the
// user's runtime folder (or the temporary folder); returns its path ("" on failure).
KV_ORBISCA_EXPORT QString writeHandoverFile(const QString& text);
// Reads and deletes a hand-over file. Refuses (returns false) a file that is not a
// regular file owned by the user or that others can read or write.
KV_ORBISCA_EXPORT bool takeHandoverFile(const QString& path, QString* text, QString* error = nullptr);

class KV_ORBISCA_EXPORT Renfal : public QObject {
  Q_OBJECT
 public:
  explicit Renfal(QObject* parent = nullptr);

  // ConnectionString: of the current logon; ProgramPath: the program file to start;
  // ProcessID: the process to wait for (the caller's id). True when the helper was
  // started.
  Q_INVOKABLE bool RestartProcess(kv::Value& ConnectionString, kv::Value& ProgramPath, kv::Value& ProcessID);

  // The helper program, next to the running program (or KV_ORBISCA_HELPER).
  static QString helperPath();
  // Tests replace the start of the helper: program and arguments in, started out.
  using Launcher = std::function<bool(const QString& program, const QStringList& arguments)>;
  static void setLauncher(Launcher launcher);
};

}  // namespace kv::orbisca
