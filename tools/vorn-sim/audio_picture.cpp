/*
 * Draws two stacked bands, played over recorded, on a 1200-pixel-wide BGRA canvas and writes the
 * result as a PNG. In each band, DrawBand splits the stereo PCM into channels and plots the
 * waveform, the level per piece and the slip per piece into three panels. ToneSlips walks the
 * samples in 10 ms pieces and matches 32-sample windows against the tone near the place it
 * predicts. It carries the slip from piece to piece, so one step in the stream shows as a lasting
 * offset.
 */
#include "tools/vorn-sim/audio_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "sim/audio/tone_analysis.h"
#include "tools/vorn-sim/png_file.h"

namespace vorn::sim {
namespace {

constexpr uint32_t kWidth = 1200;
constexpr uint32_t kWaveHeight = 160, kLevelHeight = 100, kSlipHeight = 100, kGap = 6;
constexpr uint32_t kBandHeight = kWaveHeight + kLevelHeight + kSlipHeight + 2 * kGap;
// Each band is 160 + 100 + 100 + 2 * 6 = 372 rows, so the canvas is 2 * 372 + 3 * 6 = 762 rows.
constexpr uint32_t kHeight = 2 * kBandHeight + 3 * kGap;
constexpr size_t kWindow = 32;       // samples that place a sample in the tone
constexpr double kWaveMs = 5;        // of waveform shown
constexpr double kLowestDbfs = -60;  // the level panel's bottom
constexpr double kLeastSlipMs = 50;  // the slip panel spans at least this each way
constexpr uint32_t kPieceMs = 10;    // level and slip are taken per piece of this

// The field order matches the byte order Set writes, so the PNG's pixels are blue, green, red,
// alpha.
struct Colour {
  uint8_t b, g, r;
};
constexpr Colour kBackground{0x20, 0x20, 0x20}, kPanel{0x30, 0x2C, 0x2C}, kGrid{0x50, 0x50, 0x50},
    kExpected{0x90, 0x90, 0x90}, kLeft{0xFF, 0xA0, 0x40}, kRight{0x40, 0x90, 0xFF};

class Canvas {
 public:
  Canvas() : pixels_(size_t{kWidth} * kHeight * 4) { Fill(0, 0, kWidth, kHeight, kBackground); }
  void Set(int x, int y, Colour c) {
    // Points off the canvas are dropped here, so Line and Plot may pass any coordinates.
    if (x < 0 || y < 0 || x >= static_cast<int>(kWidth) || y >= static_cast<int>(kHeight)) return;
    uint8_t* p = &pixels_[(size_t(y) * kWidth + size_t(x)) * 4];
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
    p[3] = 0xFF;
  }
  void Fill(uint32_t x, uint32_t y, uint32_t w, uint32_t h, Colour c) {
    for (uint32_t j = y; j < y + h; ++j)
      for (uint32_t i = x; i < x + w; ++i) Set(static_cast<int>(i), static_cast<int>(j), c);
  }
  // Integer line stepping: each pass moves x, y or both toward the end point, and both end points
  // are drawn.
  void Line(int x0, int y0, int x1, int y1, Colour c) {
    const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    int err = dx + dy;
    for (;;) {
      Set(x0, y0, c);
      if (x0 == x1 && y0 == y1) return;
      const int e2 = 2 * err;
      if (e2 >= dy) {
        err += dy;
        x0 += sx;
      }
      if (e2 <= dx) {
        err += dx;
        y0 += sy;
      }
    }
  }
  const uint8_t* data() const { return pixels_.data(); }

