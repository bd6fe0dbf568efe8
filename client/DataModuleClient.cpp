/*
 * Implements the client's data module: the constructor ties the engine to its capture and playback
 * components, points the stored server list at its settings root and wires the foot switch's
 * serial port. IniRead loads the client, audio, PTT and server settings through a view tracked in
 * FStored; IniWrite writes back through a fresh tracked view and commits, and only a successful
 * commit moves the MaxDelay baseline. Connect hands the active stored server's parameters to the
 * engine, and the connection actions switch the active server and reconnect. Serial line changes,
 * ring pulses and port failures all funnel into DoFootSwitch, which keys transmission only while
 * connected and reports the PTT status on every call.
 */
#include "DataModuleClient.h"

#include <algorithm>
#include <cmath>

#include "KRCodec.h"
#include "KRSettings.h"
#include "RemoteServerSettings.h"
#include "wave/KROpus.h"

namespace {

// All four section paths start with KavrelKey; the audio and PTT sections sit below the Client
// section's path.
const QString ClientSection = KavrelKey + QStringLiteral("Client");
const QString AudioOutputSection = KavrelKey + QStringLiteral("Client\\AudioOutput");
const QString AudioInputSection = KavrelKey + QStringLiteral("Client\\AudioInput");
const QString PTTSection = KavrelKey + QStringLiteral("Client\\PTT");

// Assumes the enum's values run without gaps from 0 to Last, so any stored integer outside that
// span, such as -1 or Last + 1, yields Default instead of an invalid enumerator.
template <typename E>
E ToEnum(int Value, E Last, E Default) {
  if (Value < 0 || Value > static_cast<int>(Last))
    return Default;
  return static_cast<E>(Value);
}

// pinPTT is taken as the highest pin type, so a stored number above it falls back to Default.
TPinType ToPinType(int Value, TPinType Default) {
  return ToEnum(Value, TPinType::pinPTT, Default);
}

// A hand-edited ceiling out of range (0 included) reads as the default rather than as a
// buffer that could never hold a block, or one that holds a stall for seconds.
uint16_t StoredMaxDelay(int Value) {
  if (Value < TDMClient::MinMaxDelayMs || Value > TDMClient::MaxMaxDelayMs)
    return TKRWaveOut::DefaultMaxDelayMs;
  return static_cast<uint16_t>(Value);
}

// The client never drives a line while transmitting: a PTT role on an output means off.
bool OutputLevel(TPinType Pin) {
  // Only pinAlwaysOn drives a line high; every other type, pinPTT included, leaves it low.
  return Pin == TPinType::pinAlwaysOn;
}

}  // namespace

// FPTTComPort points at the port inside FPTTLine: the settings and line events go through the
// port, while opening and closing go through the line.
TDMClient::TDMClient(std::unique_ptr<TKRSerialPort> Port)
    : FPTTLine(std::move(Port)), FPTTComPort(&FPTTLine.Port()) {
  KRAudioOut.SetAudioComponent(TAudioComponentType::actWaveOut);
  KRAudioIn.SetAudioComponent(TAudioComponentType::actWaveIn);
  // These are the same component objects whose notifications TClientCore routes to its reports.
  KRClient.SetAudioInput(&KRAudioIn);
  KRClient.SetAudioOutput(&KRAudioOut);
  KRClient.SetHost(QStringLiteral("localhost"));

  // Stored servers need an audio port but not a separate control port, matching Connect, which
  // sets only AudioPort.
  RemoteConnections.SetNeedAudioPort(true);
  RemoteConnections.SetNeedPort(false);
  RemoteConnections.SetRoot(RemoteServerSettings::RemoteBasesKey);

  FConnectAction.Caption = QStringLiteral("&Connect");
  FDisconnectAction.Caption = QStringLiteral("DisconnectAction");
  FReconnectAction.Caption = QStringLiteral("Disconnect and Connect");

  RuntimeTimer.setInterval(RuntimeIntervalMs);

  // Placeholder port and speed; ReadPTT replaces the port name with the stored one.
  FPTTComPort->SetPort(QStringLiteral("COM1"));
  FPTTComPort->SetBaudRate(9600);
  // The handlers are wired once here and cleared in the destructor, so the port never calls a
  // module that is not yet built or is already gone.
  WirePort();

  KRAudioOut.Prepare();
  KRAudioIn.Prepare();
}

