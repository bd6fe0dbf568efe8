/*
 * Turns a numeric wave result code into a readable English message: each listed code has a fixed
 * text, and any other code gets a generic message that carries its number, so a non-empty string
 * is always returned.
 */
#include "KRWaveTypes.h"

QString WaveErrorText(uint32_t Code) {
  switch (Code) {
    case 2:
      return QStringLiteral("The specified resource does not exist.");
    case 4:
      return QStringLiteral("The specified resource is already in use.");
    case 5:
      return QStringLiteral("The specified handle is invalid.");
    case 6:
      return QStringLiteral(
          "A suitable driver is not available to provide valid format selections.");
    case 7:
      return QStringLiteral("The system is unable to allocate resources.");
    case 10:
      return QStringLiteral("At least one flag is invalid.");
    case 11:
      return QStringLiteral("At least one parameter is invalid.");
    case 32:
      return QStringLiteral("Unsupported audio format.");
    case 35:
      return QStringLiteral("The specified device does not support asynchronous operation.");
    case 512:
      return QStringLiteral("The requested operation cannot be performed.");
    case 513:
      return QStringLiteral("The conversion stream is already in use.");
    case 514:
      return QStringLiteral("Cannot perform this action on a header that has not been prepared.");
    // Codes without a text of their own still show their value, e.g. 99 gives "Unknown error
    // raised (code #99)".
    default:
      return QStringLiteral("Unknown error raised (code #%1)").arg(Code);
  }
}
