#pragma once
// DDE management constants and error texts, with the values and names that code
// written against the classic DDE management library expects, so such code maps
// one to one onto this layer.

#include <QString>

#include <cstdint>

#include "kv_dde_export.h"

namespace kv::dde {

using HCONV = std::uint32_t;  // conversation handle, 0 = none
using HSZ = std::uint32_t;    // string handle, 0 = none

// Clipboard format of plain 8-bit text.
inline constexpr std::uint32_t CF_TEXT = 1;
inline constexpr std::uint32_t CP_WINANSI = 1004;
inline constexpr std::uint32_t TIMEOUT_ASYNC = 0xFFFFFFFFu;

// Name service flags.
inline constexpr std::uint32_t DNS_REGISTER = 1;
inline constexpr std::uint32_t DNS_UNREGISTER = 2;

// Callback enabling.
inline constexpr std::uint32_t EC_ENABLEALL = 0;
inline constexpr std::uint32_t EC_DISABLE = 8;

// Instance flags (accepted and kept; the layer always delivers what they ask for).
inline constexpr std::uint32_t APPCMD_CLIENTONLY = 0x00000010;
inline constexpr std::uint32_t CBF_SKIP_CONNECT_CONFIRMS = 0x00040000;
inline constexpr std::uint32_t CBF_SKIP_REGISTRATIONS = 0x00080000;
inline constexpr std::uint32_t CBF_SKIP_UNREGISTRATIONS = 0x00100000;
inline constexpr std::uint32_t MF_ERRORS = 0x10000000;
inline constexpr std::uint32_t MF_LINKS = 0x20000000;
inline constexpr std::uint32_t MF_CONV = 0x40000000;

// Transaction types.
inline constexpr std::uint32_t XTYP_ERROR = 0x8002;
inline constexpr std::uint32_t XTYP_ADVDATA = 0x4010;
inline constexpr std::uint32_t XTYP_ADVREQ = 0x2022;
inline constexpr std::uint32_t XTYP_ADVSTART = 0x1030;
inline constexpr std::uint32_t XTYP_ADVSTOP = 0x8040;
inline constexpr std::uint32_t XTYP_EXECUTE = 0x4050;
inline constexpr std::uint32_t XTYP_CONNECT = 0x1062;
inline constexpr std::uint32_t XTYP_CONNECT_CONFIRM = 0x8072;
inline constexpr std::uint32_t XTYP_XACT_COMPLETE = 0x8080;
inline constexpr std::uint32_t XTYP_POKE = 0x4090;
inline constexpr std::uint32_t XTYP_REQUEST = 0x20B0;
inline constexpr std::uint32_t XTYP_DISCONNECT = 0x80C2;

// Acknowledgement of an advise update, a poke or an execute.
inline constexpr std::uint32_t DDE_FACK = 0x8000;
inline constexpr std::uint32_t DDE_FNOTPROCESSED = 0;

// Error codes.
inline constexpr std::uint32_t DMLERR_NO_ERROR = 0;
inline constexpr std::uint32_t DMLERR_ADVACKTIMEOUT = 0x4000;
inline constexpr std::uint32_t DMLERR_BUSY = 0x4001;
inline constexpr std::uint32_t DMLERR_DATAACKTIMEOUT = 0x4002;
inline constexpr std::uint32_t DMLERR_DLL_NOT_INITIALIZED = 0x4003;
inline constexpr std::uint32_t DMLERR_DLL_USAGE = 0x4004;
inline constexpr std::uint32_t DMLERR_EXECACKTIMEOUT = 0x4005;
inline constexpr std::uint32_t DMLERR_INVALIDPARAMETER = 0x4006;
inline constexpr std::uint32_t DMLERR_LOW_MEMORY = 0x4007;
inline constexpr std::uint32_t DMLERR_MEMORY_ERROR = 0x4008;
inline constexpr std::uint32_t DMLERR_NOTPROCESSED = 0x4009;
inline constexpr std::uint32_t DMLERR_NO_CONV_ESTABLISHED = 0x400A;
inline constexpr std::uint32_t DMLERR_POKEACKTIMEOUT = 0x400B;
inline constexpr std::uint32_t DMLERR_POSTMSG_FAILED = 0x400C;
inline constexpr std::uint32_t DMLERR_REENTRANCY = 0x400D;
inline constexpr std::uint32_t DMLERR_SERVER_DIED = 0x400E;
inline constexpr std::uint32_t DMLERR_SYS_ERROR = 0x400F;
inline constexpr std::uint32_t DMLERR_UNADVACKTIMEOUT = 0x4010;
inline constexpr std::uint32_t DMLERR_UNFOUND_QUEUE_ID = 0x4011;

// The text shown for an error code; any code outside the table gives "".
KV_DDE_EXPORT QString errorText(std::uint32_t code);

// True for the five acknowledgement time-outs.
KV_DDE_EXPORT bool isTimeoutError(std::uint32_t code);

// The time-out code of a synchronous transaction type.
std::uint32_t timeoutErrorFor(std::uint32_t transactionType);

// CF_TEXT payloads are 8-bit text (one byte per character, Windows-ANSI range).
KV_DDE_EXPORT QByteArray toAnsi(const QString& text);
KV_DDE_EXPORT QString fromAnsi(const QByteArray& bytes);

}  // namespace kv::dde
