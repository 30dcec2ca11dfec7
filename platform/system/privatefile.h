#pragma once
// Files that hold deals and user names (the deal database, the logs) are created
// readable by their user only.

#include <QByteArray>
#include <QString>

#include "kv_privatefile_export.h"

namespace kv::sys {

// Creates the folder and any missing parents; the folder itself is left to the user
// alone (0700). False when it cannot be created.
KV_PRIVATEFILE_EXPORT bool makePrivateFolder(const QString& folder);

// Appends to a file created for the user alone (0600) in a private folder. False when
// the file cannot be written.
KV_PRIVATEFILE_EXPORT bool appendPrivate(const QString& path, const QByteArray& bytes);

// Writes all of the bytes to an open file, going on after interrupted writes. False
// when a write fails.
KV_PRIVATEFILE_EXPORT bool writeAll(int fd, const QByteArray& bytes);

// Narrows an existing file to its user (0600).
bool makePrivateFile(const QString& path);

}  // namespace kv::sys
