// The worker thread's steps on a started station over the chip model: the first run's
// discovery and child creation, a restart that repeats none of it, TestFunctions, the two
// driver models, the functions the chip reports absent, the jacks and their changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/debug.h"
#include "platform/kernel/interfaces.h"
#include "platform/kernel/power.h"
#include "protocol/guids.h"
#include "protocol/vendor_request.h"
#include "sim/chip/chip_profile.h"
#include "sim/chip/station_requests.h"
#include "station/bus/child_pdos.h"
#include "station/device/worker.h"
#include "tests/station/child_module.h"
#include "tests/station/station_machine.h"

namespace vorn::station::testing {
namespace {

using chip::Chip;

class WorkerTest : public StationMachineTest {
 protected:
  void SetUp() override {
    StationMachineTest::SetUp();
    kernel::debug::Clear();
  }
  // A chip with the display (0) and audio (3) functions, both jacks able to report.
  void MakeChip(ULONG cmd_version = 8) {
    chip::ChipProfile p = chip::MakeProfile({});
    p.device_values[chip::kDeviceValueCmdVersion] = cmd_version;
    chip_ = std::make_unique<Chip>(std::move(p));
    chip_->functions().SetFunction(0, 0x1D5C, 0x2000, u"Display");
    chip_->functions().SetFunction(3, 0x1D5C, 0x3000, u"Audio");
    chip_->functions().SetJack(0, true, true, 1);
    chip_->functions().SetJack(1, true, true, 0);
  }
  StationExtension* Start() {
    if (!chip_) MakeChip();
    Boot();
    InstallTestModule();
    node_ = Attach(*chip_);
    StationExtension* s = node_ ? Ext(node_) : nullptr;
    EXPECT_NE(s, nullptr);
    EXPECT_TRUE(WaitFor(
        [] { return !kernel::interfaces::Enabled(protocol::kMainControlInterfaceGuid).empty(); }));
    EXPECT_TRUE(WaitFor([&] { return Thd().size() && Thd().back() == kThdServing; }));
    return s;
  }
  void TearDown() override {
    bus_.reset();
    StationMachineTest::TearDown();
  }
  static std::vector<ULONG> Thd() { return Steps(0x80, u"ThdState"); }
  // The worker stores the count atomically while the test reads it.
  static ULONG Active(StationExtension* s) {
    return __atomic_load_n(&s->ActiveFunctionCount, __ATOMIC_SEQ_CST);
  }
  static void SetByte(const char16_t* name, UCHAR v) {
    kernel::registry::SetValue(ParametersPath(), name, REG_BINARY, &v, 1);
  }
  static void SetDword(const char16_t* name, ULONG v) {
    kernel::registry::SetValue(ParametersPath(), name, REG_DWORD, &v, 4);
  }
  size_t Asked(UCHAR request) { return chip_->log().CountVendor(request); }
  static void PostEnumerate(StationExtension* s) {
    WriteFlag(s->EnumerateRequest, 1);
    KeSetEvent(&s->WorkerKickEvent, 0, FALSE);
  }