// Each handler captures this, so all of them are cleared before Close, and the line cannot call
// back into a module that is being destroyed.
TDMClient::~TDMClient() {
  RuntimeTimer.stop();
  FPTTComPort->OnCTSChange = nullptr;
  FPTTComPort->OnDSRChange = nullptr;
  FPTTComPort->OnDCDChange = nullptr;
  FPTTComPort->OnRing = nullptr;
  FPTTLine.OnStatus = nullptr;
  FPTTLine.OnFailed = nullptr;
  FPTTLine.OnOpened = nullptr;
  FPTTLine.Close();
}

// --- settings ------------------------------------------------------------------------------

void TDMClient::IniRead() {
  // The baseline is emptied first, so after this read it holds what this read saw, which IniWrite
  // then compares against.
  FStored.Clear();
  const std::unique_ptr<TSettingsView> File = TSettingsStore::Open();
  const std::unique_ptr<TSettingsView> Ini = FStored.Track(*File);
  ReadClientSection(*Ini);

  TKRCodec& Out = KRAudioOut.GetCodec();
  Out.SetBitsPerSample(static_cast<uint8_t>(
      Ini->ReadInteger(AudioOutputSection, QStringLiteral("BitsPerSample"), 8)));
  Out.SetChannels(
      static_cast<uint8_t>(Ini->ReadInteger(AudioOutputSection, QStringLiteral("Channels"), 1)));
  Out.SetCodec(StringToCodec(
      Ini->ReadString(AudioOutputSection, QStringLiteral("Codec"), CodecToString(TCodec::PCM8))));
  Out.SetDeviceID(
      static_cast<uint32_t>(Ini->ReadInteger(AudioOutputSection, QStringLiteral("DeviceId"), 0)));
  // Clamped before the cast so an out-of-range stored value saturates rather than wraps: 70000
  // becomes 65535 and -5 becomes 0.
  Out.SetOpusKbps(static_cast<uint16_t>(std::clamp<int>(
      Ini->ReadInteger(AudioOutputSection, QStringLiteral("OpusBitrate"), KROpus::DefaultKbps), 0,
      0xFFFF)));
  KRAudioOut.SetLimitOverrun(static_cast<uint16_t>(std::clamp(
      Ini->ReadInteger(AudioOutputSection, QStringLiteral("LimitOverrun"), 0), 0, 0xFFFF)));
  // Kept apart from the component's value so IniWrite can tell whether the user changed the
  // ceiling after this read.
  FStoredMaxDelay =
      StoredMaxDelay(Ini->ReadInteger(AudioOutputSection, QStringLiteral("MaxDelay"), 0));
  KRAudioOut.SetMaxDelay(FStoredMaxDelay);

  TKRCodec& In = KRAudioIn.GetCodec();
  In.SetBitsPerSample(static_cast<uint8_t>(
      Ini->ReadInteger(AudioInputSection, QStringLiteral("BitsPerSample"), 8)));
  // A hand-edited length beyond what the settings offer would make frames no server takes.
  const int StoredLength = Ini->ReadInteger(AudioInputSection, QStringLiteral("BufferLength"), 10);
  // Example: a stored 500 with a MaxBufferLength below it becomes MaxBufferLength, and the warning
  // names both numbers.
  const int Length =
      std::clamp<int>(StoredLength, TKRCodec::MinBufferLength, TKRCodec::MaxBufferLength);
  if (Length != StoredLength)
    qWarning("The stored buffer length %d ms is out of range (%d to %d); using %d ms", StoredLength,
             TKRCodec::MinBufferLength, TKRCodec::MaxBufferLength, Length);
  In.SetBufferLength(static_cast<uint16_t>(Length));
  In.SetChannels(
      static_cast<uint8_t>(Ini->ReadInteger(AudioInputSection, QStringLiteral("Channels"), 1)));
  In.SetCodec(StringToCodec(
      Ini->ReadString(AudioInputSection, QStringLiteral("Codec"), CodecToString(TCodec::PCM8))));
  In.SetDeviceID(
      static_cast<uint32_t>(Ini->ReadInteger(AudioInputSection, QStringLiteral("DeviceId"), 0)));
  In.SetOpusKbps(static_cast<uint16_t>(std::clamp<int>(
      Ini->ReadInteger(AudioInputSection, QStringLiteral("OpusBitrate"), KROpus::DefaultKbps), 0,
      0xFFFF)));

  // Read last, after the client section has set UsePTT.
  ReadPTT(*Ini);
  FRemoteBases.Load(*Ini);
}

