// The receiving path of the voice datagrams, as a server runs it: header, session lookup,
// replay window, authentication, then the plaintext's reader and the frame order. Raw inputs
// must never authenticate; so that the fuzzer also reaches what lies behind authentication,
// the target seals inputs itself with the sessions' keys when the first byte says so.
//
// Input: one mode byte, then records.
//   mode bit 0 clear (raw):   | length (BE16) | datagram bytes |  ...
//   mode bit 0 set (sealed):  | type | session | counter step (BE16) | length (BE16) | plaintext |
//                              session: bit 0 picks one of the two sessions, bit 1 an unknown
//                              id; the counter steps from the session's last (0 repeats it)
#include <QByteArray>
#include <array>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "FuzzCommon.h"
#include "KRDatagram.h"
#include "KRReplayWindow.h"
#include "KRVoiceCipher.h"
#include "KRVoiceReceiver.h"

namespace {

using namespace KRDatagram;

struct TSession {
  KRVoiceKeys::TDirectionKey Key;
  std::unique_ptr<TKRVoiceCipher> Opener;
  TKRReplayWindow Window;
  TKRVoiceReceiver Receiver;
  uint64_t LastCounter = 0;
  bool Yielded = false;
  uint32_t LastSequence = 0;
  uint32_t Restarts = 0;
};

constexpr uint32_t SessionIds[2] = {0x00000001, 0x5EC0DE42};
constexpr uint32_t UnknownId = 0x00000002;

// The Voice layout written out plainly, to compare the reader against.
std::optional<std::vector<std::pair<uint32_t, QByteArray>>> ReferenceVoice(const QByteArray& P) {
  auto U8 = [&](qsizetype I) { return uint32_t(uint8_t(P[I])); };
  if (P.size() < 5)
    return std::nullopt;
  const uint32_t Count = U8(4);
  if (Count < 1 || Count > 3)
    return std::nullopt;
  std::vector<std::pair<uint32_t, QByteArray>> Frames;
  qsizetype I = 5;
  for (uint32_t F = 0; F < Count; ++F) {
    if (I + 6 > P.size())
      return std::nullopt;
    const uint32_t Capture = U8(I) << 24 | U8(I + 1) << 16 | U8(I + 2) << 8 | U8(I + 3);
    const qsizetype Length = qsizetype(U8(I + 4) << 8 | U8(I + 5));
    I += 6;
    if (Length == 0 || I + Length > P.size())
      return std::nullopt;
    Frames.push_back({Capture, P.mid(I, Length)});
    I += Length;
  }
  if (I != P.size())
    return std::nullopt;
  return Frames;
}

void CheckVoiceReader(const QByteArray& Plain) {
  const auto Voice = ReadVoice(Plain.constData(), Plain.size());
  const auto Expected = ReferenceVoice(Plain);
  FUZZ_CHECK(bool(Voice) == bool(Expected));
  if (!Voice)
    return;
  FUZZ_CHECK(size_t(Voice->Count) == Expected->size());
  for (int i = 0; i < Voice->Count; ++i) {
    const TVoiceFrame& F = Voice->Frames[i];
    FUZZ_CHECK(F.Data >= Plain.constData() && F.Data + F.Size <= Plain.constData() + Plain.size());
    FUZZ_CHECK(F.Capture == (*Expected)[size_t(i)].first);
    FUZZ_CHECK(QByteArray(F.Data, F.Size) == (*Expected)[size_t(i)].second);
  }
}

void Drain(TSession& S, int64_t Now) {
  // A restart (in the Push just before) hands on what it held and jumps; otherwise every
  // sequence comes in turn, a missing one included.
  const bool Restarted = S.Restarts != S.Receiver.Restarts();
  S.Restarts = S.Receiver.Restarts();
  TKRVoiceReceiver::TFrame Frame;
  while (S.Receiver.Pull(Now, Frame)) {
    if (S.Yielded && !Restarted)
      FUZZ_CHECK(Frame.Sequence == S.LastSequence + 1);
    else if (S.Yielded)
      FUZZ_CHECK(!Frame.Missing && Frame.Sequence != S.LastSequence);
    FUZZ_CHECK(Frame.Missing == Frame.Data.isEmpty());
    S.Yielded = true;
    S.LastSequence = Frame.Sequence;
  }
}

// What the server does with one datagram; returns whether it authenticated.
bool Receive(std::map<uint32_t, TSession>& Sessions, const QByteArray& Datagram, int64_t Now,
             std::set<std::pair<uint32_t, uint64_t>>& Taken) {
  const auto Header = ReadHeader(Datagram.constData(), Datagram.size());
  if (!Header)
    return false;
  const auto It = Sessions.find(Header->Session);
  if (It == Sessions.end())
    return false;
  TSession& S = It->second;
  if (!S.Window.Check(Header->Counter)) {
    S.Receiver.NoteDuplicateDatagram();
    return false;
  }
  QByteArray Plain;
  if (!S.Opener->OpenDatagram(*Header, Datagram.constData(), Datagram.size(), Plain))
    return false;
  // Never the same counter twice.
  FUZZ_CHECK(Taken.insert({Header->Session, Header->Counter}).second);
  S.Window.Accept(Header->Counter);
  FUZZ_CHECK(!S.Window.Check(Header->Counter));

  switch (Header->Type) {
    case TType::Voice:
      CheckVoiceReader(Plain);
      if (const auto Voice = ReadVoice(Plain.constData(), Plain.size())) {
        S.Receiver.Push(*Voice, Now);
        Drain(S, Now);
      }
      break;
    case TType::Hello:
    case TType::Ping:
    case TType::Pong:
      if (const auto Ping = ReadPing(Plain.constData(), Plain.size()))
        FUZZ_CHECK(Plain.size() == PingSize);
      break;
    case TType::Report:
      if (const auto Report = ReadReport(Plain.constData(), Plain.size()))
        FUZZ_CHECK(Plain.size() == ReportSize);
      break;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1)
    return 0;
  const bool Sealing = Data[0] & 1;
  std::map<uint32_t, TSession> Sessions;
  for (int i = 0; i < 2; ++i) {
    TSession& S = Sessions[SessionIds[i]];
    S.Key.Key.fill(uint8_t(0x30 + i));
    S.Key.Salt.fill(uint8_t(0x60 + i));
    S.Opener = std::make_unique<TKRVoiceCipher>(S.Key, TKRVoiceCipher::TMode::Open);
  }
  std::set<std::pair<uint32_t, uint64_t>> Taken;

  const uint8_t* At = Data + 1;
  const uint8_t* End = Data + Size;
  int64_t Now = 0;
  while (At < End) {
    Now += 5000;
    QByteArray Datagram;
    if (!Sealing) {
      if (End - At < 2)
        break;
      const size_t Length = std::min<size_t>(size_t(At[0] << 8 | At[1]), size_t(End - At - 2));
      Datagram = QByteArray(reinterpret_cast<const char*>(At + 2), qsizetype(Length));
      At += 2 + Length;
      // The plaintext reader, on bytes nobody sealed, too.
      CheckVoiceReader(Datagram);
      FUZZ_CHECK(!Receive(Sessions, Datagram, Now, Taken));
    } else {
      if (End - At < 6)
        break;
      const uint8_t Type = At[0], Which = At[1];
      const uint64_t Step = uint64_t(At[2] << 8 | At[3]);
      const size_t Length = std::min<size_t>(size_t(At[4] << 8 | At[5]), size_t(End - At - 6));
      const QByteArray Plain(reinterpret_cast<const char*>(At + 6), qsizetype(Length));
      At += 6 + Length;
      const uint32_t Id = Which & 2 ? UnknownId : SessionIds[Which & 1];
      TSession& S = Sessions[SessionIds[Which & 1]];
      const uint64_t Counter = S.LastCounter + Step;
      S.LastCounter = Counter;
      // A fresh sealer: the fuzzer may repeat a counter, as a replaying attacker would.
      TKRVoiceCipher Sealer(S.Key, TKRVoiceCipher::TMode::Seal);
      THeader Header;
      Header.Type = TType(Type & 0x0F);
      Header.Session = Id;
      Header.Counter = Counter;
      if (!Sealer.SealDatagram(Header, Plain, Datagram))
        continue;
      // A type byte the format does not have: the header reader refuses the datagram.
      if (Type & 0xF0)
        Datagram[0] = char(Type);
      // An honest datagram for a known session is taken exactly when the window allows its
      // counter; one for an unknown session or with a header no reader takes, never.
      const bool Expected = !(Which & 2) && ReadHeader(Datagram.constData(), Datagram.size()) &&
                            S.Window.Check(Counter);
      FUZZ_CHECK(Receive(Sessions, Datagram, Now, Taken) == Expected);
    }
    for (auto& [Id, S] : Sessions)
      if (auto Due = S.Receiver.Deadline(); Due && *Due <= Now)
        Drain(S, Now);
  }
  for (auto& [Id, S] : Sessions) {
    Drain(S, Now + 1'000'000);
    const auto Report = S.Receiver.TakeReport();
    FUZZ_CHECK(Report.Concealed <= Report.Lost && Report.Lost <= Report.Expected);
  }
  return 0;
}
