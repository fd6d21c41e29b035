// C hooks of the emulated library, for the Python package's test helpers.
#include <cstdio>
#include <string>

#include "emu/global.h"
#include "emu/runtime.h"

// Flattens the C++ runtime interface into unmangled, exported C functions that a foreign-function
// loader can call. Most calls pass straight through to emu::, with enums crossing as plain ints;
// the launch log and the per-buffer traffic are rendered as JSON text. Text built here is kept in
// a thread-local buffer of the function that returns it, so such a pointer holds only until the
// same thread calls that function again, and the caller must not free it.
#define EMU_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Bytes from 0x80 up pass through unchanged, so the result is valid JSON only when the input is
// UTF-8.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string dims(const dim3& d) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "[%u, %u, %u]", d.x, d.y, d.z);
  return buf;
}

}  // namespace

EMU_EXPORT void dapple_emu_set_device(int major, int minor, int sm_count) {
  emu::set_device(major, minor, sm_count);
}

EMU_EXPORT int dapple_emu_synchronize() { return int(emu::synchronize()); }

EMU_EXPORT const char* dapple_emu_last_diagnostic() {
  static thread_local std::string text;
  // The runtime returns a temporary string; without this copy the pointer would dangle on return.
  text = emu::last_diagnostic();
  return text.c_str();
}

EMU_EXPORT void dapple_emu_clear() { emu::clear(); }

EMU_EXPORT const char* dapple_emu_launch_log_json() {
  static thread_local std::string text;
  static const char* hex = "0123456789abcdef";
  text = "[";
  bool first = true;
  for (const emu::LaunchRecord& r : emu::launch_log()) {
    if (!first) text += ", ";
    first = false;
    std::string params;
    params.reserve(r.params.size() * 2);
    for (unsigned char b : r.params) {
      // High digit first, bytes in memory order: 0x3C gives "3c", and a little-endian 4-byte 1
      // gives "01000000".
      params += hex[b >> 4];
      params += hex[b & 15];
    }
    text += "{\"kernel\": " + json_string(r.kernel) + ", \"grid\": " + dims(r.grid) +
            ", \"block\": " + dims(r.block) +
            ", \"dynamic_smem\": " + std::to_string(r.dynamic_smem) + ", \"params\": \"";
    text += params;
    text += "\"}";
  }
  text += "]";
  return text.c_str();
}

EMU_EXPORT unsigned long long dapple_emu_sync_count() { return emu::sync_count(); }

EMU_EXPORT void dapple_emu_traffic(uint64_t* read, uint64_t* write) {
  const emu::Traffic t = emu::traffic();
  // Either pointer may be null when the caller wants only one of the counts.
  if (read) *read = t.global_read_bytes;
  if (write) *write = t.global_write_bytes;
}

EMU_EXPORT void dapple_emu_reset_traffic() { emu::reset_traffic(); }

// Reads the device's sticky error, not the calling thread's last error, and leaves the sync count
// alone.
EMU_EXPORT int dapple_emu_peek_error() { return int(emu::device_error()); }

EMU_EXPORT const char* dapple_emu_error_name(int error) {
  return emu::error_name(cudaError_t(error));
}

EMU_EXPORT const char* dapple_emu_error_string(int error) {
  return emu::error_string(cudaError_t(error));
}

// {"name": [read bytes, written bytes], ...}
EMU_EXPORT const char* dapple_emu_traffic_by_buffer_json() {
  static thread_local std::string text;
  std::string json;
  for (const auto& [name, t] : emu::traffic_by_buffer()) {
    // An empty json marks the first entry, which opens the object; with no buffers at all it stays
    // empty and "{}" is returned.
    json += json.empty() ? "{" : ", ";
    json += json_string(name) + ": [" + std::to_string(t.read_bytes) + ", " +
            std::to_string(t.write_bytes) + "]";
  }
  text = json.empty() ? "{}" : json + "}";
  return text.c_str();
}

EMU_EXPORT void dapple_emu_set_block_order_seed(uint64_t seed) { emu::set_block_order_seed(seed); }

EMU_EXPORT void dapple_emu_set_threads(int n) { emu::set_threads(n); }

EMU_EXPORT int dapple_emu_threads() { return emu::threads(); }

EMU_EXPORT void dapple_emu_set_progress(double after_seconds) { emu::set_progress(after_seconds); }

// The memory check as its MemoryCheck value: 0 full, 1 hardware.
EMU_EXPORT void dapple_emu_set_memory_check(int mode) {
  emu::set_memory_check(emu::MemoryCheck(mode));
}

EMU_EXPORT int dapple_emu_memory_check() { return int(emu::memory_check()); }

EMU_EXPORT unsigned long long dapple_emu_stray_accesses() { return emu::stray_accesses(); }

// policy: 0 fixed, 1 random, 2 lagging (emu::SchedulePolicy).
EMU_EXPORT void dapple_emu_set_schedule(int policy, uint64_t seed) {
  emu::set_schedule(emu::SchedulePolicy(policy), seed);
}

EMU_EXPORT int dapple_emu_schedule(uint64_t* seed) {
  const emu::Schedule s = emu::schedule();
  // The policy is the return value; a null seed skips the other half.
  if (seed) *seed = s.seed;
  return int(s.policy);
}
