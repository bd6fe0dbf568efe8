/*
 * Pins the byte offsets of TACMWaveFormat and the numbers behind TCodec, so that a reordering or a
 * padding change fails here.
 */
#include "KRTypes.h"

#include <gtest/gtest.h>

#include <cstddef>

TEST(KRTypes, WaveFormatLayoutMatchesTheMultimediaRecord) {
  EXPECT_EQ(offsetof(TACMWaveFormat, wfx.nSamplesPerSec), 4u);
  EXPECT_EQ(offsetof(TACMWaveFormat, wfx.cbSize), 16u);
  EXPECT_EQ(offsetof(TACMWaveFormat, wSamplesPerBlock), 18u);
}

TEST(KRTypes, CodecOrderIsStable) {
  EXPECT_EQ(static_cast<int>(TCodec::PCM8), 0);
  EXPECT_EQ(static_cast<int>(TCodec::GSM610_22), 6);
  EXPECT_EQ(static_cast<int>(TCodec::OPUS48), CodecCount - 1);
}
