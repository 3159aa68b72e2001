// The audio class client bound by the PnP manager to the audio and microphone children by
// their compatible id: it binds as the jacks bring the children and lets go as they leave.
#include <gtest/gtest.h>

#include "platform/kernel/pnp_internal.h"
#include "tests/station/audio_child_fixture.h"

namespace vorn::station::testing {
namespace {

class AudioClientTest : public AudioMachineTest {
 protected:
  bool BoundToClient(kernel::pnp::DevNode* node) {
    return node && kernel::pnp::Info(node).driver == client_->driver();
  }
  // Every started child the client is bound to has handed it a configured device, and only
  // those have.
  void ExpectDevicesOfStartedChildren() {
    size_t started = 0;
    for (kernel::pnp::DevNode* c : kernel::pnp::Children(node_))
      if (BoundToClient(c) && kernel::pnp::Info(c).state == kernel::pnp::NodeState::kStarted)
        ++started;
    std::lock_guard<std::mutex> guard(lock_);
    EXPECT_EQ(arrived_.size(), started);
    for (usb::AudioClassDevice* d : arrived_) {
      EXPECT_FALSE(d->streams().empty());
      EXPECT_FALSE(d->configuration().empty());
    }
  }
};

TEST_F(AudioClientTest, TheClientBindsAsTheJacksBringTheChildrenAndLetsGoAsTheyLeave) {
  AudioMachineOptions o;
  o.client = true;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  ASSERT_TRUE(WaitFor([&] { return Child(kAudioChildId) && Child(kMicChildId); }));
  kernel::pnp::WaitIdle();
  EXPECT_TRUE(BoundToClient(Child(kAudioChildId))) << "bound by the audio class compatible id";
  EXPECT_TRUE(BoundToClient(Child(kMicChildId)));
  ExpectDevicesOfStartedChildren();

  chip_->SetJackState(0x40);  // the headphone jack empties, the microphone stays
  ASSERT_TRUE(WaitFor([&] { return Child(kAudioChildId) == nullptr; }));
  kernel::pnp::WaitIdle();
  EXPECT_EQ(Child(kAudioChildId), nullptr);
  EXPECT_TRUE(BoundToClient(Child(kMicChildId)));
  ExpectDevicesOfStartedChildren();

  chip_->SetJackState(0x41);
  ASSERT_TRUE(WaitFor([&] { return Child(kAudioChildId) != nullptr; }));
  kernel::pnp::WaitIdle();
  EXPECT_TRUE(BoundToClient(Child(kAudioChildId))) << "bound again";
  ExpectDevicesOfStartedChildren();

  chip_->SetJackState(0x01);  // now the microphone leaves
  ASSERT_TRUE(WaitFor([&] { return Child(kMicChildId) == nullptr; }));
  kernel::pnp::WaitIdle();
  EXPECT_EQ(Child(kMicChildId), nullptr);
  EXPECT_TRUE(BoundToClient(Child(kAudioChildId)));
  ExpectDevicesOfStartedChildren();
}

// The headphone jack is unplugged while an application holds the audio child open, so the
// system holds its removal, and plugged back in before the application lets go: once the old
// child is removed the function gets its child again, a new device as the system expects of
// one it surprise-removed, and the client binds to it.
TEST_F(AudioClientTest, AJackPluggedBackWhileItsOldChildIsHeldGetsANewChildOnceTheOldGoes) {
  AudioMachineOptions o;
  o.client = true;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  ASSERT_TRUE(WaitFor([&] { return Child(kAudioChildId) && Child(kMicChildId); }));
  kernel::pnp::WaitIdle();
  kernel::pnp::DevNode* old_node = Child(kAudioChildId);
  DEVICE_OBJECT* old_pdo = kernel::pnp::Pdo(old_node);
  ObReferenceObject(old_pdo);  // its address is not taken by the new child's
  kernel::internal::FileOpened(old_pdo);

  chip_->SetJackState(0x40);  // the headphone jack empties
  ASSERT_TRUE(WaitFor([&] {
    kernel::pnp::WaitIdle();
    for (kernel::pnp::DevNode* c : kernel::pnp::Children(node_))
      if (kernel::pnp::Pdo(c) == old_pdo)
        return kernel::pnp::Info(c).state == kernel::pnp::NodeState::kSurpriseRemoved;
    return false;
  })) << "surprise-removed, its removal held by the open file";
  chip_->SetJackState(0x41);  // plugged back in while the old child is held
  const auto new_child = [&]() -> kernel::pnp::DevNode* {
    for (kernel::pnp::DevNode* c : kernel::pnp::Children(node_))
      if (kernel::pnp::Info(c).device_id == kAudioChildId && kernel::pnp::Pdo(c) != old_pdo &&
          kernel::pnp::Info(c).state == kernel::pnp::NodeState::kStarted)
        return c;
    return nullptr;
  };
  // The worker follows the jack on its next tick, while the old child is still there.
  StationExtension* station = Ext(node_);
  ASSERT_NE(station, nullptr);
  ASSERT_TRUE(WaitFor([&] { return ReadFlag(station->Jacks[0].State[1]) == 1; }));
  kernel::internal::FileClosed(old_pdo);  // the application lets go
  ASSERT_TRUE(WaitFor([&] {
    kernel::pnp::WaitIdle();
    return new_child() != nullptr;
  })) << "the plugged jack's function gets its child";
  EXPECT_TRUE(BoundToClient(new_child()));
  EXPECT_TRUE(BoundToClient(Child(kMicChildId)));
  for (kernel::pnp::DevNode* c : kernel::pnp::Children(node_))
    EXPECT_NE(kernel::pnp::Pdo(c), old_pdo) << "the old child is gone";
  ExpectDevicesOfStartedChildren();
  ObDereferenceObject(old_pdo);
}

// The client opened on a child sees what a bound one would: its bus interface's clock runs.
TEST_F(AudioClientTest, TheClientReadsTheBusClockThroughTheChildsBusInterface) {
  ASSERT_NO_FATAL_FAILURE(Start());
  usb::AudioClassDevice* d = Open(kAudioChildId);
  ASSERT_NE(d, nullptr);
  ULONG first = 0, later = 0;
  ASSERT_EQ(d->QueryBusTime(&first), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return NT_SUCCESS(d->QueryBusTime(&later)) && later > first; }))
      << "the frame clock moves";
}

}  // namespace
}  // namespace vorn::station::testing