bool TDMClient::IniWrite() {
  FSettingsErrorText.clear();
  // Only what differs from the file as this program last saw it is written, so values that
  // another program stored meanwhile stay.
  const std::unique_ptr<TSettingsView> File = TSettingsStore::Open();
  const std::unique_ptr<TSettingsView> Ini = FStored.Track(*File);
  WriteClientSection(*Ini);

  const TKRCodec& Out = KRAudioOut.GetCodec();
  Ini->WriteInteger(AudioOutputSection, QStringLiteral("BitsPerSample"), Out.GetBitsPerSample());
  Ini->WriteInteger(AudioOutputSection, QStringLiteral("Channels"), Out.GetChannels());
  Ini->WriteString(AudioOutputSection, QStringLiteral("Codec"), CodecToString(Out.GetCodec()));
  Ini->WriteInteger(AudioOutputSection, QStringLiteral("DeviceId"),
                    static_cast<int>(Out.GetDeviceID()));
  Ini->WriteInteger(AudioOutputSection, QStringLiteral("OpusBitrate"), Out.GetOpusKbps());
  Ini->WriteInteger(AudioOutputSection, QStringLiteral("LimitOverrun"),
                    KRAudioOut.GetLimitOverrun());
  // Written only when changed, so a ceiling that another program stored is not overwritten by this
  // program's unchanged one.
  const uint16_t MaxDelay = KRAudioOut.GetMaxDelay();
  if (MaxDelay != FStoredMaxDelay)
    Ini->WriteInteger(AudioOutputSection, QStringLiteral("MaxDelay"), MaxDelay);

  const TKRCodec& In = KRAudioIn.GetCodec();
  Ini->WriteInteger(AudioInputSection, QStringLiteral("BitsPerSample"), In.GetBitsPerSample());
  // The length chosen, also while the device still runs with the one before.
  Ini->WriteInteger(AudioInputSection, QStringLiteral("BufferLength"), In.GetPendingBufferLength());
  Ini->WriteInteger(AudioInputSection, QStringLiteral("Channels"), In.GetChannels());
  Ini->WriteString(AudioInputSection, QStringLiteral("Codec"), CodecToString(In.GetCodec()));
  Ini->WriteInteger(AudioInputSection, QStringLiteral("DeviceId"),
                    static_cast<int>(In.GetDeviceID()));
  Ini->WriteInteger(AudioInputSection, QStringLiteral("OpusBitrate"), In.GetOpusKbps());

  WritePTT(*Ini);
  FRemoteBases.Save(*Ini);
  // On a failed commit the error text is kept and FStoredMaxDelay keeps its old value, so a later
  // write still sees the change and tries again.
  if (!Ini->Commit()) {
    FSettingsErrorText = Ini->ErrorText();
    return false;
  }
  // The committed ceiling becomes the new baseline.
  FStoredMaxDelay = MaxDelay;
  return true;
}

// Applies the same bounds StoredMaxDelay enforces on reading; a rejected value leaves the current
// ceiling untouched. It reaches the file only through IniWrite.
bool TDMClient::SetMaxDelay(int Ms) {
  if (Ms < MinMaxDelayMs || Ms > MaxMaxDelayMs)
    return false;
  KRAudioOut.SetMaxDelay(static_cast<uint16_t>(Ms));
  return true;
}

void TDMClient::ReadClientSection(TSettingsView& Ini) {
  // The current member values serve as defaults, so a missing key keeps what the constructor or an
  // earlier read set.
  FAutoConnect = Ini.ReadBool(ClientSection, QStringLiteral("AutoConnect"), FAutoConnect);
  FLastSetting = Ini.ReadString(ClientSection, QStringLiteral("LastSetting"), FLastSetting);
  FSystemTray = Ini.ReadBool(ClientSection, QStringLiteral("SystemTray"), FSystemTray);
  SetUsePTT(Ini.ReadBool(ClientSection, QStringLiteral("UsePTT"), FUsePTT));
  KRClient.SetPlaybackOnTX(Ini.ReadBool(ClientSection, QStringLiteral("PlaybackOnTX"), true));
  KRClient.UseUdp = Ini.ReadBool(ClientSection, QStringLiteral("UseUdp"), true);
  const int Volume = Ini.ReadInteger(ClientSection, QStringLiteral("Volume"), 100);
  // Example: a stored 150 gives 1.0, 37 gives 0.37, and a negative number gives 0;
  // WriteClientSection rounds 0.37 back to 37.
  KRClient.SetAudioOutVolume(static_cast<float>(std::clamp(Volume, 0, 100)) / 100.0f);
}

