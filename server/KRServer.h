// The radio-side engine: joins the TCP transport, the login check and the two audio
// components. Captured radio audio goes to every logged-in client; client audio is played
// into the radio; the first login settles the capture format; PTT requests go to the owner.
//
// Opus is spoken only with clients that named an Opus codec (this project's own). Capture
// runs an Opus setting as Opus only while every logged-in user did so; otherwise as PCM8, the
// format an existing client makes of any name it does not know. A login that turns it from
// one to the other sends the new codec block to the users already there (who all speak
// Opus), and so does the return to Opus once the last user that did not has been gone for
// CodecHoldOffMs: a user logging in and out again and again costs the listeners one switch,
// not one per visit. Client audio is played as Opus only from a client that named Opus,
// otherwise as PCM8.
//
// One voice at a time goes into the transmitter (the transport decides whose); a new voice
// starts a new stream at the playback device.
//
// Everything runs on the main event loop, like the transport and the audio components.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "KRAuthentication.h"
#include "KRLevel.h"
#include "KRServerNetwork.h"
#include "KRTrafficRate.h"
#include "KRTypes.h"

class TKRAudio;

class TKRServer {
 public:
  static constexpr uint16_t DefaultAudioPort = KRProtocol::DefaultPort;
  static constexpr int TrafficIntervalMs = 1000;
  // How often a playback device that would not open is tried again while audio arrives.
  static constexpr int DefaultPlaybackRetryMs = 1000;
  // How long capture stays PCM8 after the last user that needs it has gone, and at least
  // after its last change, before it returns to Opus.
  static constexpr int DefaultCodecHoldOffMs = 5000;
  // Milliseconds on a monotonic clock; replaceable so tests can move time.
  using TClock = std::function<int64_t()>;
  static inline const QString PlaybackSource = QStringLiteral("Playback device");
  static inline const QString KeyingSource = QStringLiteral("PTT");

  TKRServer();
  ~TKRServer();
  TKRServer(const TKRServer&) = delete;
  TKRServer& operator=(const TKRServer&) = delete;

  // True while the server is meant to listen; writing starts or stops the transport.
  bool GetActive() const { return FActive; }
  void SetActive(bool Value);

  bool GetAudioActive() const { return FAudioActive; }

  // The peaks of the clients' audio played into the radio and of the radio's audio sent.
  TLevelMeter ReceiveLevel;
  TLevelMeter TransmitLevel;

  TKRAudio* GetAudioInput() const { return FAudioInput; }
  void SetAudioInput(TKRAudio* Value);
  TKRAudio* GetAudioOutput() const { return FAudioOutput; }
  void SetAudioOutput(TKRAudio* Value) { FAudioOutput = Value; }

  TKRAuthentication& GetAuthentication() { return FAuthentication; }
  TKRServerNetwork& GetServerSocket() { return FServerSocket; }
  const TKRServerNetwork& GetServerSocket() const { return FServerSocket; }

  // Tells every client goodbye and closes both audio components (program end).
  void Shutdown();
  // The radio was unkeyed without the keying client (the PTT time-out): the listeners hear
  // the radio again, whatever that client still believes.
  void EndTransmission() { FTransmitting = false; }
  // The radio was unkeyed because its control link was lost: the client that holds PTT, and
  // it alone, is told ClientText and must key again (its audio is not played till then); the
  // listeners hear the radio again. False when no client holds PTT.
  bool ReleaseKeying(const QString& ClientText) {
    EndTransmission();
    return FServerSocket.ReleaseKeying(ClientText);
  }

  static QString FormatRate(uint32_t Bytes) { return KRNet::FormatRate(Bytes); }

  // Handed to the transport at each start; the transport clamps values above 49151.
  uint16_t AudioPort = DefaultAudioPort;
  // The TLS port (0: none) and whether the plain port stays shut; handed over the same way.
  uint16_t TlsPort = 0;
  bool PlainPortOff = false;
  // The UDP port of this project's clients' voice datagrams: -1 the TCP port's number, 0 off.
  int UdpPort = -1;
  // The certificate and key the TLS port shows from the next start.
  void SetTlsIdentity(const KRTlsIdentity::TIdentity& Identity) {
    FServerSocket.SetTlsIdentity(Identity);
  }
  // When true, captured audio also goes out while a client transmits.
  bool BroadcastAudioOnTX = false;
  // A playback device that cannot open is tried again at most this often.
  int PlaybackRetryMs = DefaultPlaybackRetryMs;
  int CodecHoldOffMs = DefaultCodecHoldOffMs;
  void SetClock(TClock Clock);
  // Part of the published interface; the server engine never changes it.
  TConnectionStatus ConnectionStatus = TConnectionStatus::cNone;

