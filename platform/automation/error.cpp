/*
 * Builds AutomationError from a number, a description and an optional source, and keeps the
 * classic description for each known number. raise throws such an error, and Steps counts each
 * failure and passes it to an optional sink.
 */
#include "automation/error.h"

namespace kv {

// An empty description is replaced by the standard one for the number, so raise(13) carries "Type
// mismatch".
AutomationError::AutomationError(int number, QString description, QString source)
    : number_(number),
      description_(description.isEmpty() ? standardDescription(number) : std::move(description)),
      source_(std::move(source)) {
  // The what() text is built once, for example "13: Type mismatch", and stored in a member so that
  // the pointer what() returns stays valid for the error's lifetime.
  what_ = QStringLiteral("%1: %2").arg(number_).arg(description_).toStdString();
}

QString AutomationError::standardDescription(int number) {
  switch (number) {
    case 3: return QStringLiteral("Return without GoSub");
    case 5: return QStringLiteral("Invalid procedure call or argument");
    case 6: return QStringLiteral("Overflow");
    case 7: return QStringLiteral("Out of memory");
    case 9: return QStringLiteral("Subscript out of range");
    case 10: return QStringLiteral("This array is fixed or temporarily locked");
    case 11: return QStringLiteral("Division by zero");
    case 13: return QStringLiteral("Type mismatch");
    case 28: return QStringLiteral("Out of stack space");
    case 35: return QStringLiteral("Sub or Function not defined");
    case 48: return QStringLiteral("Error in loading DLL");
    case 52: return QStringLiteral("Bad file name or number");
    case 53: return QStringLiteral("File not found");
    case 57: return QStringLiteral("Device I/O error");
    case 58: return QStringLiteral("File already exists");
    case 61: return QStringLiteral("Disk full");
    case 62: return QStringLiteral("Input past end of file");
    case 70: return QStringLiteral("Permission denied");
    case 75: return QStringLiteral("Path/File access error");
    case 76: return QStringLiteral("Path not found");
    case 91: return QStringLiteral("Object variable or With block variable not set");
    case 92: return QStringLiteral("For loop not initialized");
    case 93: return QStringLiteral("Invalid pattern string");
    case 94: return QStringLiteral("Invalid use of Null");
    case 380: return QStringLiteral("Invalid property value");
    case 381: return QStringLiteral("Invalid property array index");
    case 424: return QStringLiteral("Object required");
    case 429: return QStringLiteral("ActiveX component can't create object");
    case 438: return QStringLiteral("Object doesn't support this property or method");
    case 440: return QStringLiteral("Automation error");
    case 445: return QStringLiteral("Object doesn't support this action");
    case 446: return QStringLiteral("Object doesn't support named arguments");
    case 448: return QStringLiteral("Named argument not found");
    case 449: return QStringLiteral("Argument not optional");
    case 450: return QStringLiteral("Wrong number of arguments or invalid property assignment");
    case 451: return QStringLiteral("Property let procedure not defined and property get procedure did not return an object");
    case 457: return QStringLiteral("This key is already associated with an element of this collection");
    case 462: return QStringLiteral("The remote server machine does not exist or is unavailable");
    // Any number not listed, including 383, falls back to this generic text, so callers raising
    // such numbers pass their own description.
    default: return QStringLiteral("Application-defined or object-defined error");
  }
}

// Declared [[noreturn]], so callers may end a value-returning path with raise and no return
// statement, as unwrap and invoke do.
void raise(int number, const QString& description) { throw AutomationError(number, description); }

// The count is raised before the sink runs, so failures() already includes this error if the sink
// reads it; without a sink the failure is only counted.
void Steps::fail(const AutomationError& e) {
  ++failures_;
  if (sink_) sink_(e);
}

}  // namespace kv
