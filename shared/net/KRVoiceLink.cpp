/*
 * Seals the frames this end sends and opens what the peer sends. FPlain is one scratch buffer for
 * the plaintext of every datagram built or read, so each call fills it and finishes with it before
 * the next call. FRecent holds the last few frames, newest first, for later datagrams to repeat.
 * Open hands voice to the receiver, pings and pongs to the path, and reports to the redundancy
 * control and the loss figure. Deliver drains the receiver.
 */
#include "KRVoiceLink.h"

#include <algorithm>
#include <span>

TKRVoiceLink::TKRVoiceLink(const KRVoiceKeys::TKeys& Keys, uint32_t Session, bool IsClient)
    : FChannel(Keys, Session, IsClient), FPath(IsClient) {}

bool TKRVoiceLink::SealVoice(const void* Data, qsizetype Size, int64_t NowUs, QByteArray& Out) {
  if (Size <= 0 || Size > 65535)
    return false;
  return SealVoice(QByteArray(static_cast<const char*>(Data), Size), NowUs, Out);
}

bool TKRVoiceLink::SealVoice(const QByteArray& Data, int64_t NowUs, QByteArray& Out) {
  const qsizetype Size = Data.size();
  if (Size <= 0 || Size > 65535)
    return false;
  // Microseconds become 48 kHz ticks, e.g. NowUs 1,000,000 gives 48000; the uint32_t value wraps.
  TSent Frame{static_cast<uint32_t>(NowUs * TicksPerSecond / 1000000), Data};
  KRDatagram::TVoiceFrame Frames[KRDatagram::MaxFrames];
  Frames[0] = {Frame.Capture, Frame.Data.constData(), Frame.Data.size()};
  int Count = 1;
  // A datagram larger than a path's packets travels as IP fragments, and one lost fragment
  // loses it all: repeats go only while the datagram stays within one packet (PCM at high
  // rates gets none; a frame too large for one packet still goes, alone).
  qsizetype Bytes =
      KRDatagram::MinSize + KRDatagram::VoiceHeaderSize + KRDatagram::FrameHeaderSize + Size;
  // No more repeats than frames kept: with redundancy 2 and only one earlier frame sent, one
  // repeat goes.
  const int Repeats = std::min(FRedundancy.Redundancy(), static_cast<int>(FRecent.size()));
  // Count counts only placed frames because the size check comes before placing and break skips
  // the loop's ++Count. The current frame in slot 0 always goes.
  for (int i = 0; i < Repeats; ++i, ++Count) {
    Bytes += KRDatagram::FrameHeaderSize + FRecent[i].Data.size();
    if (Bytes > MaxUnfragmentedSize)
      break;
    Frames[Count] = {FRecent[i].Capture, FRecent[i].Data.constData(), FRecent[i].Data.size()};
  }
  // The sequence advances even when building or sealing fails.
  const uint32_t Sequence = ++FSequence;
  const bool Built = KRDatagram::BuildVoice(Sequence, std::span(Frames, size_t(Count)), FPlain) &&
                     FChannel.Seal(KRDatagram::TType::Voice, FPlain, Out);
  // The frame is kept after building, so a datagram never repeats its own frame, and it is kept
  // even when sealing failed. The cap of MaxFrames-1 leaves room in Frames for the current frame
  // plus every repeat.
  FRecent.push_front(std::move(Frame));
  if (FRecent.size() > size_t(KRDatagram::MaxFrames - 1))
    FRecent.pop_back();
  return Built;
}

bool TKRVoiceLink::SealPing(KRDatagram::TType Type, const KRDatagram::TPing& Ping,
                            QByteArray& Out) {
  KRDatagram::BuildPing(Ping, FPlain);
  return FChannel.Seal(Type, FPlain, Out);
}

bool TKRVoiceLink::SealReport(QByteArray& Out) {
  const KRDatagram::TReport Report = FReceiver.TakeReport();
  // A second in which nothing was expected, duplicated or late sends no report.
  if (Report.Expected == 0 && Report.Duplicate == 0 && Report.Late == 0)
    return false;
  KRDatagram::BuildReport(Report, FPlain);
  return FChannel.Seal(KRDatagram::TType::Report, FPlain, Out);
}

std::optional<KRDatagram::TType> TKRVoiceLink::Open(const char* Data, qsizetype Size, int64_t NowUs,
                                                    KRDatagram::TPing* Answer) {
  const auto Type = FChannel.Open(Data, Size, FPlain);
  if (!Type)
    return std::nullopt;
  // Authentic and new: the path is alive whatever the plaintext turns out to hold.
  FPath.OnDatagram(NowUs);
  switch (*Type) {
    case KRDatagram::TType::Voice: {
      const auto Voice = KRDatagram::ReadVoice(FPlain.constData(), FPlain.size());
      if (!Voice)
        return std::nullopt;
      FReceiver.Push(*Voice, NowUs);
      break;
    }
    case KRDatagram::TType::Hello:
    case KRDatagram::TType::Ping:
    case KRDatagram::TType::Pong: {
      const auto Ping = KRDatagram::ReadPing(FPlain.constData(), FPlain.size());
      if (!Ping)
        return std::nullopt;
      if (*Type == KRDatagram::TType::Pong) {
        FPath.OnPong(NowUs, *Ping);
      } else {
        // A Hello is answered like a Ping; the pong is built even when the caller passes no
        // Answer.
        const KRDatagram::TPing Pong = FPath.OnPing(NowUs, *Ping);
        if (Answer)
          *Answer = Pong;
      }
      break;
    }
    case KRDatagram::TType::Report: {
      const auto Report = KRDatagram::ReadReport(FPlain.constData(), FPlain.size());
      if (!Report)
        return std::nullopt;
      FRedundancy.OnReport(*Report);
      // A report that counts our frames proves the peer hears us as well as a pong does.
      if (Report->Expected > Report->Lost)
        FPath.OnPeerHearsUs(NowUs);
      // With nothing expected the last figure stands, and there is no division by zero. For
      // example, Expected 50 and Concealed 5 give 10%.
      if (Report->Expected > 0)
        FVoiceLossPercent = 100.0 * Report->Concealed / Report->Expected;
      break;
    }
  }
  return Type;
}

void TKRVoiceLink::Deliver(int64_t NowUs, const std::function<void(const QByteArray&)>& Play) {
  TKRVoiceReceiver::TFrame Frame;
  // Missing places are not played, only skipped.
  while (FReceiver.Pull(NowUs, Frame))
    if (!Frame.Missing)
      Play(Frame.Data);
}