 private:
  std::vector<uint8_t> pixels_;
};

// A panel: |values| across its width, |top| at its top edge and |bottom| at its bottom one.
void Plot(Canvas& c, uint32_t y0, uint32_t h, const std::vector<double>& values, double top,
          double bottom, Colour colour) {
  // A panel with top equal to bottom would divide by zero in y_of.
  if (values.empty() || top == bottom) return;
  const auto y_of = [&](double v) {
    // Values beyond the range are pinned to an edge. Rows run from y0 + 1 to y0 + h - 2, leaving
    // one row free at each edge; for h = 160, t = 1 lands on y0 + 158.
    const double t = std::clamp((top - v) / (top - bottom), 0.0, 1.0);
    return static_cast<int>(y0 + 1 + t * (h - 3));
  };
  int px = -1, py = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    // A NaN ends the current line, so the next value starts a new one with a single point.
    if (std::isnan(values[i])) {
      px = -1;
      continue;
    }
    // With 240 values, value 239 lands at x = 1199. A lone value sits at x = 0.
    const int x = values.size() == 1 ? 0 : static_cast<int>(i * (kWidth - 1) / (values.size() - 1));
    const int y = y_of(values[i]);
    if (px >= 0)
      c.Line(px, py, x, y, colour);
    else
      c.Set(x, y, colour);
    px = x;
    py = y;
  }
}

// All-zero or empty input returns its size.
size_t LeadingSilence(const std::vector<int16_t>& s) {
  size_t i = 0;
  while (i < s.size() && s[i] == 0) ++i;
  return i;
}

// Only up to kWindow samples are compared, fewer near the end of the samples. A negative place
// never matches.
bool Matches(const audio::Tone& tone, uint32_t ch, const std::vector<int16_t>& s, size_t pos,
             int64_t place) {
  if (place < 0) return false;
  const size_t end = std::min(s.size(), pos + kWindow);
  for (size_t i = pos; i < end; ++i)
    if (s[i] != tone.Sample(static_cast<uint64_t>(place) + (i - pos), ch)) return false;
  return true;
}

// One stream's band.
void DrawBand(Canvas& c, uint32_t y0, const audio::Tone& tone, const std::vector<uint8_t>& pcm) {
  const uint32_t rate = tone.format.rate;
  const uint32_t wave_y = y0, level_y = y0 + kWaveHeight + kGap,
                 slip_y = level_y + kLevelHeight + kGap;
  c.Fill(0, wave_y, kWidth, kWaveHeight, kPanel);
  c.Fill(0, level_y, kWidth, kLevelHeight, kPanel);
  c.Fill(0, slip_y, kWidth, kSlipHeight, kPanel);
  // The middle of the waveform, -20 and -40 dBFS, and no slip.
  c.Fill(0, wave_y + kWaveHeight / 2, kWidth, 1, kGrid);
  // These rows match y_of for a top of 0 and a bottom of -60: -20 dBFS gives 20/60 * 97 = 32, plus
  // 1.
  for (double db : {-20.0, -40.0})
    c.Fill(0, level_y + static_cast<uint32_t>(db / kLowestDbfs * (kLevelHeight - 3)) + 1, kWidth, 1,
           kGrid);
  c.Fill(0, slip_y + kSlipHeight / 2, kWidth, 1, kGrid);

  // At 48000 Hz, wave is 240 samples and piece is 480 samples.
  const size_t wave = static_cast<size_t>(rate * kWaveMs / 1000);
  const size_t piece = size_t{rate} * kPieceMs / 1000;
  std::vector<std::vector<double>> slips(2);
  // Both channels share one scale: at least 50 ms, or 1.1 times the largest slip seen. That is why
  // the slips are plotted only after both channels are read.
  double most = kLeastSlipMs;
  for (uint32_t ch = 0; ch < 2; ++ch) {
    const std::vector<int16_t> s = audio::ChannelSamples(pcm.data(), pcm.size(), 2, ch);
    const Colour colour = ch ? kRight : kLeft;
    // Waveform: the tone as it should be from its first place, then what came.
    const audio::ToneAnalysis a = audio::AnalyseTone(tone, ch, s);
    const size_t lead = LeadingSilence(s);
    std::vector<double> expected, got;
    // Without a found tone, expected stays empty and no grey line is drawn.
    for (size_t i = 0; i < wave && lead + i < s.size(); ++i) {
      if (a.found) expected.push_back(tone.Sample(a.first_index + i, ch));
      got.push_back(s[lead + i]);
    }
    // Padding with NaN to wave samples keeps a short stream on the same x scale as a long one.
    std::vector<double> stretched(wave, NAN), shown(wave, NAN);
    std::copy(expected.begin(), expected.end(), stretched.begin());
    std::copy(got.begin(), got.end(), shown.begin());
    Plot(c, wave_y, kWaveHeight, stretched, 32768, -32768, kExpected);
    Plot(c, wave_y, kWaveHeight, shown, 32768, -32768, colour);
    // Level per piece.
    std::vector<double> level;
    for (size_t i = 0; i + piece <= s.size(); i += piece) {
      double sum = 0;
      for (size_t k = i; k < i + piece; ++k) sum += double(s[k]) * s[k];
      const double rms = std::sqrt(sum / static_cast<double>(piece));
      // A silent piece sits at -60 dBFS. A trailing partial piece is not measured.
      level.push_back(rms > 0 ? 20 * std::log10(rms / 32767.0) : kLowestDbfs);
    }
    Plot(c, level_y, kLevelHeight, level, 0, kLowestDbfs, colour);
    // Slip per piece, in ms.
    for (int64_t v : ToneSlips(tone, ch, s)) {
      slips[ch].push_back(v * 1000.0 / rate);
      most = std::max(most, std::abs(v * 1000.0 / rate) * 1.1);
    }
  }
  for (uint32_t ch = 0; ch < 2; ++ch)
    Plot(c, slip_y, kSlipHeight, slips[ch], most, -most, ch ? kRight : kLeft);
}

}  // namespace