  std::unique_ptr<Chip> chip_;
  kernel::pnp::DevNode* node_ = nullptr;
};

TEST_F(WorkerTest, TheFirstRunDiscoversAndARestartRepeatsNoneOfIt) {
  StationExtension* s = Start();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Thd(), (std::vector<ULONG>{0, 1, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(Steps(0x80, u"ThdError"), std::vector<ULONG>{});
  EXPECT_EQ(s->WorkerInitialised, 1);
  EXPECT_EQ(std::u16string(s->FirmwareKeyPath), u"Parameters\\Firmware\\VS3000");
  EXPECT_EQ(s->DeviceRomAutoUpdateFlags, 7);
  // The ROM replies were armed (1) and the automatic update ran once (3), with no path set.
  EXPECT_EQ(Steps(0x80, u"RomState"), (std::vector<ULONG>{1, 3}));
  EXPECT_TRUE(WaitFor([] { return Module().creates == 2; }))
      << "display and audio children; the microphone's jack is empty";
  EXPECT_EQ(Active(s), 3u) << "display, audio and the microphone";
  EXPECT_EQ(s->ChildFunctions[0].ProductId, 0x2000);
  EXPECT_EQ(s->ChildFunctions[8].ProductId, 0x3001) << "the microphone made from audio";
  EXPECT_EQ(s->Jacks[0].Exists, 1);
  EXPECT_EQ(s->Jacks[1].Exists, 1);
  EXPECT_EQ(s->JackState, 1);

  size_t reads = Asked(protocol::ReqReadFunctionInfo);
  EXPECT_EQ(reads, 2u) << "SupportPDOs 0x109: functions 0 and 3 are read, 8 is made";
  kernel::registry::ClearHistory();
  StopStationTimer(s);
  ASSERT_EQ(StartStationTimer(s), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([] { return Thd().size() && Thd().back() == kThdServing; }));
  std::vector<ULONG> restart = Thd();
  EXPECT_EQ(restart, (std::vector<ULONG>{10, 2, 1, 3, 8, 9}));
  EXPECT_EQ(Asked(protocol::ReqReadFunctionInfo), reads);
  EXPECT_EQ(Steps(0x80, u"RomState"), std::vector<ULONG>{}) << "no update on a restart";

  // A restart still serves one enumeration request, and only one.
  PostEnumerate(s);
  ASSERT_TRUE(WaitFor([&] { return Asked(protocol::ReqReadFunctionInfo) == 2 * reads; }));
  ASSERT_TRUE(WaitFor([] { return Thd().back() == kThdCreatingChildren; }));
  PostEnumerate(s);
  ASSERT_TRUE(WaitFor([&] { return ReadFlag(s->EnumerateRequest) == 0; }));
  StopStationTimer(s);  // the worker has served the kick before it ends
  EXPECT_EQ(Asked(protocol::ReqReadFunctionInfo), 2 * reads);
  EXPECT_EQ(Module().creates, 2) << "the children made at the first run are not made twice";
}

TEST_F(WorkerTest, TestFunctionsSkipsDiscoveryAndEnablesTheMainInterface) {
  SetByte(u"TestFunctions", 1);
  StationExtension* s = Start();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Thd(), (std::vector<ULONG>{0, 1, 3, 4, 5, 8, 9}));
  EXPECT_EQ(Asked(protocol::ReqReadFunctionInfo), 0u);
  EXPECT_EQ(Module().creates, 0);
}

TEST_F(WorkerTest, DriverModelTwoDiscoversOnlyOnTheFirstEnumerationRequest) {
  SetDword(u"DriverModel", 2);
  StationExtension* s = Start();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Thd(), (std::vector<ULONG>{0, 1, 3, 4, 5, 8, 9}));
  EXPECT_EQ(Asked(protocol::ReqReadFunctionInfo), 0u);
  PostEnumerate(s);
  ASSERT_TRUE(WaitFor([] { return Module().creates == 2; }));
  EXPECT_EQ(Asked(protocol::ReqReadFunctionInfo), 2u);
  PostEnumerate(s);
  ASSERT_TRUE(WaitFor([&] { return ReadFlag(s->EnumerateRequest) == 0; }));
  StopStationTimer(s);  // the worker has served the kick before it ends
  EXPECT_EQ(Asked(protocol::ReqReadFunctionInfo), 2u);
}

TEST_F(WorkerTest, AbsentFunctionsAreClearedAndNotCounted) {
  SetDword(u"SupportPDOs", 0x17F);  // every function the chip can report, 1 and 7 never read
  MakeChip();
  std::array<uint8_t, chip::kFunctionDescriptorBytes> ffff{};
  ffff[0] = ffff[1] = 0xFF;
  ffff[2] = 0x34;
  chip_->functions().SetFunctionBytes(2, ffff);                // vendor 0xFFFF
  chip_->functions().SetFunction(4, 0, 0x1234, u"NoVendor");   // vendor 0
  chip_->functions().SetFunction(5, 0x1D5C, 0, u"NoProduct");  // valid vendor, product 0
  StationExtension* s = Start();
  ASSERT_NE(s, nullptr);
  for (ULONG i : {2u, 4u}) {
    EXPECT_EQ(s->ChildFunctions[i].VendorId, 0) << i;
    EXPECT_EQ(s->ChildFunctions[i].ProductId, 0) << i;
  }
  EXPECT_EQ(s->ChildFunctions[5].VendorId, 0x1D5C);
  EXPECT_EQ(Active(s), 3u) << "display, audio, microphone; 5 has no product id";
  EXPECT_EQ(Asked(protocol::ReqReadFunctionInfo), 6u) << "0, 2, 3, 4, 5 and 6";
}

TEST_F(WorkerTest, AFailedDescriptorReadEndsDiscoveryAndTheWorkerGoesOn) {
  MakeChip();
  chip_->script().OnRequest(protocol::ReqReadFunctionInfo,
                            chip::ScriptAction{chip::ScriptKind::kStall});
  StationExtension* s = Start();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Steps(0x80, u"ThdError"), std::vector<ULONG>{6});
  EXPECT_EQ(Asked(protocol::ReqReadFunctionInfo), 1u);
  EXPECT_EQ(Asked(protocol::ReqReadJackInfo), 0u);
  EXPECT_EQ(Active(s), 0u);
  EXPECT_EQ(Module().creates, 0) << "no function was read, so no child is made";
}

// An erased descriptor (vendor 0xFFFF) read before a later read fails: the function is absent
// all the same, and the children made from the half-done discovery leave it out.
TEST_F(WorkerTest, AnAbsentFunctionReadBeforeAFailedReadGetsNoChild) {
  MakeChip();
  std::array<uint8_t, chip::kFunctionDescriptorBytes> erased;
  erased.fill(0xFF);
  chip_->functions().SetFunctionBytes(0, erased);
  chip_->script().OnRequest(protocol::ReqReadFunctionInfo, {chip::ScriptKind::kNormal, 1});
  chip_->script().OnRequest(protocol::ReqReadFunctionInfo, {chip::ScriptKind::kStall, 1});
  StationExtension* s = Start();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Steps(0x80, u"ThdError"), std::vector<ULONG>{6});
  EXPECT_EQ(Asked(protocol::ReqReadFunctionInfo), 2u);
  EXPECT_EQ(s->ChildFunctions[0].VendorId, 0);
  EXPECT_EQ(s->ChildFunctions[0].ProductId, 0);
  EXPECT_FALSE(ChildExists(s, 0));
  EXPECT_EQ(Module().creates, 0);
}

