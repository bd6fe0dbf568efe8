/*
 * Signal helpers for the adaptive playback buffer. Energy gives a mean-square level. Two
 * correlation searches find the lag at which the audio repeats, for looping when the queue runs
 * dry, or the skip after which it matches again, for draining. A raised-cosine blend joins the
 * pieces.
 */
#include "KRPlayoutDsp.h"

#include <algorithm>
#include <cmath>

namespace KRPlayoutDsp {
namespace {

// Mono sample j (channels summed): cheap, and good enough to compare shapes.
inline int32_t Mono(const int16_t* Frames, int64_t J, uint16_t Channels) {
  if (Channels == 1)
    return Frames[J];
  // Any channel count other than 1 is read as interleaved stereo, with the two samples summed.
  return Frames[J * 2] + Frames[J * 2 + 1];
}

// Normalised correlation of two stretches of Window frames.
double Similarity(const int16_t* A, const int16_t* B, uint32_t Window, uint16_t Channels) {
  double ab = 0, bb = 0;
  for (uint32_t j = 0; j < Window; ++j) {
    const double a = Mono(A, j, Channels), b = Mono(B, j, Channels);
    ab += a * b;
    bb += b * b;
  }
  // Only B's energy divides, so the score grows with how well B's shape lines up with A. A silent
  // B scores 0.
  return bb > 0 ? ab / std::sqrt(bb) : 0.0;
}

}  // namespace

double Energy(const int16_t* Frames, uint32_t Count, uint16_t Channels) {
  if (Count == 0)
    return 0;
  double sum = 0;
  const uint32_t n = Count * Channels;
  for (uint32_t i = 0; i < n; ++i) sum += double(Frames[i]) * Frames[i];
  return sum / n;
}

uint32_t BestPeriod(const int16_t* End, uint32_t MinLag, uint32_t MaxLag, uint32_t Window,
                    uint16_t Channels) {
  const int16_t* now = End - int64_t(Window) * Channels;
  uint32_t best = MaxLag;
  double bestScore = -1e300;
  for (uint32_t lag = MinLag; lag <= MaxLag; ++lag) {
    const double score = Similarity(now, now - int64_t(lag) * Channels, Window, Channels);
    // Lags run upward and only a strictly higher score replaces the best, so the shortest of
    // equally good lags wins.
    if (score > bestScore) {
      bestScore = score;
      best = lag;
    }
  }
  return best;
}

uint32_t BestSkip(const int16_t* Frames, uint32_t MinSkip, uint32_t MaxSkip, uint32_t Window,
                  uint16_t Channels) {
  uint32_t best = MaxSkip;
  double bestScore = -1e300;
  // Longer skips win ties: they drain more for the same audibility.
  for (uint32_t skip = MaxSkip + 1; skip-- > MinSkip;) {
    const double score = Similarity(Frames, Frames + int64_t(skip) * Channels, Window, Channels);
    if (score > bestScore) {
      bestScore = score;
      best = skip;
    }
  }
  return best;
}

void CrossFade(int16_t* Out, const int16_t* From, const int16_t* To, uint32_t Count,
               uint16_t Channels) {
  for (uint32_t j = 0; j < Count; ++j) {
    // The half-frame offset keeps the weight strictly between 0 and 1: with Count 2, To gets about
    // 0.15 and then 0.85.
    const float w = 0.5f - 0.5f * std::cos(float(M_PI) * (j + 0.5f) / Count);
    for (uint16_t c = 0; c < Channels; ++c) {
      const uint32_t i = j * Channels + c;
      Out[i] = static_cast<int16_t>(std::lround(From[i] * (1.0f - w) + To[i] * w));
    }
  }
}

}  // namespace KRPlayoutDsp
