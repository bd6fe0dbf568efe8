// One running instance per program and user. The first start holds a lock and listens on a
// local socket, both named from the program's GUID text; a later start finds the lock taken,
// asks the first one to come to the front, and is told to exit.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QString>
#include <functional>
#include <memory>

inline const QString ServerInstanceName = QStringLiteral("{FAEEDBAF-2643-9876-4444-8C9422726E98}");
inline const QString ClientInstanceName = QStringLiteral("{FAEEDBAF-2643-4576-83B1-8C9422726E98}");

class TSingleInstance {
 public:
  explicit TSingleInstance(const QString& Name);
  ~TSingleInstance();
  TSingleInstance(const TSingleInstance&) = delete;
  TSingleInstance& operator=(const TSingleInstance&) = delete;

  // True for the first instance, which then keeps the claim for the life of this object.
  // False when another instance runs: it has been asked to come to the front, and the caller
  // exits. Call it before the event loop runs; the request to the other instance waits at most
  // a moment. When no lock can be made at all (no writable runtime folder) the program runs.
  bool Claim();
  bool AlreadyRunning() const { return FAlreadyRunning; }

  // Raised in the first instance, on the main thread, when a later start asks for it.
  std::function<void()> OnBringToFront;

 private:
  void DoNewConnection();

  QString FLockPath, FSocketPath;
  std::unique_ptr<QLockFile> FLock;
  QLocalServer FServer;
  bool FAlreadyRunning = false;
};