struct JackCase {
  const char* name;
  ULONG cmd_version;
  bool jack0, jack1;
  UCHAR mic_only;
  USHORT mic_product;  // descriptor 8
  USHORT audio_product;
};
void PrintTo(const JackCase& c, std::ostream* os) { *os << c.name; }

class JackDiscoveryTest : public WorkerTest, public ::testing::WithParamInterface<JackCase> {};

TEST_P(JackDiscoveryTest, JacksDecideAudioAndMicrophone) {
  const JackCase& c = GetParam();
  MakeChip(c.cmd_version);
  chip_->functions().SetJack(0, c.jack0, true, 1);
  chip_->functions().SetJack(1, c.jack1, true, 1);
  StationExtension* s = Start();
  ASSERT_NE(s, nullptr);
  const bool asked = c.cmd_version >= 2;  // an older chip has no audio: no jack is asked
  EXPECT_EQ(Asked(protocol::ReqReadJackInfo), asked ? 2u : 0u);
  EXPECT_EQ(s->Jacks[0].Exists, asked && c.jack0);
  EXPECT_EQ(s->Jacks[1].Exists, asked && c.jack1);
  EXPECT_EQ(s->MicOnly, c.mic_only);
  EXPECT_EQ(s->ChildFunctions[8].ProductId, c.mic_product);
  EXPECT_EQ(s->ChildFunctions[3].ProductId, c.audio_product);
}

INSTANTIATE_TEST_SUITE_P(Jacks, JackDiscoveryTest,
                         ::testing::Values(JackCase{"both", 8, true, true, 0, 0x3001, 0x3000},
                                           JackCase{"headphone_only", 8, true, false, 0, 0, 0x3000},
                                           JackCase{"microphone_only", 8, false, true, 1, 0,
                                                    0x3000},
                                           JackCase{"old_command_set", 1, true, true, 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, AJackChangeWhileTheWorkerRunsMakesTheAudioChild) {
  MakeChip();
  chip_->functions().SetJack(0, true, true, 0);  // nothing plugged in at the start
  StationExtension* s = Start();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->Jacks[0].DetectionOn, 1);
  ASSERT_TRUE(WaitFor([] { return Module().creates == 1; })) << "the display child alone";
  EXPECT_FALSE(ChildExists(s, 3));
  chip_->SetJackState(1);  // the status word tells the station
  ASSERT_TRUE(WaitFor([&] { return ChildExists(s, 3); }));
  EXPECT_EQ(Module().creates, 2);
  EXPECT_EQ(s->Jacks[0].State[1], 1);
}

// A headphone pulled out while the station is stopped: the discovery after the START reads the
// jack empty, and plugging it in again later makes the audio child. The state the station
// followed before the STOP is not the jack's state any more.
TEST_F(WorkerTest, AJackEmptiedWhileStoppedIsFollowedAfterTheStart) {
  StationExtension* s = Start();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(WaitFor([&] { return ChildExists(s, kAudioFunctionIndex); }));
  ASSERT_EQ(kernel::pnp::Stop(node_), STATUS_SUCCESS);
  chip_->functions().SetJackPlugged(0, 0);
  ASSERT_EQ(kernel::pnp::Start(node_), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] {
    return ReadFlag(s->RecreateChildren) == 0 && Thd().back() == kThdServing && ChildExists(s, 0);
  }));
  EXPECT_FALSE(ChildExists(s, kAudioFunctionIndex));
  EXPECT_EQ(ReadFlag(s->JackState), 0);
  chip_->functions().SetJackPlugged(0, 1);
  chip_->SetJackState(1);
  EXPECT_TRUE(WaitFor([&] { return ChildExists(s, kAudioFunctionIndex); }));
}

