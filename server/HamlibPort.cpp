#include "HamlibPort.h"

#include <QMetaObject>
#include <QObject>
#include <algorithm>
#include <clocale>
#include <mutex>

#include "KRWorkerThreads.h"

#ifdef KAVREL_HAVE_HAMLIB
#include <hamlib/rig.h>
#endif

namespace {

// What the port is: "Hamlib model 1", "Hamlib model 3073 on /dev/ttyUSB0 at 38400 Bd".
QString Describe(int Model, const QString& Device, int Speed) {
  QString Text = QStringLiteral("Hamlib model %1").arg(Model);
  if (!Device.isEmpty())
    Text += QStringLiteral(" on %1").arg(Device);
  if (Speed > 0)
    Text += QStringLiteral(" at %1 Bd").arg(Speed);
  return Text;
}

#ifdef KAVREL_HAVE_HAMLIB

// Once, on the main thread, before any port's thread runs. The library switches the numeric
// locale to "C" around its work and back, through the name setlocale returned, which the
// switch itself frees unless the locale already is "C" (seen as a read of freed memory in
// rig_open). Numbers in this program never depend on the C library's locale.
void QuietLibrary() {
  static std::once_flag Once;
  std::call_once(Once, [] {
    std::setlocale(LC_NUMERIC, "C");
    rig_set_debug(RIG_DEBUG_NONE);
    rig_load_all_backends();
  });
}

QString RigError(int Code) {
  return QString::fromUtf8(rigerror(Code)).trimmed();
}

// Lives on the port's thread; every call there may take as long as the radio takes.
class THamlibLink {
 public:
  ~THamlibLink() { Close(); }

  // Empty when the radio answered and PTT is off.
  QString Open(int Model, const QString& Device, int Speed) {
    Close();
    FRig = rig_init(static_cast<rig_model_t>(Model));
    if (!FRig)
      return QStringLiteral("the library knows no model %1").arg(Model);
    if (!Device.isEmpty())
      SetConf("rig_pathname", Device);
    if (Speed > 0)
      SetConf("serial_speed", QString::number(Speed));
    // The whole point is the CAT command: a model that names no PTT of its own (the dummy)
    // is told to use its command anyway.
    if (FRig->caps->ptt_type == RIG_PTT_NONE)
      SetConf("ptt_type", QStringLiteral("RIG"));
    if (const int Rc = rig_open(FRig); Rc != RIG_OK) {
      rig_cleanup(FRig);
      FRig = nullptr;
      return QStringLiteral("cannot open (%1)").arg(RigError(Rc));
    }
    FOpen = true;
    return SetPtt(false);
  }

  QString SetPtt(bool On) {
    if (!FRig)
      return QStringLiteral("not open");
    const int Rc = rig_set_ptt(FRig, RIG_VFO_CURR, On ? RIG_PTT_ON : RIG_PTT_OFF);
    return Rc == RIG_OK ? QString() : QStringLiteral("PTT refused (%1)").arg(RigError(Rc));
  }

  // Empty with the state read; a radio that merely cannot tell leaves it unknown.
  QString Poll(TRigState& State) {
    if (!FRig)
      return QStringLiteral("not open");
    freq_t Frequency = 0;
    int Rc = rig_get_freq(FRig, RIG_VFO_CURR, &Frequency);
    if (Rc == RIG_OK)
      State.Frequency = Frequency;
    else if (Gone(Rc))
      return QStringLiteral("the radio does not answer (%1)").arg(RigError(Rc));
    rmode_t Mode = RIG_MODE_NONE;
    pbwidth_t Width = 0;
    Rc = rig_get_mode(FRig, RIG_VFO_CURR, &Mode, &Width);
    if (Rc == RIG_OK && Mode != RIG_MODE_NONE)
      State.Mode = QString::fromLatin1(rig_strrmode(Mode));
    else if (Rc != RIG_OK && Gone(Rc))
      return QStringLiteral("the radio does not answer (%1)").arg(RigError(Rc));
    ptt_t Ptt = RIG_PTT_OFF;
    Rc = rig_get_ptt(FRig, RIG_VFO_CURR, &Ptt);
    if (Rc == RIG_OK)
      State.Ptt = Ptt != RIG_PTT_OFF;
    else if (Gone(Rc))
      return QStringLiteral("the radio does not answer (%1)").arg(RigError(Rc));
    return QString();
  }

  // PTT off first: the radio is never left keyed.
  void Close() {
    if (!FRig)
      return;
    if (FOpen) {
      rig_set_ptt(FRig, RIG_VFO_CURR, RIG_PTT_OFF);
      rig_close(FRig);
    }
    rig_cleanup(FRig);
    FRig = nullptr;
    FOpen = false;
  }

 private:
  static bool Gone(int Rc) {
    const int Code = Rc < 0 ? -Rc : Rc;
    return Code == RIG_ETIMEOUT || Code == RIG_EIO || Code == RIG_EPROTO || Code == RIG_BUSERROR ||
           Code == RIG_BUSBUSY;
  }
  void SetConf(const char* Name, const QString& Value) {
    const QByteArray Text = Value.toUtf8();
    rig_set_conf(FRig, rig_token_lookup(FRig, Name), Text.constData());
  }

