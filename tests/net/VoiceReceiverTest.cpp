// The receiving order on a simulated clock: a sender of 20 ms frames whose datagrams are lost,
// reordered or doubled on the way, and what the playback buffer gets.
#include <gtest/gtest.h>

#include <QByteArray>
#include <map>
#include <string>
#include <vector>

#include "KRVoiceReceiver.h"

using KRDatagram::TVoice;

namespace {

constexpr int64_t FrameUs = 20000;

// The sender: datagram N carries frame N and the Redundancy frames before it.
struct TSender {
  std::map<uint32_t, QByteArray> Payloads;
  int Redundancy = 0;

  const QByteArray& Payload(uint32_t Sequence) {
    QByteArray& P = Payloads[Sequence];
    if (P.isEmpty())
      P = "frame " + QByteArray::number(Sequence);
    return P;
  }
  TVoice Datagram(uint32_t Sequence) {
    TVoice Voice;
    Voice.Sequence = Sequence;
    Voice.Count = 0;
    for (int i = 0; i <= Redundancy && int64_t(Sequence) - i >= 0; ++i) {
      const QByteArray& P = Payload(Sequence - uint32_t(i));
      Voice.Frames[Voice.Count++] = {(Sequence - uint32_t(i)) * 960u, P.constData(), P.size()};
    }
    return Voice;
  }
};

// What the playback buffer saw: "3" a frame as sent, "3r" repaired, "3?" missing.
struct TPlayback {
  TKRVoiceReceiver Receiver;
  TSender* Sender;
  std::vector<std::string> Got;

  void Push(uint32_t Sequence, int64_t NowUs) {
    Receiver.Push(Sender->Datagram(Sequence), NowUs);
    PullAll(NowUs);
  }
  void PullAll(int64_t NowUs) {
    TKRVoiceReceiver::TFrame Frame;
    while (Receiver.Pull(NowUs, Frame)) {
      std::string Mark = std::to_string(Frame.Sequence);
      if (Frame.Missing) {
        Mark += "?";
        EXPECT_TRUE(Frame.Data.isEmpty());
      } else {
        EXPECT_EQ(Frame.Data, Sender->Payload(Frame.Sequence)) << Mark;
        EXPECT_EQ(Frame.Capture, Frame.Sequence * 960u);
        if (Frame.Repaired)
          Mark += "r";
      }
      Got.push_back(Mark);
    }
  }
};

using TList = std::vector<std::string>;

}  // namespace

TEST(VoiceReceiver, RedundancyRepairsLostDatagramsWithoutWaiting) {
  const struct {
    int Redundancy;
    std::vector<uint32_t> Arrive;  // datagrams in arrival order, one per 20 ms
    TList Expected;
    uint32_t Lost, Concealed, Burst;
  } Cases[] = {
      {1, {0, 1, 3, 4}, {"0", "1", "2r", "3", "4"}, 1, 0, 1},
      {2, {0, 1, 4, 5}, {"0", "1", "2r", "3r", "4", "5"}, 2, 0, 2},
      {1, {0, 1, 4, 5}, {"0", "1", "2?", "3r", "4", "5"}, 2, 1, 2},  // two lost, one copy
      {0, {0, 1, 2, 3}, {"0", "1", "2", "3"}, 0, 0, 0},
  };
  for (const auto& Case : Cases) {
    TSender Sender{{}, Case.Redundancy};
    TPlayback Playback{TKRVoiceReceiver(), &Sender, {}};
    int64_t Now = 1'000'000;
    for (uint32_t Sequence : Case.Arrive) {
      Playback.Push(Sequence, Now);
      Now += FrameUs;
    }
    // Whatever waits for a copy comes out by its deadline, and nothing after.
    if (auto Due = Playback.Receiver.Deadline())
      Playback.PullAll(*Due);
    EXPECT_FALSE(Playback.Receiver.Deadline());
    EXPECT_EQ(Playback.Got, Case.Expected) << "redundancy " << Case.Redundancy;
    const auto Report = Playback.Receiver.TakeReport();
    EXPECT_EQ(Report.Expected, uint32_t(Case.Expected.size()));
    EXPECT_EQ(Report.Lost, Case.Lost);
    EXPECT_EQ(Report.Concealed, Case.Concealed);
    EXPECT_EQ(Report.LongestBurst, Case.Burst);
    EXPECT_EQ(Report.Late + Report.Duplicate, 0u);
    EXPECT_EQ(Playback.Receiver.TakeReport(), KRDatagram::TReport{}) << "counts start anew";
  }
}

