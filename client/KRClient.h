// The client engine: one remote-audio connection. It logs in to a server, adopts the format
// the server answers with and plays the radio's audio with the chosen channels, sends the
// microphone while transmitting (optionally keying the radio through the server), runs the
// echo test and reports traffic and the playback backlog once a second.
//
// It knows nothing of settings, the server list or windows. Everything runs on the main event
// loop, like the transport and the audio components it joins.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>

#include "AudioVolume.h"
#include "KRClientNetwork.h"
#include "KRCodec.h"
#include "KRLevel.h"
#include "KRTrafficRate.h"
#include "KRTypes.h"

class TKRAudio;

class TKRClient {
 public:
  static constexpr uint16_t DefaultAudioPort = KRProtocol::DefaultPort;
  static constexpr uint16_t MaxAudioPort = KRProtocol::MaxPort;
  static constexpr int TrafficIntervalMs = 1000;
  static constexpr int EchoToneMs = 100;
  static constexpr int EchoToneHz = 700;

  TKRClient();
  ~TKRClient();
  TKRClient(const TKRClient&) = delete;
  TKRClient& operator=(const TKRClient&) = delete;

  TKRClientNetwork KRClientNetwork;
  TAudioVolume AudioVolume;
  // Drives the traffic report; runs from Connect until Disconnect.
  QTimer TrafficTimer;

  void Connect();
  // Transmission off, connection closed, both audio components closed, a last traffic report.
  void Disconnect();
  // Asks the server for the playback codec's pending format.
  void CodecRequest();
  // Sends a short tone through the server and back, and plays it here at once; the time until
  // it returns arrives as OnResponseTime.
  void EchoTest();

  void InitializeAudioVolume();
  float GetAudioOutVolume() const { return AudioVolume.GetVolume(); }
  void SetAudioOutVolume(float Value) { AudioVolume.SetVolume(Value); }

  TKRAudio* GetAudioInput() const { return FAudioInput; }
  void SetAudioInput(TKRAudio* Value);
  TKRAudio* GetAudioOutput() const { return FAudioOutput; }
  void SetAudioOutput(TKRAudio* Value) { FAudioOutput = Value; }

  uint16_t GetAudioPort() const { return FAudioPort; }
  void SetAudioPort(uint16_t Value);  // above MaxAudioPort stores MaxAudioPort
  QString GetHost() const { return FHost; }
  void SetHost(const QString& Value);  // empty stores "localhost"
  QString GetUser() const { return FUser; }
  void SetUser(const QString& Value) { FUser = Value; }
  QString GetPassword() const { return FPassword; }
  void SetPassword(const QString& Value) { FPassword = Value; }

  // At least one channel of a stereo stream stays on; a mono stream is always "left".
  bool GetChannelLeft() const { return FChannelLeft; }
  void SetChannelLeft(bool Value);
  bool GetChannelRight() const { return FChannelRight; }
  void SetChannelRight(bool Value);

  TConnectionStatus GetConnectionStatus() const { return FConnectionStatus; }
  void SetConnectionStatus(TConnectionStatus Value);
  static QString ConnectionStatusText(TConnectionStatus Value);

  uint32_t GetFFTBufferSize() const { return FFFTBufferSize; }
  void SetFFTBufferSize(uint32_t Value) { FFFTBufferSize = Value; }
  bool GetPlaybackOnTX() const { return FPlaybackOnTX; }
  void SetPlaybackOnTX(bool Value) { FPlaybackOnTX = Value; }
  int GetResponseTime() const { return FResponseTime; }

  bool GetTransmit() const { return FTransmit; }
  void SetTransmit(bool Value);
  bool GetTransmitEnabled() const { return FTransmitEnabled; }
  void SetTransmitEnabled(bool Value);

  // Received audio is dropped while set.
  bool Mute = false;
  // Every change of Transmit also keys or releases the radio through the server.
  bool UsePTT = false;
  // The next Connect speaks TLS, trusting a chain that verifies or this fingerprint.
  bool Secure = false;
  QString TlsFingerprint;
  // The next Connect offers voice datagrams to a server of this project.
  bool UseUdp = true;

  // The echo tone for a format: 100 ms of 700 Hz, 8-bit unsigned or 16-bit little-endian
  // signed, interleaved channels continuing one sine.
  static QByteArray EchoTone(uint32_t SamplesPerSec, uint8_t BitsPerSample, uint8_t Channels);
  static QString FormatRate(uint32_t Bytes) { return KRNet::FormatRate(Bytes); }
  // The login text for the playback codec's present format.
  QString LoginCommand() const;

  // The peaks of the audio played (after the channel choice) and of the audio sent.
  TLevelMeter ReceiveLevel;
  TLevelMeter TransmitLevel;
  // The kernel's round-trip estimate of the connection in ms; -1 when unknown. Nothing goes
  // on the wire for it: the stream's own acknowledgements time it.
  int RoundTripEstimateMs() const { return KRClientNetwork.RoundTripMs(); }

  TConnectionStatusEvent OnConnectionStatus;
  TNotifyEvent OnCodecChange;
  TNotifyEvent OnChannelChange;
  TActiveEvent OnTransmitting;
  TTrafficEvent OnNetworkTraffic;
  TMessageEvent OnBufferCount;
  TAudioDataEvent OnDSPAudioData;
  TAudioDataEvent OnFFTAudioData;
  TNotifyEvent OnResponseTime;
  // An operation that failed (a device, the transport); the engine carries on without it.
  TExceptionEvent OnException;

 private:
  void DoAudioInputData(void* Buffer, uint32_t Size);
  void DoNetworkAudioStream(void* Buffer, uint32_t Size);
  void DoNetworkConnectCommand(TKRClientNetwork* Sender, QString& ConnectCommand);
  void DoNetworkConnectionStatus(TConnectionStatus Value, const QString& Text);
  void DoNetworkCodecRequest(const QString& Command, bool& ValidLogin, QString& User,
                             QString& CodecMessage);
  void DoTrafficTimer();
  void ReopenPlayback(uint64_t Generation);
  bool IsEchoedTone(const void* Buffer, uint32_t Size) const;
  // The server's format would not open on the playback device: back to the one before.
  void RefuseFormat();

  TKRCodec FPlayedFormat;  // the playback format before the server's last answer
  TKRAudio* FAudioInput = nullptr;
  TKRAudio* FAudioOutput = nullptr;
  uint16_t FAudioPort = DefaultAudioPort;
  QString FHost = QStringLiteral("localhost");
  QString FUser;
  QString FPassword;
  bool FChannelLeft = true;
  bool FChannelRight = true;
  TConnectionStatus FConnectionStatus = TConnectionStatus::cNone;
  uint32_t FFFTBufferSize = 1024;
  bool FPlaybackOnTX = true;
  int FResponseTime = 0;
  bool FTransmit = false;
  bool FTransmitEnabled = true;

  uint32_t FBytesReceived = 0;
  uint32_t FBytesTransmitted = 0;
  bool FEcho = false;
  QElapsedTimer FElapsedTime;
  QByteArray FEchoTone;  // what is expected back from the server
  // Changes at every codec answer and disconnect, so a reopen that was scheduled before it
  // does not act on a playback component that has moved on.
  uint64_t FPlaybackGeneration = 0;
  QString FLastCodecAnswer;  // on this connection
  QObject FContext;          // scheduled calls die with the engine
};