  RIG* FRig = nullptr;
  bool FOpen = false;
};

class THamlibPort final : public TCatPort {
 public:
  THamlibPort(int Model, const QString& Device, int Speed)
      : FModel(Model), FDevice(Device), FSpeed(Speed) {
    QuietLibrary();
  }
  ~THamlibPort() override {
    Close();
    // Runs what is queued there to its end, the last PTT off and close among it.
    FWorker.Run([this] {
      FLink.reset();
      return std::function<void()>();
    });
    FWorker.Finish();
  }

  void SetPort(const QString&) override {}
  QString GetPort() const override {
    return FModel > 0 ? Describe(FModel, FDevice, FSpeed) : QString();
  }
  void SetBaudRate(int) override {}

 protected:
  QString Where() const override { return Describe(FModel, FDevice, FSpeed); }

  void LinkConnect() override {
    Run([Model = FModel, Device = FDevice, Speed = FSpeed](THamlibLink& Link, TRigState&) {
      return Link.Open(Model, Device, Speed);
    });
  }
  void LinkSetPtt(bool On) override {
    Run([On](THamlibLink& Link, TRigState&) { return Link.SetPtt(On); });
  }
  void LinkPoll() override {
    Run([](THamlibLink& Link, TRigState& State) { return Link.Poll(State); }, true);
  }
  void LinkClose() override {
    ++FGen;
    FWorker.Run([this] {
      if (FLink)
        FLink->Close();
      return std::function<void()>();
    });
  }

 private:
  // Runs Job on the port's thread, one job after the other; its answer comes back to the main
  // loop, unless the link was closed meanwhile.
  template <typename F>
  void Run(F Job, bool Poll = false) {
    FWorker.Run([this, Job, Poll, Gen = FGen]() -> std::function<void()> {
      if (!FLink)
        FLink = std::make_unique<THamlibLink>();
      TRigState State;
      const QString Error = Job(*FLink, State);
      return [this, Gen, Error, State, Poll] {
        if (Gen != FGen)
          return;
        if (!Error.isEmpty())
          LinkFailed(Error);
        else
          LinkDone(Poll ? &State : nullptr);
      };
    });
  }

  const int FModel;
  const QString FDevice;
  const int FSpeed;
  int FGen = 0;                        // main thread only
  TKRWorkerThreads FWorker{1};         // one thread: the jobs keep their order
  std::unique_ptr<THamlibLink> FLink;  // used on the port's thread only
};

#else

// Never opens: the build has no Hamlib.
class THamlibPort final : public TCatPort {
 public:
  THamlibPort(int Model, const QString& Device, int Speed)
      : FModel(Model), FDevice(Device), FSpeed(Speed) {}
  ~THamlibPort() override { Close(); }
  void SetPort(const QString&) override {}
  QString GetPort() const override {
    return FModel > 0 ? Describe(FModel, FDevice, FSpeed) : QString();
  }
  void SetBaudRate(int) override {}

 protected:
  QString Where() const override { return Describe(FModel, FDevice, FSpeed); }
  void LinkConnect() override {
    QTimer::singleShot(0, &FMain, [this] { LinkFailed(HamlibMissingText()); });
  }
  void LinkSetPtt(bool) override {}
  void LinkPoll() override {}
  void LinkClose() override {}

 private:
  const int FModel;
  const QString FDevice;
  const int FSpeed;
  QObject FMain;
};

#endif

}  // namespace

bool HamlibAvailable() {
#ifdef KAVREL_HAVE_HAMLIB
  return true;
#else
  return false;
#endif
}

QString HamlibMissingText() {
  return QStringLiteral(
      "This build has no Hamlib library: CAT (Hamlib) is not available. Use rigctld, or "
      "build with libhamlib-dev installed.");
}

QList<THamlibModel> HamlibModels() {
  QList<THamlibModel> Models;
#ifdef KAVREL_HAVE_HAMLIB
  QuietLibrary();
  rig_list_foreach(
      [](const rig_caps* Caps, rig_ptr_t Data) -> int {
        auto* List = static_cast<QList<THamlibModel>*>(Data);
        List->append({static_cast<int>(Caps->rig_model), QString::fromUtf8(Caps->mfg_name),
                      QString::fromUtf8(Caps->model_name), QString::fromUtf8(Caps->version),
                      QString::fromUtf8(rig_strstatus(Caps->status))});
        return 1;  // go on
      },
      &Models);
  std::sort(Models.begin(), Models.end(), [](const THamlibModel& A, const THamlibModel& B) {
    const int Maker = QString::compare(A.Maker, B.Maker, Qt::CaseInsensitive);
    if (Maker != 0)
      return Maker < 0;
    const int Name = QString::compare(A.Name, B.Name, Qt::CaseInsensitive);
    return Name != 0 ? Name < 0 : A.Model < B.Model;
  });
#endif
  return Models;
}

std::unique_ptr<TCatPort> CreateHamlibPort(int Model, const QString& Device, int Speed) {
  return std::make_unique<THamlibPort>(Model, Device, Speed);
}