// Jack 0's state reply with bits beyond its own three (0x41): only bits 0-2 are jack 0's in
// JackState, bit 6 is the microphone jack's. Taken whole, the microphone would count as plugged
// from discovery on, and plugging it in would change nothing the worker follows.
TEST_F(WorkerTest, JackZerosStateKeepsToItsOwnBits) {
  MakeChip();
  chip_->functions().SetJack(0, true, true, 0x41);
  chip_->functions().SetJack(1, true, true, 0);  // the microphone jack empty
  StationExtension* s = Start();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(WaitFor([] { return Module().creates == 2; })) << "display and audio";
  EXPECT_EQ(ReadFlag(s->JackState), 0x01);
  EXPECT_FALSE(ChildExists(s, kMicrophoneFunctionIndex));
  chip_->SetJackState(0x41);  // the microphone plugged in
  EXPECT_TRUE(WaitFor([&] { return ChildExists(s, kMicrophoneFunctionIndex); }));
}

// A sleep while the first run's discovery waits for a request the chip holds: the worker ends,
// and the run after the wake discovers again and makes the children. Real-time speed, so the
// chip's hold (five attempts of 2 s) outlasts the test's step from seeing it to the sleep.
TEST_F(WorkerTest, ASleepDuringTheFirstDiscoveryLeavesItToTheNextRun) {
  clock::ScopedSpeed real_time{1};
  MakeChip();
  chip_->script().OnRequest(protocol::ReqReadFunctionInfo,
                            {chip::ScriptKind::kTimeOut, chip::ScriptAction::kForever});
  Boot();
  InstallTestModule();
  node_ = Attach(*chip_);
  StationExtension* s = node_ ? Ext(node_) : nullptr;
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(WaitFor([&] { return chip_->HeldTransfers() == 1; }));
  StopStationTimer(s);  // what a sleep does
  chip_->script().Clear();
  EXPECT_EQ(Module().creates, 0);
  EXPECT_EQ(s->WorkerInitialised, 0);
  kernel::registry::ClearHistory();
  ASSERT_EQ(StartStationTimer(s), STATUS_SUCCESS);
  EXPECT_TRUE(WaitFor([] { return Module().creates == 2; })) << "no discovery after the wake";
  EXPECT_TRUE(WaitFor([] { return Thd().size() && Thd().back() == kThdServing; }));
  EXPECT_EQ(Thd(), (std::vector<ULONG>{1, 3, 5, 6, 7, 8, 9})) << "no second ROM update";
  EXPECT_EQ(s->WorkerInitialised, 1);
}

// A stop that comes while the first run discovers the chip's functions (a sleep, a surprise
// removal) ends the worker without ever offering the control interface: an application would
// see the station arrive and go at once, and open a station that is going away.
TEST_F(WorkerTest, AStopDuringDiscoveryOffersNoInterface) {
  clock::ScopedSpeed real_time{1};
  MakeChip();
  chip_->script().OnRequest(protocol::ReqReadFunctionInfo,
                            {chip::ScriptKind::kTimeOut, chip::ScriptAction::kForever});
  std::atomic<int> arrivals{0};
  const int follow = kernel::interfaces::Follow(
      nullptr, [&](const GUID&, const WString&, bool arrived) { arrivals += arrived ? 1 : 0; });
  Boot();
  InstallTestModule();
  node_ = Attach(*chip_);
  StationExtension* s = node_ ? Ext(node_) : nullptr;
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(WaitFor([&] { return chip_->HeldTransfers() == 1; }));
  StopStationTimer(s);
  chip_->script().Clear();
  kernel::interfaces::Unfollow(follow);
  EXPECT_EQ(arrivals, 0) << "no control interface offered by a worker that is stopping";
  const std::vector<ULONG> steps = Thd();
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), kThdStopped);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), kThdInterface), 0) << "no interface step";
  // The next run discovers and offers the interface as a first run does.
  ASSERT_EQ(StartStationTimer(s), STATUS_SUCCESS);
  EXPECT_TRUE(WaitFor([] { return Thd().size() && Thd().back() == kThdServing; }));
  EXPECT_EQ(s->WorkerInitialised, 1);
  EXPECT_FALSE(kernel::interfaces::Enabled(protocol::kMainControlInterfaceGuid).empty());
}

