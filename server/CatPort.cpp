#include "CatPort.h"

#include "KRTypes.h"

QString RigStateText(const TRigState& State) {
  if (State.Frequency <= 0)
    return QString();
  QString Text = QStringLiteral("%1 MHz").arg(State.Frequency / 1e6, 0, 'f', 6);
  if (!State.Mode.isEmpty())
    Text += u' ' + State.Mode;
  return Text;
}

TCatPort::TCatPort() {
  FAnswerTimer.setSingleShot(true);
  FAnswerTimer.setInterval(DefaultAnswerMs);
  QObject::connect(&FAnswerTimer, &QTimer::timeout, [this] {
    LinkFailed(QStringLiteral("no answer within %1 s").arg(FAnswerTimer.interval() / 1000.0));
  });
  FPollTimer.setInterval(PollMs);
  QObject::connect(&FPollTimer, &QTimer::timeout, [this] {
    FPollDue = true;
    Next();
  });
}

// A backend closes its link in its own destructor (LinkClose is its own); only the timers and
// the guard are left here.
TCatPort::~TCatPort() {
  *FAlive = false;
  FAnswerTimer.stop();
  FPollTimer.stop();
}

QString TCatPort::ConnectingText() const {
  return QStringLiteral("connecting to %1").arg(Where());
}

bool TCatPort::Open() {
  switch (FState) {
    case TState::Ready:
      return true;
    case TState::Connecting:
      return false;
    case TState::Failed:
      // The failure is told now; the next Open (the keyer's retry) tries again.
      FState = TState::Closed;
      return false;
    case TState::Closed:
      break;
  }
  if (FError.isEmpty())
    FError = ConnectingText();
  FState = TState::Connecting;
  FOp = TOp::Connect;
  FAnswerTimer.start();
  LinkConnect();
  return false;
}

void TCatPort::Close() {
  if (FState == TState::Connecting || FState == TState::Ready)
    LinkClose();
  FState = TState::Closed;
  FOp = TOp::None;
  FWantPtt = FRadioPtt = FPollDue = false;
  FAnswerTimer.stop();
  FPollTimer.stop();
  SetRigState(TRigState());
}

bool TCatPort::SetRTS(bool On) {
  if (FState != TState::Ready) {
    FError = QStringLiteral("%1 is not connected").arg(Where());
    return false;
  }
  FWantPtt = On;
  Next();
  return true;
}

// One command at a time; PTT before the frequency, and only the latest PTT wish is sent.
void TCatPort::Next() {
  if (FState != TState::Ready || FOp != TOp::None)
    return;
  if (FWantPtt != FRadioPtt) {
    FOp = TOp::Ptt;
    FAnswerTimer.start();
    LinkSetPtt(FWantPtt);
  } else if (FPollDue) {
    FPollDue = false;
    FOp = TOp::Poll;
    FAnswerTimer.start();
    LinkPoll();
  }
}

void TCatPort::LinkDone(const TRigState* State) {
  const TOp Op = std::exchange(FOp, TOp::None);
  FAnswerTimer.stop();
  switch (Op) {
    case TOp::None:
      return;
    case TOp::Connect: {
      FState = TState::Ready;
      FRadioPtt = FWantPtt = false;  // the link's first command was PTT off
      FError.clear();
      FPollDue = true;
      FPollTimer.start();
      const std::shared_ptr<bool> Alive = FAlive;
      Raise(OnOpenSettled);
      if (!*Alive)
        return;
      break;
    }
    case TOp::Ptt: {
      FRadioPtt = !FRadioPtt;
      FPollDue = true;  // what the radio now says of itself
      const std::shared_ptr<bool> Alive = FAlive;
      Raise(OnPttConfirmed, FRadioPtt);
      if (!*Alive)
        return;
      break;
    }
    case TOp::Poll:
      if (State)
        SetRigState(*State);
      break;
  }
  Next();
}

void TCatPort::LinkFailed(const QString& Error) {
  const TOp Op = std::exchange(FOp, TOp::None);
  FAnswerTimer.stop();
  const QString Text = QStringLiteral("%1: %2").arg(Where(), Error);
  if (Op == TOp::Connect) {
    LinkClose();
    FState = TState::Failed;
    FError = Text;
    Raise(OnOpenSettled);
    return;
  }
  // Also between commands: a link that drops while nothing is asked is lost all the same.
  if (FState == TState::Ready)
    Lost(Text);
}

void TCatPort::Lost(const QString& Error) {
  LinkClose();
  FState = TState::Closed;
  FWantPtt = FRadioPtt = FPollDue = false;
  FPollTimer.stop();
  FError = Error;
  const std::shared_ptr<bool> Alive = FAlive;
  SetRigState(TRigState());
  if (*Alive)
    Raise(OnError, Error);
}

void TCatPort::SetRigState(const TRigState& State) {
  if (State == FRigState)
    return;
  FRigState = State;
  Raise(OnRigState, FRigState);
}