std::vector<int64_t> ToneSlips(const audio::Tone& tone, uint32_t ch,
                               const std::vector<int16_t>& s) {
  std::vector<int64_t> out;
  // A rate of 0 is taken as 1, and piece is at least one sample, so the loop always advances.
  const uint32_t rate = tone.format.rate ? tone.format.rate : 1;
  const size_t piece = std::max<size_t>(1, size_t{rate} * kPieceMs / 1000);
  const size_t lead = LeadingSilence(s);
  const audio::ToneAnalysis a = audio::AnalyseTone(tone, ch, s);
  // The tone's place of sample i is first + (i - start) + slip.
  const int64_t first = static_cast<int64_t>(a.first_index);
  const int64_t start = static_cast<int64_t>(lead);
  int64_t slip = 0;
  const int64_t reach = rate;  // a second each way
  for (size_t i = 0; i + piece <= s.size(); i += piece) {
    // j skips the leading silence and any zeros in the piece. A silent piece, a missing tone or
    // fewer than kWindow samples left repeats the last slip.
    size_t j = std::max(i, lead);
    while (j < i + piece && s[j] == 0) ++j;
    if (!a.found || j >= i + piece || j + kWindow > s.size()) {
      out.push_back(slip);
      continue;
    }
    // For example, first = 1000, lead = 200, j = 680 and slip = 0 give place 1480.
    const int64_t place = first + (static_cast<int64_t>(j) - start) + slip;
    if (!Matches(tone, ch, s, j, place)) {
      // The search goes outward, trying behind before ahead at each distance, so the nearest match
      // wins. With no match within a second, the slip stays as it was.
      for (int64_t d = 1; d <= reach; ++d) {
        if (Matches(tone, ch, s, j, place - d)) {
          slip -= d;
          break;
        }
        if (Matches(tone, ch, s, j, place + d)) {
          slip += d;
          break;
        }
      }
    }
    out.push_back(slip);
  }
  return out;
}

bool WriteAudioPicture(const std::string& path, const audio::Tone& tone,
                       const std::vector<uint8_t>& played, const std::vector<uint8_t>& recorded,
                       std::string* error) {
  Canvas c;
  // The bands start at rows 6 and 384.
  DrawBand(c, kGap, tone, played);
  DrawBand(c, kGap + kBandHeight + kGap, tone, recorded);
  return WritePng(path, c.data(), kWidth, kHeight, kWidth * 4, error);
}

}  // namespace vorn::sim