TEST(VoiceReceiver, AGapWaitsForItsHoldThenIsMarkedMissing) {
  TSender Sender;
  TPlayback Playback{TKRVoiceReceiver(15000), &Sender, {}};
  Playback.Push(0, 0);
  Playback.Push(2, 40000);
  EXPECT_EQ(Playback.Got, (TList{"0"}));
  ASSERT_EQ(Playback.Receiver.Deadline(), 55000);
  Playback.PullAll(54999);
  EXPECT_EQ(Playback.Got, (TList{"0"}));
  Playback.PullAll(55000);
  EXPECT_EQ(Playback.Got, (TList{"0", "1?", "2"}));

  // Its frame after all: late, dropped; a frame come twice: a duplicate.
  Playback.Push(1, 60000);
  Playback.Push(2, 60000);
  Playback.Push(3, 60000);
  Playback.Push(3, 60000);
  EXPECT_EQ(Playback.Got, (TList{"0", "1?", "2", "3"}));
  Playback.Receiver.NoteDuplicateDatagram();
  const auto Report = Playback.Receiver.TakeReport();
  EXPECT_EQ(Report.Late, 1u);
  EXPECT_EQ(Report.Duplicate, 3u);
  EXPECT_EQ(Report.Concealed, 1u);
}

TEST(VoiceReceiver, ReorderedAndDoubledDatagramsComeOutOnceInOrder) {
  TSender Sender{{}, 1};
  TPlayback Playback{TKRVoiceReceiver(), &Sender, {}};
  int64_t Now = 0;
  for (uint32_t Sequence : {0u, 2u, 1u, 1u, 4u, 3u, 5u, 5u, 6u}) {
    Playback.Push(Sequence, Now);
    Now += 5000;
  }
  EXPECT_EQ(Playback.Got, (TList{"0", "1r", "2", "3r", "4", "5", "6"}));
  const auto Report = Playback.Receiver.TakeReport();
  // 1 and 3 came in time as copies first; their own datagrams then arrived late.
  EXPECT_EQ(Report.Lost, 2u);
  EXPECT_EQ(Report.Concealed, 0u);
  EXPECT_EQ(Report.Late, 3u);
  EXPECT_EQ(Report.Duplicate, 1u);
}

TEST(VoiceReceiver, AHeldCopyGivesWayToTheFrameItself) {
  TSender Sender{{}, 1};
  TPlayback Playback{TKRVoiceReceiver(), &Sender, {}};
  Playback.Push(0, 0);
  Playback.Push(3, 10);  // 1 missing; 2 held as a copy, 3 held
  EXPECT_EQ(Playback.Got, (TList{"0"}));
  Playback.Push(2, 20);  // 2 itself, 1 as its copy
  EXPECT_EQ(Playback.Got, (TList{"0", "1r", "2", "3"}));
  const auto Report = Playback.Receiver.TakeReport();
  EXPECT_EQ(Report.Lost, 1u);
  EXPECT_EQ(Report.Duplicate, 0u);
}

TEST(VoiceReceiver, AJumpRestartsWithoutARowOfMissingFramesAndSequencesWrap) {
  TSender Sender;
  TPlayback Playback{TKRVoiceReceiver(), &Sender, {}};
  Playback.Push(10, 0);
  Playback.Push(12, 1);  // held, 11 missing
  Playback.Push(10 + TKRVoiceReceiver::MaxGap + 5, 2);
  EXPECT_EQ(Playback.Got, (TList{"10", "12", "47"}));
  EXPECT_FALSE(Playback.Receiver.Deadline());
  // Half the sequence space away reads as behind: late, not a jump.
  Playback.Push(47 + 0x80000001u, 3);
  EXPECT_EQ(Playback.Got, (TList{"10", "12", "47"}));
  EXPECT_EQ(Playback.Receiver.TakeReport().Late, 1u);

  // Across the wrap of the 32-bit sequence.
  TKRVoiceReceiver Receiver;
  const char Data[] = "x";
  int Count = 0;
  uint32_t Expected = 0xFFFFFFFEu;
  for (uint32_t Sequence = 0xFFFFFFFEu; Sequence != 3; ++Sequence) {
    TVoice Voice;
    Voice.Sequence = Sequence;
    Voice.Count = 1;
    Voice.Frames[0] = {Sequence, Data, 1};
    Receiver.Push(Voice, 0);
    TKRVoiceReceiver::TFrame Frame;
    while (Receiver.Pull(0, Frame)) {
      EXPECT_EQ(Frame.Sequence, Expected++);
      EXPECT_FALSE(Frame.Missing);
      ++Count;
    }
  }
  EXPECT_EQ(Count, 5);
}
