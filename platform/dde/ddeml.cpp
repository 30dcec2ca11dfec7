/*
 * Maps DDE management library error codes to display texts, recognises the five
 * acknowledgement-timeout codes, picks the timeout code for a transaction type, and converts
 * between QString and single-byte text. The functions share no state and may be called in any
 * order.
 */
#include "dde/ddeml.h"

namespace kv::dde {

// Every timeout code maps to the same text, so a caller that must tell the timeouts apart has to
// keep the code itself. An unknown code gives an empty string.
QString errorText(std::uint32_t code) {
  switch (code) {
    case DMLERR_NO_ERROR: return QStringLiteral("No Error");
    case DMLERR_ADVACKTIMEOUT: return QStringLiteral("Time Out Expired");
    case DMLERR_BUSY: return QStringLiteral("System is Busy");
    case DMLERR_DATAACKTIMEOUT: return QStringLiteral("Time Out Expired");
    case DMLERR_DLL_NOT_INITIALIZED: return QStringLiteral("DDE DLL Not Initialized");
    case DMLERR_DLL_USAGE: return QStringLiteral("DDE DLL is Usage");
    case DMLERR_EXECACKTIMEOUT: return QStringLiteral("Time Out Expired");
    case DMLERR_INVALIDPARAMETER: return QStringLiteral("Invalid Parameter");
    case DMLERR_LOW_MEMORY: return QStringLiteral("Low Memory");
    case DMLERR_MEMORY_ERROR: return QStringLiteral("DDE Memory Error");
    case DMLERR_NOTPROCESSED: return QStringLiteral("Not Processed");
    case DMLERR_NO_CONV_ESTABLISHED: return QStringLiteral("Conversation Not Established");
    case DMLERR_POKEACKTIMEOUT: return QStringLiteral("Time Out Expired");
    case DMLERR_POSTMSG_FAILED: return QStringLiteral("DDE Post Message Failed");
    case DMLERR_REENTRANCY: return QStringLiteral("DDE Reentrancy");
    case DMLERR_SERVER_DIED: return QStringLiteral("DDE Server Deed");
    case DMLERR_SYS_ERROR: return QStringLiteral("System Error");
    case DMLERR_UNADVACKTIMEOUT: return QStringLiteral("Time Out Expired");
    case DMLERR_UNFOUND_QUEUE_ID: return QStringLiteral("Unknkwn Error (Last)");
    default: return QString();
  }
}

// Covers exactly the five codes timeoutErrorFor can return, so isTimeoutError(timeoutErrorFor(t))
// holds for every t.
bool isTimeoutError(std::uint32_t code) {
  return code == DMLERR_ADVACKTIMEOUT || code == DMLERR_DATAACKTIMEOUT || code == DMLERR_EXECACKTIMEOUT ||
         code == DMLERR_POKEACKTIMEOUT || code == DMLERR_UNADVACKTIMEOUT;
}

// Any transaction type other than the four named falls back to the data-acknowledgement timeout.
std::uint32_t timeoutErrorFor(std::uint32_t type) {
  switch (type) {
    case XTYP_ADVSTART: return DMLERR_ADVACKTIMEOUT;
    case XTYP_EXECUTE: return DMLERR_EXECACKTIMEOUT;
    case XTYP_POKE: return DMLERR_POKEACKTIMEOUT;
    case XTYP_ADVSTOP: return DMLERR_UNADVACKTIMEOUT;
    default: return DMLERR_DATAACKTIMEOUT;
  }
}

// Latin-1 is used both ways: fromAnsi maps each byte to the code point of the same value, so text
// within U+0000..U+00FF survives a round trip unchanged.
QByteArray toAnsi(const QString& text) { return text.toLatin1(); }
QString fromAnsi(const QByteArray& bytes) { return QString::fromLatin1(bytes); }

}  // namespace kv::dde
