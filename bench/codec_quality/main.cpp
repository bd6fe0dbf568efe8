// What each codec costs and gives: bit rate on the wire, CPU per second of audio for encoding
// and decoding, and how close the received signal is to the sent one.
//
// Signals: a speech-like mix (tones of a few formant-like frequencies under a syllable-rate
// envelope, plus noise band-limited to 300-3000 Hz), and a voice sample from espeak-ng when it
// is installed (made at run time, nothing is stored). Each codec runs at its own rate through
// the coders the programs use; the reference is the same signal at that rate.
//
// Measures, received against sent after aligning the codec's delay:
//   SNR       signal to error power over the whole signal, dB (waveform match)
//   segSNR    mean of per-20 ms SNRs, each clamped to -10..35 dB, over the active frames
//   LSD       log-spectral distance in 300-3400 Hz over 20 ms frames, dB (lower is better);
//             it does not punish phase, which a perceptual coder changes freely
//
// Usage: codec_quality [seconds]   (default 10; CPU figures loop until 2 s of CPU are spent)
#include <opus.h>
#include <speex/speex_resampler.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "wave/KRGsm610.h"
#include "wave/KROpus.h"

namespace {

using TSignal = std::vector<int16_t>;

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// ---- signals ----

// Noise through a cascade of biquad band-pass sections (300-3000 Hz), tones with a slow
// syllable envelope; the mix peaks near -6 dBFS.
TSignal SpeechLike(uint32_t Rate, double Seconds) {
  const size_t n = size_t(Rate * Seconds);
  std::mt19937 rng(42);
  std::normal_distribution<double> gauss(0, 1);
  std::vector<double> noise(n);
  for (double& x : noise) x = gauss(rng);
  auto biquad = [&](double F, bool HighPass) {
    const double w = 2 * M_PI * F / Rate, c = std::cos(w), a = std::sin(w) / (2 * 0.7071);
    double b0 = HighPass ? (1 + c) / 2 : (1 - c) / 2, b1 = HighPass ? -(1 + c) : 1 - c, b2 = b0;
    const double a0 = 1 + a, a1 = -2 * c, a2 = 1 - a;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& x : noise) {
      const double y = (b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2) / a0;
      x2 = x1, x1 = x, y2 = y1, y1 = y, x = y;
    }
  };
  for (int i = 0; i < 2; ++i) biquad(300, true), biquad(3000, false);
  const double tones[][2] = {{180, 0.25}, {540, 0.2}, {900, 0.15}, {1300, 0.1}, {2300, 0.06}};
  TSignal out(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / Rate;
    const double envelope = 0.55 + 0.45 * std::sin(2 * M_PI * 4 * t) * std::sin(2 * M_PI * 0.7 * t);
    double s = 0;
    for (const auto& tone : tones)
      s += tone[1] * std::sin(2 * M_PI * tone[0] * (1 + 0.02 * std::sin(2 * M_PI * 3 * t)) * t);
    s = envelope * (s + 0.08 * noise[i]);
    out[i] = int16_t(std::clamp(s * 16000, -32767.0, 32767.0));
  }
  return out;
}

