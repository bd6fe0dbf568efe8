// Where and how the client keeps its remote servers: one "Base<n>" section per server below
// the RemoteBases key, and the entry that stands in when no usable server is stored.
#pragma once

#include <QString>
#include <cstdint>

#include "KRProtocol.h"
#include "KRSettings.h"

namespace RemoteServerSettings {

inline constexpr int MaxServers = 6;

inline const QString RemoteBasesKey = KavrelKey + QStringLiteral("Client\\RemoteBases\\");

// Value names inside each server section.
inline const QString HostnameValue = QStringLiteral("Hostname");
inline const QString IPValue = QStringLiteral("IP");
inline const QString PortValue = QStringLiteral("Port");
inline const QString AudioPortValue = QStringLiteral("AudioPort");
inline const QString UsernameValue = QStringLiteral("Username");
inline const QString PasswordValue = QStringLiteral("Password");
inline const QString ActiveValue = QStringLiteral("Active");
// TLS to the server's TLS port, and the pinned fingerprint of its certificate; written only
// when set, so the sections of servers without TLS stay as older versions wrote them.
inline const QString SecureValue = QStringLiteral("Secure");
inline const QString TlsFingerprintValue = QStringLiteral("TlsFingerprint");

// A fresh installation points at a server on this computer with its stock test login;
// stored files and servers set up that way rely on exactly these values.
inline const QString DefaultHostname = QStringLiteral("localhost");
inline const QString DefaultHost = QStringLiteral("localhost");
inline const QString DefaultUsername = QStringLiteral("TEST");
inline const QString DefaultPassword = QStringLiteral("qoxa");
inline constexpr uint32_t DefaultAudioPort = KRProtocol::DefaultPort;

// "Base<Index>" below Root; a Root without a trailing backslash gets one.
inline QString BaseSection(const QString& Root, int Index) {
  QString Section = Root;
  if (!Section.isEmpty() && !Section.endsWith(QLatin1Char('\\')))
    Section += QLatin1Char('\\');
  return Section + QStringLiteral("Base%1").arg(Index);
}

}  // namespace RemoteServerSettings
