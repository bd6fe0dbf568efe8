// TLS identities for tests: made once per test program with the product's own maker, in a
// directory that goes with the program.
#pragma once

#include <QTemporaryDir>
#include <map>
#include <stdexcept>

#include "KRTlsIdentity.h"

namespace kavrel_test {

// Identity number Which (0, 1, ...): each a different key and certificate.
inline const KRTlsIdentity::TIdentity& TestIdentity(int Which = 0) {
  static QTemporaryDir Dir;
  static std::map<int, KRTlsIdentity::TIdentity> Made;
  if (auto It = Made.find(Which); It != Made.end())
    return It->second;
  const QString Cert = Dir.filePath(QStringLiteral("test%1.crt").arg(Which));
  const QString Key = Dir.filePath(QStringLiteral("test%1.key").arg(Which));
  QString Error;
  if (!KRTlsIdentity::Create(Cert, Key, QStringLiteral("test%1").arg(Which), &Error))
    throw std::runtime_error(Error.toStdString());
  const auto Identity = KRTlsIdentity::Load(Cert, Key, &Error);
  if (!Identity)
    throw std::runtime_error(Error.toStdString());
  return Made.emplace(Which, *Identity).first->second;
}

}  // namespace kavrel_test
