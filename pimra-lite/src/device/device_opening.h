// Opening the headless device while the run does other work: loading and starting the GPU
// driver takes about as long as parsing a large input, so the two overlap. What the opening
// logs is held back and written when the run takes the device, where it would have been
// written had the device been opened then; a run that ends before never shows it.
#pragma once

#include <expected>
#include <memory>
#include <thread>

#include "device/headless_device.h"
#include "lib/gpu_log.h"

namespace pimra {

class DeviceOpening {
 public:
  //! Starts opening the device on a thread of its own (or, when no thread can be started,
  //! leaves the opening to take()).
  DeviceOpening();
  //! Waits for the opening; a device that was not taken is closed.
  ~DeviceOpening() = default;
  DeviceOpening(const DeviceOpening&) = delete;
  DeviceOpening& operator=(const DeviceOpening&) = delete;

  //! Waits for the opening, writes its held log records and makes the device current on this
  //! thread. Call once.
  [[nodiscard]] std::expected<std::shared_ptr<HeadlessDevice>, DeviceError> take();

 private:
  void open();

  log::HeldRecords records_;
  std::expected<std::shared_ptr<HeadlessDevice>, DeviceError> result_;
  bool started_ = false;
  std::jthread thread_;  //!< declared last: joined before the members it writes are destroyed
};

}  // namespace pimra