bool ReadWav16Mono(const std::string& Path, TSignal& Out, uint32_t& Rate) {
  FILE* f = std::fopen(Path.c_str(), "rb");
  if (!f)
    return false;
  std::vector<uint8_t> b;
  uint8_t buf[4096];
  size_t k;
  while ((k = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + k);
  std::fclose(f);
  auto u32 = [&](size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
  };
  auto u16 = [&](size_t at) { return uint16_t(b[at] | b[at + 1] << 8); };
  if (b.size() < 44 || std::string(b.begin(), b.begin() + 4) != "RIFF")
    return false;
  size_t at = 12;
  uint16_t channels = 0, bits = 0;
  while (at + 8 <= b.size()) {
    const std::string id(b.begin() + at, b.begin() + at + 4);
    const uint32_t size = u32(at + 4);
    if (id == "fmt ") {
      channels = u16(at + 10);
      Rate = u32(at + 12);
      bits = u16(at + 22);
    } else if (id == "data") {
      if (channels != 1 || bits != 16)
        return false;
      const size_t bytes = std::min<size_t>(size, b.size() - at - 8);
      Out.resize(bytes / 2);
      for (size_t i = 0; i < Out.size(); ++i) Out[i] = int16_t(u16(at + 8 + 2 * i));
      return true;
    }
    at += 8 + size + (size & 1);
  }
  return false;
}

TSignal Resample(const TSignal& In, uint32_t From, uint32_t To) {
  if (From == To)
    return In;
  int err = 0;
  SpeexResamplerState* r = speex_resampler_init(1, From, To, 10, &err);
  TSignal out(size_t(double(In.size()) * To / From) + 64);
  spx_uint32_t inLen = spx_uint32_t(In.size()), outLen = spx_uint32_t(out.size());
  speex_resampler_process_int(r, 0, In.data(), &inLen, out.data(), &outLen);
  speex_resampler_destroy(r);
  // Skip the filter's delay so the result lines up with the input.
  out.resize(outLen);
  return out;
}

// The voice repeated to the requested length, levelled to peak near -3 dBFS.
bool Voice(double Seconds, TSignal& Out, uint32_t& Rate) {
  const std::string path = "/tmp/kavrel-bench-voice-" + std::to_string(getpid()) + ".wav";
  const std::string cmd =
      "espeak-ng -v en-us -s 150 -w " + path +
      " 'CQ CQ CQ, this is Delta Lima one Alpha Bravo Charlie calling and standing by. "
      "Your signal is five and nine, the weather here is sunny, seventy three and good bye.'"
      " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0)
    return false;
  TSignal v;
  const bool ok = ReadWav16Mono(path, v, Rate);
  std::remove(path.c_str());
  if (!ok || v.empty())
    return false;
  int peak = 1;
  for (int16_t s : v) peak = std::max(peak, std::abs(int(s)));
  const size_t n = size_t(Seconds * Rate);
  Out.resize(n);
  for (size_t i = 0; i < n; ++i) Out[i] = int16_t(v[i % v.size()] * (23000.0 / peak));
  return true;
}

// ---- codecs (each one stream, encoded and decoded in its own frames) ----

struct TCodecRun {
  std::string Name;
  uint32_t Rate;
  uint32_t FrameSamples;  // per audio frame on the wire
  // Encodes one frame into bytes; decodes one frame's bytes to samples.
  std::function<std::vector<uint8_t>(const int16_t*)> Encode;
  std::function<void(const std::vector<uint8_t>&, int16_t*)> Decode;
  std::function<void()> Reset;
};

TCodecRun Pcm8() {
  TCodecRun c{"PCM8 (8 bit)", 8000, 320, {}, {}, [] {}};
  c.Encode = [](const int16_t* pcm) {
    std::vector<uint8_t> out(320);
    for (int i = 0; i < 320; ++i) out[i] = uint8_t((pcm[i] >> 8) + 128);
    return out;
  };
  c.Decode = [](const std::vector<uint8_t>& in, int16_t* pcm) {
    for (int i = 0; i < 320; ++i) pcm[i] = int16_t((in[i] - 128) << 8);
  };
  return c;
}

TCodecRun Gsm() {
  auto enc = std::make_shared<TGsm610Encoder>();
  auto dec = std::make_shared<TGsm610Decoder>();
  TCodecRun c{"GSM 06.10 8 kHz", 8000, KRGsm::SamplesPerBlock, {}, {}, {}};
  c.Encode = [enc](const int16_t* pcm) {
    std::vector<uint8_t> out(KRGsm::BlockBytes);
    enc->EncodeBlock(pcm, out.data());
    return out;
  };
  c.Decode = [dec](const std::vector<uint8_t>& in, int16_t* pcm) {
    dec->DecodeBlock(in.data(), pcm);
  };
  c.Reset = [enc, dec] { enc->Reset(), dec->Reset(); };
  return c;
}

// Through the project's own coder classes, so the settings measured are the ones shipped.
TCodecRun Opus(uint32_t Rate, uint16_t Kbps, uint32_t FrameMs) {
  const uint32_t frame = Rate / 1000 * FrameMs;
  auto enc = std::make_shared<std::unique_ptr<TOpusEncoder>>(
      std::make_unique<TOpusEncoder>(Rate, frame, Kbps));
  auto dec = std::make_shared<TOpusDecoder>(Rate);
  TCodecRun c{"Opus " + std::to_string(Rate / 1000) + " kHz " + std::to_string(Kbps) + " kb/s " +
                  std::to_string(FrameMs) + " ms",
              Rate,
              frame,
              {},
              {},
              {}};
  c.Encode = [enc](const int16_t* pcm) {
    std::vector<uint8_t> out(KROpus::MaxPacketBytes);
    out.resize((*enc)->Encode(pcm, out.data(), uint32_t(out.size())));
    return out;
  };
  c.Decode = [dec, frame](const std::vector<uint8_t>& in, int16_t* pcm) {
    dec->Decode(in.data(), uint32_t(in.size()), pcm, frame);
  };
  c.Reset = [enc, dec, Rate, frame, Kbps] {
    *enc = std::make_unique<TOpusEncoder>(Rate, frame, Kbps);
    dec->Reset();
  };
  return c;
}

// ---- measures ----

// The lag (received behind sent) that matches best, by cross-correlation over a window.
size_t BestLag(const TSignal& Sent, const TSignal& Got, size_t MaxLag) {
  size_t best = 0;
  double bestC = -1e300;
  const size_t from = Sent.size() / 4, len = std::min<size_t>(Sent.size() / 2, 48000);
  for (size_t lag = 0; lag <= MaxLag; ++lag) {
    double c = 0;
    for (size_t i = from; i < from + len && i + lag < Got.size(); ++i)
      c += double(Sent[i]) * Got[i + lag];
    if (c > bestC)
      bestC = c, best = lag;
  }
  return best;
}

void Fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j)
      std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2 * M_PI / len);
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> wn = 1;
      for (size_t j = 0; j < len / 2; ++j, wn *= w) {
        const auto u = a[i + j], v = a[i + j + len / 2] * wn;
        a[i + j] = u + v, a[i + j + len / 2] = u - v;
      }
    }
  }
}