// An NS-mode station comes back in NS mode on the NS interface, the main one off, after a PnP
// STOP and START and after a sleep and wake.
TEST_F(WorkerTest, NsModeAndItsInterfaceSurviveARestart) {
  SetByte(u"SupportNS", 1);
  chip::ChipProfile p = chip::MakeProfile({});
  p.device_values[chip::kDeviceValueCmdVersion] = 8;
  p.station.computer_info = chip::MakeComputerInfo(0x0102);
  chip_ = std::make_unique<Chip>(std::move(p));
  Boot();
  InstallTestModule();
  node_ = Attach(*chip_);
  StationExtension* s = node_ ? Ext(node_) : nullptr;
  ASSERT_NE(s, nullptr);
  auto ns_served = [&] {
    return ReadFlag(s->NsMode) == 1 &&
           !kernel::interfaces::Enabled(protocol::kNsControlInterfaceGuid).empty() &&
           kernel::interfaces::Enabled(protocol::kMainControlInterfaceGuid).empty() &&
           Thd().size() && Thd().back() == kThdServing && ReadFlag(s->RecreateChildren) == 0;
  };
  ASSERT_TRUE(WaitFor(ns_served));
  for (bool sleep : {false, true}) {
    SCOPED_TRACE(sleep ? "sleep and wake" : "stop and start");
    kernel::registry::ClearHistory();
    if (sleep) {
      ASSERT_EQ(kernel::power::SetSystemState(PowerSystemSleeping3), STATUS_SUCCESS);
      ASSERT_EQ(kernel::power::SetSystemState(PowerSystemWorking), STATUS_SUCCESS);
    } else {
      ASSERT_EQ(kernel::pnp::Stop(node_), STATUS_SUCCESS);
      ASSERT_EQ(kernel::pnp::Start(node_), STATUS_SUCCESS);
    }
    EXPECT_TRUE(WaitFor(ns_served));
    EXPECT_EQ(Active(s), 0u) << "NS mode has no functions";
  }
  kernel::power::WaitWakeUpsDone();
}

// A stop of the real worker in the pause after the ROM update (10 ms at real-time speed, the
// stop comes as soon as the worker is seen in it): the worker ends at once, nothing of the
// first run after the pause happens, and the run after the restart discovers and makes the
// children.
TEST_F(WorkerTest, AStopInTheRomPauseLeavesDiscoveryToTheNextRun) {
  clock::ScopedSpeed real_time{1};
  MakeChip();
  Boot();
  InstallTestModule();
  node_ = Attach(*chip_);
  StationExtension* s = node_ ? Ext(node_) : nullptr;
  ASSERT_NE(s, nullptr);
  auto seen = [](ULONG step) {
    const std::vector<ULONG> steps = Thd();
    return std::find(steps.begin(), steps.end(), step) != steps.end();
  };
  ASSERT_TRUE(WaitFor([&] { return seen(kThdRomPause); }));
  StopStationTimer(s);
  EXPECT_EQ(Thd().back(), kThdStopped);
  if (!seen(kThdDiscovering)) {
    EXPECT_EQ(Module().creates, 0);
    EXPECT_EQ(s->WorkerInitialised, 0);
  }
  kernel::registry::ClearHistory();
  ASSERT_EQ(StartStationTimer(s), STATUS_SUCCESS);
  EXPECT_TRUE(WaitFor([] { return Module().creates == 2; })) << "no discovery after the restart";
  EXPECT_TRUE(WaitFor([] { return Thd().size() && Thd().back() == kThdServing; }));
  EXPECT_EQ(s->WorkerInitialised, 1);
}

// A stop of the real worker in the loop's wait ends it, and the station serves again after
// the restart. (The pause, discovery and the ROM update's waits have their own tests.)
TEST_F(WorkerTest, AStopWhileServingEndsTheWorkerAndARestartServesAgain) {
  StationExtension* s = Start();
  ASSERT_NE(s, nullptr);
  kernel::registry::ClearHistory();
  StopStationTimer(s);
  EXPECT_EQ(Thd(), (std::vector<ULONG>{10, 2}));
  kernel::registry::ClearHistory();
  ASSERT_EQ(StartStationTimer(s), STATUS_SUCCESS);
  EXPECT_TRUE(WaitFor([] { return Thd().size() && Thd().back() == kThdServing; }));
}

}  // namespace
}  // namespace vorn::station::testing
