// A second program for the tests that need one:
//   ServicesHelper <file> write <prefix> <count>   one settings commit per value, in section
//                                                  "Race"
//   ServicesHelper <file> churn <size>             commits a <size>-character text forever,
//                                                  printing the round after each commit
//   ServicesHelper <port> lines                    opens a serial port, sets RTS on and DTR
//                                                  off, prints CTS as 0 or 1
//   ServicesHelper <name> instance                 claims the single-instance guard <name>,
//                                                  prints "first" or "running"
#include <QCoreApplication>
#include <cstdio>

#include "KRSerialPort.h"
#include "KRSettings.h"
#include "SingleInstance.h"

int main(int argc, char** argv) {
  QCoreApplication App(argc, argv);
  const QStringList Args = App.arguments();
  if (Args.size() == 3 && Args[2] == QLatin1String("lines")) {
    auto Port = CreateSerialPort();
    Port->SetPort(Args[1]);
    if (!Port->Open() || !Port->SetRTS(true) || !Port->SetDTR(false)) {
      std::fprintf(stderr, "%s\n", qPrintable(Port->ErrorText()));
      return 1;
    }
    std::printf("%d\n", Port->CTS() ? 1 : 0);
    return 0;
  }
  if (Args.size() == 3 && Args[2] == QLatin1String("instance")) {
    TSingleInstance Instance(Args[1]);
    std::printf("%s\n", Instance.Claim() ? "first" : "running");
    return 0;
  }
  if (Args.size() < 4)
    return 2;
  TSettingsStore::SetFileName(Args[1]);
  if (Args[2] == QLatin1String("write") && Args.size() == 5) {
    const int Count = Args[4].toInt();
    for (int I = 0; I < Count; ++I) {
      auto View = TSettingsStore::Open();
      View->WriteInteger(QStringLiteral("Race"), Args[3] + QString::number(I), I);
      if (!View->Commit()) {
        std::fprintf(stderr, "%s\n", qPrintable(View->ErrorText()));
        return 1;
      }
    }
    return 0;
  }
  if (Args[2] == QLatin1String("churn")) {
    const int Size = Args[3].toInt();
    for (int Round = 0;; ++Round) {
      auto View = TSettingsStore::Open();
      View->WriteString(QStringLiteral("Big"), QStringLiteral("Blob"),
                        QString(Size, QChar(u'a' + Round % 26)));
      View->WriteInteger(QStringLiteral("Big"), QStringLiteral("Round"), Round);
      if (!View->Commit())
        return 1;
      std::printf("%d\n", Round);
      std::fflush(stdout);
    }
  }
  return 2;
}
