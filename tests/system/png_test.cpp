// vorn-sim's pictures: what it writes through libpng decodes back to exactly the picture given
// (BGRA rows with a pitch of their own in, RGB in the file), for flat, striped and noisy
// pictures; a file it cannot write is refused with a message and leaves nothing behind. The
// audio run's picture shows a stream's slip against its tone as steps where silence was put in
// or samples lost.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim/audio/tone.h"
#include "tools/vorn-sim/audio_picture.h"
#include "tools/vorn-sim/png_file.h"

namespace vorn::sim {
namespace {

namespace fs = std::filesystem;

// A folder of its own under the test's temporary folder, removed at the end.
class PngTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorn-png-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(PngTest, PixelsDecodeBackExactly) {
  struct Case {
    uint32_t w, h;
    int kind;  // 0 flat, 1 stripes, 2 noise
  };
  for (Case c :
       {Case{1, 1, 0}, Case{640, 4, 0}, Case{37, 29, 1}, Case{200, 50, 2}, Case{11000, 3, 1}}) {
    const uint32_t pitch = c.w * 4 + 8;
    std::vector<uint8_t> bgra(size_t{pitch} * c.h);
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < c.h; ++y)
      for (uint32_t x = 0; x < c.w; ++x)
        for (int k = 0; k < 4; ++k) {
          seed = seed * 1103515245u + 12345u;
          bgra[y * pitch + x * 4 + k] = c.kind == 0   ? static_cast<uint8_t>(40 + k)
                                        : c.kind == 1 ? static_cast<uint8_t>((x / 3 + k) * 17)
                                                      : static_cast<uint8_t>(seed >> 24);
        }
    const std::string path = Path("picture.png");
    std::string error;
    ASSERT_TRUE(WritePng(path, bgra.data(), c.w, c.h, pitch, &error)) << error;
    std::vector<uint8_t> back;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(ReadPng(path, &back, &w, &h, &error)) << error;
    ASSERT_EQ(w, c.w);
    ASSERT_EQ(h, c.h);
    ASSERT_EQ(back.size(), size_t{w} * h * 4);
    for (uint32_t y = 0; y < c.h; ++y)
      for (uint32_t x = 0; x < c.w; ++x) {
        for (int k = 0; k < 3; ++k)
          ASSERT_EQ(back[(size_t{y} * w + x) * 4 + k], bgra[y * pitch + x * 4 + k])
              << c.w << "x" << c.h << " at " << x << "," << y;
        // The fourth byte is not kept: the file is opaque RGB.
        ASSERT_EQ(back[(size_t{y} * w + x) * 4 + 3], 0xFF);
      }
    if (c.kind == 0) {
      EXPECT_LT(fs::file_size(path), 200u + c.h * 8);  // flat pictures shrink
    }
  }
}

TEST_F(PngTest, AFileThatCannotBeWrittenOrReadIsRefusedWithItsPath) {
  const std::vector<uint8_t> bgra(4 * 4 * 4, 0x55);
  std::string error;
  // A folder that does not exist, and a file standing where a folder should be.
  std::ofstream(Path("plain-file")) << "x";
  for (const std::string& path : {Path("missing/picture.png"), Path("plain-file/picture.png")}) {
    error.clear();
    EXPECT_FALSE(WritePng(path, bgra.data(), 4, 4, 16, &error)) << path;
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(path));
  }
  // A file that is not a PNG picture, a damaged one and a missing one.
  const std::string good = Path("good.png");
  ASSERT_TRUE(WritePng(good, bgra.data(), 4, 4, 16, &error)) << error;
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bytes.resize(bytes.size() - 20);  // cut inside the pixel stream
  std::ofstream(Path("cut.png"), std::ios::binary) << bytes;
  std::vector<uint8_t> back;
  uint32_t w = 0, h = 0;
  for (const std::string& path : {Path("plain-file"), Path("cut.png"), Path("none.png")}) {
    error.clear();
    EXPECT_FALSE(ReadPng(path, &back, &w, &h, &error)) << path;
    EXPECT_NE(error.find(path), std::string::npos) << error;
  }
}

TEST_F(PngTest, TheAudioPictureShowsSilencePutInAndSamplesLostAsSteps) {
  audio::Tone tone;  // 48000 Hz, 997 and 1499 Hz
  const uint32_t rate = tone.format.rate;
  // 40 ms of leading silence, the tone from sample 0; at 0.5 s 40 ms of silence put in, at
  // 1.0 s 10 ms of the tone lost; 1.5 s in all.
  std::vector<uint8_t> recorded(size_t{rate} / 25 * 4, 0);
  uint64_t place = 0;
  auto tone_for = [&](uint64_t frames) {
    const std::vector<uint8_t> pcm = audio::RenderTone(tone, place, frames);
    recorded.insert(recorded.end(), pcm.begin(), pcm.end());
    place += frames;
  };
  tone_for(rate / 2 - rate / 25);
  recorded.resize(recorded.size() + size_t{rate} / 25 * 4, 0);
  tone_for(rate / 2 - rate / 25);
  place += rate / 100;
  tone_for(rate / 2);
  const std::vector<uint8_t> played = audio::RenderTone(tone, 0, rate);

  for (uint32_t ch = 0; ch < 2; ++ch) {
    const std::vector<int64_t> slips =
        ToneSlips(tone, ch, audio::ChannelSamples(recorded.data(), recorded.size(), 2, ch));
    ASSERT_EQ(slips.size(), 150u);  // a slip per 10 ms
    // Pieces 4-49 on time, 54-99 40 ms behind, 101 on 30 ms behind (10 ms lost).
    for (size_t i : {0u, 4u, 49u}) EXPECT_EQ(slips[i], 0) << ch << " at piece " << i;
    for (size_t i : {54u, 99u}) EXPECT_EQ(slips[i], -int64_t{rate} / 25) << ch << " at " << i;
    for (size_t i : {101u, 149u})
      EXPECT_EQ(slips[i], -int64_t{rate} / 25 + rate / 100) << ch << " at " << i;
    // The played tone came whole: no slip anywhere.
    for (int64_t v :
         ToneSlips(tone, ch, audio::ChannelSamples(played.data(), played.size(), 2, ch)))
      ASSERT_EQ(v, 0);
  }

  std::string error;
  const std::string path = Path("audio.png");
  ASSERT_TRUE(WriteAudioPicture(path, tone, played, recorded, &error)) << error;
  std::vector<uint8_t> back;
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(ReadPng(path, &back, &w, &h, &error)) << error;
  EXPECT_EQ(w, 1200u);
  EXPECT_GT(h, 600u);
  EXPECT_FALSE(WriteAudioPicture(Path("missing/audio.png"), tone, played, recorded, &error));
}

}  // namespace
}  // namespace vorn::sim