  TActiveEvent OnServerActive;
  TExceptionEvent OnNetworkException;
  TExceptionEvent OnException;
  TConnectedUsersEvent OnConnectedUsers;
  TActiveEvent OnAudioActive;
  TNotifyEvent OnCodecChange;
  TActiveEvent OnPTT;
  TTrafficEvent OnNetworkTraffic;
  TConnectionStatusEvent OnConnectionStatus;  // never raised by the server
  // The playback device into the radio: once when it cannot be opened (Error, the device's
  // own text), once when it opens again after that (Info); and audio that was not played
  // (Warning: from users without the transmitter, or beyond what playback takes), at most
  // once a DropReportMs for each kind, with the count since the last report.
  TReportEvent OnPlaybackReport;
  static constexpr int64_t DropReportMs = 60 * 1000;
  // PTT released because the keying client sent no audio for the keying-silence limit (a
  // warning with whose and how long).
  TReportEvent OnKeyingReport;

 private:
  void DoAudioInputData(void* Buffer, uint32_t Size);
  void DoAudioInputException(const QString& Message);
  void DoNetworkActive(bool Active);
  void DoNetworkAudioStream(void* Buffer, uint32_t Size);
  void DoNetworkConnectedUsers(int Count, const QString& Text);
  void DoNetworkCodecRequest(const QString& Command, bool& ValidLogin, QString& User,
                             QString& CodecMessage);
  void DoNetworkException(const QString& Message);
  void DoNetworkLoginRequest(const QString& Command, bool& ValidLogin, QString& User,
                             QString& CodecMessage);
  void DoNetworkPTT(bool Active);
  void DoTrafficTimer();

  void FollowCaptureFormat(uint32_t BufferSize);
  void ReportDrops();
  // Capture runs Opus only while everyone logged in (and Newcomer, whose login is being
  // answered) speaks it; a change reopens capture and tells the others. True when it changed.
  bool FollowOpusListeners(const TClientInfo* Newcomer);
  // Runs the return to Opus that the hold-off put off, when it is due.
  void DoCodecHoldTimer();
  int64_t OpusReturnDue() const;
  void StopOpusWait();
  QString CodecAnswer(const TClientInfo* Client) const;
  void FollowOpusTalker();
  bool OpenPlayback();
  void OpenCapture();
  void SetAudioActive(bool Value);

  TKRAuthentication FAuthentication;
  TKRServerNetwork FServerSocket;
  QTimer FTrafficTimer;
  QTimer FCodecHoldTimer;
  TClock FClock;
  TKRAudio* FAudioInput = nullptr;
  TKRAudio* FAudioOutput = nullptr;

  bool FActive = false;
  bool FAudioActive = false;
  bool FTransmitting = false;
  uint32_t FBytesReceived = 0;
  uint32_t FBytesTransmitted = 0;
  // Capture's last switch between Opus and PCM8, and since when a return to Opus waits (it
  // does while FOpusWaitSince is set).
  int64_t FCodecSwitchedAt = 0;
  std::optional<int64_t> FOpusWaitSince;
  const TClientInfo* FTalker = nullptr;  // whose audio was played last
  // One kind of dropped audio as last reported: the count then, and when.
  struct TDropReport {
    uint64_t Count = 0;
    std::optional<int64_t> At;
  };
  TDropReport FOffFloorReport, FUnfitReport;
  // What the transport's byte rate was last worked out from: the capture buffer's size and
  // the codec's current sample rate and buffer length.
  struct TCaptureShape {
    uint32_t BufferSize = 0, SamplesPerSec = 0, BufferLength = 0;
    bool operator==(const TCaptureShape&) const = default;
  };
  TCaptureShape FCaptureShape;
  // A failure episode of the playback device: reported when it starts and when it ends, and
  // the device is tried again only now and then in between.
  bool FPlaybackFailed = false;
  QString FPlaybackError;  // what the last open attempt said; empty when it said nothing
  QElapsedTimer FPlaybackTried;
};
