// The small signal steps of the adaptive playback buffer, on interleaved 16-bit frames. They
// run on the audio thread: no allocation, no lock, bounded work.
#pragma once

#include <cstdint>

namespace KRPlayoutDsp {

// Mean square of the samples (all channels), 0 for no frames.
double Energy(const int16_t* Frames, uint32_t Count, uint16_t Channels);

// The lag in [MinLag, MaxLag] at which the signal best repeats itself: the last Window frames
// before End compared with the Window frames one lag earlier. History holds at least
// MaxLag + Window frames before End. Used to loop the last period of audio when the queue runs
// dry, so the made-up sound continues the voice or tone instead of buzzing at a wrong pitch.
uint32_t BestPeriod(const int16_t* End, uint32_t MinLag, uint32_t MaxLag, uint32_t Window,
                    uint16_t Channels);

// The skip in [MinSkip, MaxSkip] after which the signal looks most like it does now: the
// Window frames at Frames compared with those at Frames + skip. Leaving out that many frames
// and cross-fading over Window frames shortens the audio by a whole number of its periods, so
// a tone or a vowel goes on without a jump. Frames holds MaxSkip + Window frames.
uint32_t BestSkip(const int16_t* Frames, uint32_t MinSkip, uint32_t MaxSkip, uint32_t Window,
                  uint16_t Channels);

// Out = From faded out and To faded in over Count frames (raised cosine).
void CrossFade(int16_t* Out, const int16_t* From, const int16_t* To, uint32_t Count,
               uint16_t Channels);

}  // namespace KRPlayoutDsp