void TDMClient::WriteClientSection(TSettingsView& Ini) {
  Ini.WriteBool(ClientSection, QStringLiteral("AutoConnect"), FAutoConnect);
  Ini.WriteString(ClientSection, QStringLiteral("LastSetting"), FLastSetting);
  Ini.WriteBool(ClientSection, QStringLiteral("SystemTray"), FSystemTray);
  Ini.WriteBool(ClientSection, QStringLiteral("UsePTT"), FUsePTT);
  Ini.WriteBool(ClientSection, QStringLiteral("PlaybackOnTX"), KRClient.GetPlaybackOnTX());
  Ini.WriteBool(ClientSection, QStringLiteral("UseUdp"), KRClient.UseUdp);
  // In whole percent, as a user reads it.
  Ini.WriteInteger(ClientSection, QStringLiteral("Volume"),
                   static_cast<int>(std::lround(KRClient.GetAudioOutVolume() * 100.0f)));
}

void TDMClient::ReadPTT(TSettingsView& Ini) {
  FPTTComPort->SetPort(Ini.ReadString(PTTSection, QStringLiteral("Port"), QString()));
  // A fresh installation reads the CTS line, although the property starts at DSR with DTR.
  FPTTPortUses = ToEnum(Ini.ReadInteger(PTTSection, QStringLiteral("Uses"), 0),
                        TCOMPortUses::comDSR_DTR, TCOMPortUses::comCTS);
  FPTTInvert = Ini.ReadBool(PTTSection, QStringLiteral("Invert"), FPTTInvert);
  // Each pin's current type is both the default for a missing key and the fallback for an
  // out-of-range number.
  FPinType4DTR = ToPinType(
      Ini.ReadInteger(PTTSection, QStringLiteral("DTRPin"), static_cast<int>(FPinType4DTR)),
      FPinType4DTR);
  FPinType6DSR = ToPinType(
      Ini.ReadInteger(PTTSection, QStringLiteral("DSRPin"), static_cast<int>(FPinType6DSR)),
      FPinType6DSR);
  FPinType7RTS = ToPinType(
      Ini.ReadInteger(PTTSection, QStringLiteral("RTSPin"), static_cast<int>(FPinType7RTS)),
      FPinType7RTS);
}

void TDMClient::WritePTT(TSettingsView& Ini) {
  Ini.WriteString(PTTSection, QStringLiteral("Port"), FPTTComPort->GetPort());
  Ini.WriteInteger(PTTSection, QStringLiteral("Uses"), static_cast<int>(FPTTPortUses));
  Ini.WriteBool(PTTSection, QStringLiteral("Invert"), FPTTInvert);
  Ini.WriteInteger(PTTSection, QStringLiteral("DTRPin"), static_cast<int>(FPinType4DTR));
  Ini.WriteInteger(PTTSection, QStringLiteral("DSRPin"), static_cast<int>(FPinType6DSR));
  Ini.WriteInteger(PTTSection, QStringLiteral("RTSPin"), static_cast<int>(FPinType7RTS));
}

// Keeps the module's flag and the engine's flag in step; the settings write the module's flag.
void TDMClient::SetUsePTT(bool Value) {
  FUsePTT = Value;
  KRClient.UsePTT = Value;
}

// --- connecting ----------------------------------------------------------------------------

void TDMClient::Connect() {
  try {
    // Connect works as a toggle: on a live connection it disconnects and goes no further.
    if (KRClient.GetConnectionStatus() == TConnectionStatus::cConnected) {
      KRClient.Disconnect();
      return;
    }
    const int Active = FRemoteBases.GetActiveRemoteBase();
    // With no active server nothing is attempted and nothing is reported.
    if (Active < 0)
      return;
    const TRemoteBaseParameter Entry = FRemoteBases.GetRemoteBase(Active);
    KRClient.SetHost(Entry.Host);
    // Only the low 16 bits are kept: 70000 becomes 4464.
    KRClient.SetAudioPort(static_cast<uint16_t>(Entry.AudioPort & 0xFFFF));
    KRClient.SetUser(Entry.Username);
    KRClient.SetPassword(Entry.Password);
    KRClient.Secure = Entry.Secure;
    KRClient.TlsFingerprint = Entry.TlsFingerprint;
    KRClient.Connect();
  } catch (...) {
    // Whatever the engine throws while connecting reaches the user through OnException instead of
    // leaving this method.
    Raise(OnException, CurrentExceptionText());
  }
}

// Stores the accepted fingerprint in the active entry and writes all settings at once. Returns
// false when there is no active server or the commit fails; IniWrite records the error text.
bool TDMClient::TrustTlsFingerprint(const QString& Fingerprint) {
  const int Active = FRemoteBases.GetActiveRemoteBase();
  if (Active < 0)
    return false;
  TRemoteBaseParameter Entry = FRemoteBases.GetRemoteBase(Active);
  Entry.TlsFingerprint = Fingerprint;
  FRemoteBases.SetRemoteBase(Active, Entry);
  return IniWrite();
}

