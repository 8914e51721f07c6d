/*
 * Opens the device on a thread started by the constructor while holding its log records. take()
 * joins that thread, or opens on the calling thread when none started, then writes the held
 * records and makes the context current on the caller's thread.
 */
#include "device/device_opening.h"

#include <fmt/format.h>

#include <system_error>

namespace pimra {

DeviceOpening::DeviceOpening() {
  try {
    thread_ = std::jthread([this] { open(); });
    started_ = true;
  } catch (const std::system_error&) {
    // No thread to be had: take() opens the device on the run's own thread.
  }
}

void DeviceOpening::open() {
  const log::HoldRecords hold(records_);
  result_ = HeadlessDevice::open();
  // The context is released so that take() can make it current on another thread, because an EGL
  // context is current on only one thread at a time.
  if (result_) (*result_)->release_from_this_thread();
}

std::expected<std::shared_ptr<HeadlessDevice>, DeviceError> DeviceOpening::take() {
  if (started_) {
    thread_.join();
  } else {
    open();
  }
  records_.write_all();
  if (!result_) return std::unexpected(result_.error());
  if (auto current = (*result_)->make_current_on_this_thread(); !current) {
    return std::unexpected(DeviceError{DeviceError::Kind::no_device,
                                       fmt::format("Failed to create device: {}", current.error())});
  }
  return std::move(*result_);
}

}  // namespace pimra
