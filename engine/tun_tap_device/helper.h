// The adapter helper: creates the adapter with its routes after a registration, keeps the
// current adapter in the slot the receive path writes to, and runs the adapter's read session
// (thread "tunHandlerS"), which hands every packet to the outbound path.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/channel/context.h"
#include "engine/cipher/cipher.h"
#include "engine/core/callback.h"
#include "engine/core/config.h"
#include "engine/core/device.h"
#include "engine/protocol/compress.h"
#include "engine/tun_tap_device/device.h"
#include "engine/util/stop_manager.h"

namespace wexo {

// What every read session copies at its start; fixed once the engine is built.
struct TunSessionInputs {
  Cipher client_cipher = Cipher::none();
  Cipher server_cipher = Cipher::none();
  std::vector<InIp> in_ips;
  std::weak_ptr<StopManager> stop_manager;
  std::weak_ptr<ChannelContext> context;
  CurrentDevicePtr current_device;
  PeerDeviceListPtr device_list;
  Compressor compressor = Compressor::None;
  // Threads that may share the encryption of a session's outbound packets (0: the read thread
  // encrypts alone).
  std::size_t seal_workers = 0;
  // How long stop() waits for a session's thread before going on without it.
  std::chrono::milliseconds stop_wait{6000};
  // Tests: runs on a session's thread before the session registers its stop listener.
  std::function<void()> session_thread_started;
};

class TunDeviceHelper {
 public:
  TunDeviceHelper() = default;
  TunDeviceHelper(TunDeviceFactoryPtr factory, TunDeviceSlotPtr slot,
                  std::shared_ptr<const TunSessionInputs> inputs = nullptr);
  // Ends the running session, if any, and returns once its thread has finished reading.
  void stop();
  // Puts the adapter in the slot and starts its read session.
  Status start(TunDevicePtr device, bool allow_wire_guard);
  // Creates the adapter and adds its routes; a failed creation is FailedToCrateDevice, a failed
  // route a Warn reported through the callback.
  Result<TunDevicePtr> create_device(const DeviceConfig& config, EngineCallback& callback);
  const TunDeviceSlotPtr& slot() const { return slot_; }

  // One read session, shared by the helper and its thread.
  struct Session {
    std::mutex hook_mu;  // guards stop_hook
    std::function<void()> stop_hook;
    std::atomic<bool> ended{false};
    std::atomic<bool> stop_requested{false};
  };

 private:
  struct SessionSlot {
    std::mutex mu;  // guards session; held by stop() for its whole wait
    std::shared_ptr<Session> session;
  };
  TunDeviceFactoryPtr factory_;
  TunDeviceSlotPtr slot_;
  std::shared_ptr<const TunSessionInputs> inputs_;
  std::shared_ptr<SessionSlot> sessions_ = std::make_shared<SessionSlot>();
};

}  // namespace wexo