void TDMClient::Disconnect() {
  try {
    KRClient.Disconnect();
  } catch (...) {
    Raise(OnException, CurrentExceptionText());
  }
}

// Disconnect comes first; Connect would otherwise take a live connection only as a request to
// disconnect.
void TDMClient::Reconnect() {
  Disconnect();
  Connect();
}

// Category and GroupIndex are the same for every action; the rest is copied from the stored action
// at Index.
TClientAction TDMClient::ConnectionAction(int Index) const {
  const TConnectionAction& Source = FRemoteBases.ConnectionActions().Action(Index);
  TClientAction Action;
  Action.Caption = Source.Caption;
  Action.Category = TConnectionActions::Category;
  Action.Visible = Source.Visible;
  Action.Checked = Source.Checked;
  Action.GroupIndex = TConnectionActions::GroupIndex;
  Action.Tag = Source.Tag;
  return Action;
}

void TDMClient::ConnectionActionExecute(int Tag) {
  try {
    // When the active server cannot be set, the failure is reported and the current connection is
    // left alone.
    FRemoteBases.SetActiveRemoteBase(Tag);
  } catch (...) {
    Raise(OnException, CurrentExceptionText());
    return;
  }
  Disconnect();
  Connect();
}

// --- foot switch ---------------------------------------------------------------------------

void TDMClient::WirePort() {
  // Each line's event carries its own line, so DoSwitchLine can compare it with the configured
  // one.
  FPTTComPort->OnCTSChange = [this](bool State) { DoSwitchLine(TCOMPortUses::comCTS, State); };
  FPTTComPort->OnDCDChange = [this](bool State) { DoSwitchLine(TCOMPortUses::comDCD, State); };
  FPTTComPort->OnDSRChange = [this](bool State) { DoSwitchLine(TCOMPortUses::comDSR, State); };
  FPTTComPort->OnRing = [this] { DoRing(); };
  // The outputs feed the switch (DTR looped back into DSR) or stay at their set levels.
  FPTTLine.OnOpened = [this] {
    const bool DSRWithDTR = FPTTPortUses == TCOMPortUses::comDSR_DTR;
    const bool DTR = DSRWithDTR && OutputLevel(FPinType4DTR);
    const bool RTS = DSRWithDTR && OutputLevel(FPinType7RTS);
    // True only when both outputs were set; RTS is not tried when setting DTR fails. Example: with
    // comCTS in use, both lines are set low.
    return FPTTComPort->SetDTR(DTR) && FPTTComPort->SetRTS(RTS);
  };
  FPTTLine.OnFailed = [this](const QString& Error) { DoPortError(Error); };
  FPTTLine.OnStatus = [this](TPTTStatus Status) { Raise(OnPTTStatus, Status); };
}

void TDMClient::PTTOpen() {
  FPTTLine.Open();
}

void TDMClient::PTTClose() {
  FPTTLine.Close();
}

void TDMClient::DoSwitchLine(TCOMPortUses Line, bool State) {
  // Example: Uses is comCTS, Invert is set and CTS goes high, so DoFootSwitch(false) runs and the
  // switch reads as released.
  if (Line == FPTTPortUses) {
    DoFootSwitch(State != FPTTInvert);
  } else if (Line == TCOMPortUses::comDSR && FPTTPortUses == TCOMPortUses::comDSR_DTR &&
             FPinType6DSR == TPinType::pinPTT) {
    // The switch loops DTR back into DSR: its level is the switch, never inverted.
    DoFootSwitch(State);
  }
}

void TDMClient::DoRing() {
  if (FPTTPortUses != TCOMPortUses::comRING)
    return;
  // The ring indicator has no lasting level: each ring flips the switch.
  FPTTRing = !FPTTRing;
  // Example: with Invert clear, the first ring keys and the second ring releases.
  DoFootSwitch(FPTTRing != FPTTInvert);
}

void TDMClient::DoPortError(const QString&) {
  // A switch that was held down when the port went away can no longer be released by the
  // operator; transmitting on would leave the microphone and the radio keyed.
  if (FFootSwitchDown)
    DoFootSwitch(false);
}

// While not connected, a press neither keys nor changes FFootSwitchDown; the PTT status is
// reported in every case.
void TDMClient::DoFootSwitch(bool Value) {
  if (KRClient.GetConnectionStatus() == TConnectionStatus::cConnected) {
    FFootSwitchDown = Value;
    KRClient.SetTransmit(Value);
  }
  Raise(OnPTTStatus, FPTTLine.GetStatus());
}