struct TFidelity {
  double Snr = 0, SegSnr = 0, Lsd = 0;
};

TFidelity Measure(const TSignal& Sent, const TSignal& Got, uint32_t Rate) {
  const size_t lag = BestLag(Sent, Got, Rate / 20);
  // Skip the first half second: every coder needs a moment to settle.
  const size_t from = Rate / 2, to = std::min(Sent.size(), Got.size() - lag);
  double sig = 0, err = 0;
  for (size_t i = from; i < to; ++i) {
    const double e = double(Got[i + lag]) - Sent[i];
    sig += double(Sent[i]) * Sent[i], err += e * e;
  }
  TFidelity f;
  f.Snr = 10 * std::log10(sig / std::max(err, 1.0));
  // Segments of 20 ms; the LSD's window is a power of two around it.
  const size_t seg = Rate / 50;
  size_t nfft = 1;
  while (nfft < seg) nfft <<= 1;
  double segSum = 0, lsdSum = 0;
  int segs = 0, lsdSegs = 0;
  double level = sig / std::max<size_t>(1, to - from);
  for (size_t at = from; at + nfft <= to; at += seg) {
    double s = 0, e = 0;
    for (size_t i = at; i < at + seg; ++i) {
      const double d = double(Got[i + lag]) - Sent[i];
      s += double(Sent[i]) * Sent[i], e += d * d;
    }
    if (s / seg < level / 100)  // a pause: 20 dB under the mean
      continue;
    segSum += std::clamp(10 * std::log10(s / std::max(e, 1.0)), -10.0, 35.0);
    ++segs;
    std::vector<std::complex<double>> a(nfft), b(nfft);
    for (size_t i = 0; i < nfft; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / (nfft - 1));
      a[i] = Sent[at + i] * w, b[i] = Got[at + i + lag] * w;
    }
    Fft(a), Fft(b);
    double d2 = 0;
    int bins = 0;
    for (size_t k = 1; k < nfft / 2; ++k) {
      const double hz = double(k) * Rate / nfft;
      if (hz < 300 || hz > 3400)
        continue;
      const double pa = std::norm(a[k]) + 1e-3, pb = std::norm(b[k]) + 1e-3;
      const double d = 10 * std::log10(pa / pb);
      d2 += d * d, ++bins;
    }
    lsdSum += std::sqrt(d2 / std::max(bins, 1)), ++lsdSegs;
  }
  f.SegSnr = segs ? segSum / segs : 0;
  f.Lsd = lsdSegs ? lsdSum / lsdSegs : 0;
  return f;
}

struct TResult {
  double WireKbps = 0, EncodeMsPerS = 0, DecodeMsPerS = 0;
  TFidelity Speech, Voice;
  bool HasVoice = false;
};

// Encodes and decodes the whole signal; bytes on the wire count each frame's body and its
// 4-byte length.
TSignal RoundTrip(TCodecRun& C, const TSignal& In, uint64_t* WireBytes, size_t* Frames) {
  C.Reset();
  TSignal out(In.size(), 0);
  uint64_t bytes = 0;
  size_t frames = 0;
  for (size_t at = 0; at + C.FrameSamples <= In.size(); at += C.FrameSamples) {
    const std::vector<uint8_t> packet = C.Encode(&In[at]);
    bytes += packet.size() + 4;
    ++frames;
    C.Decode(packet, &out[at]);
  }
  if (WireBytes)
    *WireBytes = bytes;
  if (Frames)
    *Frames = frames;
  return out;
}

// CPU per second of audio: the whole signal coded again and again until 2 s of CPU are spent.
void Cpu(TCodecRun& C, const TSignal& In, TResult& R) {
  const double seconds = double(In.size()) / C.Rate;
  std::vector<std::vector<uint8_t>> packets;
  double enc = 0, dec = 0;
  int rounds = 0;
  TSignal out(C.FrameSamples);
  while (enc + dec < 2.0 && rounds < 200) {
    C.Reset();
    packets.clear();
    double t0 = CpuSeconds();
    for (size_t at = 0; at + C.FrameSamples <= In.size(); at += C.FrameSamples)
      packets.push_back(C.Encode(&In[at]));
    double t1 = CpuSeconds();
    for (const auto& p : packets) C.Decode(p, out.data());
    double t2 = CpuSeconds();
    enc += t1 - t0, dec += t2 - t1;
    ++rounds;
  }
  R.EncodeMsPerS = 1000 * enc / (rounds * seconds);
  R.DecodeMsPerS = 1000 * dec / (rounds * seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  TSignal voice48;
  uint32_t voiceRate = 0;
  const bool haveVoice = Voice(seconds, voice48, voiceRate);

  std::vector<TCodecRun> codecs = {Pcm8(),
                                   Gsm(),
                                   Opus(16000, 16, 20),
                                   Opus(16000, 24, 20),
                                   Opus(8000, 24, 20),
                                   Opus(48000, 24, 20),
                                   Opus(16000, 24, 60)};
  std::printf("# Codec figures (%.0f s of audio per signal%s)\n\n", seconds,
              haveVoice ? "; voice: espeak-ng" : "; espeak-ng not found, no voice sample");
  std::printf(
      "| codec | on the wire kb/s | encode ms CPU per s | decode ms CPU per s | "
      "speech-like SNR / segSNR / LSD | voice SNR / segSNR / LSD |\n");
  std::printf("|---|---:|---:|---:|---|---|\n");
  for (TCodecRun& c : codecs) {
    TResult r;
    const TSignal speech = SpeechLike(c.Rate, seconds);
    uint64_t bytes = 0;
    const TSignal got = RoundTrip(c, speech, &bytes, nullptr);
    r.WireKbps = bytes * 8.0 / 1000.0 / seconds;
    r.Speech = Measure(speech, got, c.Rate);
    if (haveVoice) {
      const TSignal v = Resample(voice48, voiceRate, c.Rate);
      r.Voice = Measure(v, RoundTrip(c, v, nullptr, nullptr), c.Rate);
    }
    Cpu(c, speech, r);
    std::printf("| %s | %.1f | %.2f | %.2f | %.1f / %.1f dB / %.2f dB | ", c.Name.c_str(),
                r.WireKbps, r.EncodeMsPerS, r.DecodeMsPerS, r.Speech.Snr, r.Speech.SegSnr,
                r.Speech.Lsd);
    if (haveVoice)
      std::printf("%.1f / %.1f dB / %.2f dB |\n", r.Voice.Snr, r.Voice.SegSnr, r.Voice.Lsd);
    else
      std::printf("- |\n");
  }

  // The encoder's effort against its cost, for the choice of complexity (the application
  // the programs use).
  std::printf("\n# Opus encoder complexity (48 kHz, 24 kb/s, 20 ms, speech-like signal)\n\n");
  std::printf("| complexity | encode ms CPU per s | speech-like segSNR / LSD |\n|---:|---:|---|\n");
  const TSignal speech48 = SpeechLike(48000, seconds);
  for (int complexity : {0, 2, 5, 8, 10}) {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
    OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(24000));
    opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(complexity));
    TSignal got(speech48.size(), 0);
    std::vector<uint8_t> packet(KROpus::MaxPacketBytes);
    double t0 = CpuSeconds();
    std::vector<std::vector<uint8_t>> packets;
    for (size_t at = 0; at + 960 <= speech48.size(); at += 960) {
      const int n = opus_encode(enc, &speech48[at], 960, packet.data(), int(packet.size()));
      packets.emplace_back(packet.begin(), packet.begin() + std::max(n, 0));
    }
    const double encCpu = CpuSeconds() - t0;
    for (size_t i = 0; i < packets.size(); ++i)
      if (opus_decode(dec, packets[i].data(), int(packets[i].size()), &got[i * 960], 960, 0) < 0)
        std::fill_n(&got[i * 960], 960, int16_t(0));
    const TFidelity f = Measure(speech48, got, 48000);
    std::printf("| %d | %.2f | %.1f dB / %.2f dB |\n", complexity, 1000 * encCpu / seconds,
                f.SegSnr, f.Lsd);
    opus_encoder_destroy(enc);
    opus_decoder_destroy(dec);
  }
  return 0;
}
